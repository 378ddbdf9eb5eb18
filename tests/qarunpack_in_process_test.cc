// qarunpack called through its entry point, as the fuzzer calls it: fast enough to sweep every
// cut of an archive, and able to hand it a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "tests/support/test_support.h"
#include "unpack/qarunpack.h"

using tree = std::map<std::string, std::string>;

namespace {

// Runs the unpacker in `cwd` and puts the working directory back afterwards, since extraction
// into a destination makes that destination current.
program_result unpack_in_process(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<const char*> argv{"qarunpack"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  FILE* out = open_capture_stream();
  FILE* err = open_capture_stream();
  const int exit_code = qarunpack_run(static_cast<int>(argv.size()), argv.data(), out, err);
  std::filesystem::current_path(previous);
  return {exit_code, take_stream_text(out), take_stream_text(err)};
}

struct member {
  std::string name;
  std::string data;
};

// What a cut of the archive at `cut` bytes must give, worked out field by field from the
// layout: the entries before the cut are handled, then the field or block the cut falls in
// is reported.
program_result expected_for_cut(const std::vector<member>& members, size_t cut, bool extract) {
  program_result expected{0, "", ""};
  if (cut < 4) return {3, "", "Error reading number of files: unexpected end of file\n"};
  size_t position = 4;
  size_t offset = 4;
  for (const auto& m : members) offset += 12 + m.name.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string number = std::to_string(i);
    const struct {
      size_t end;
      int code;
      std::string field;
    } fields[] = {{position + 4, 4, "name length"},
                  {position + 4 + members[i].name.size(), 6, "name"},
                  {position + 8 + members[i].name.size(), 7, "offset"},
                  {position + 12 + members[i].name.size(), 8, "length"}};
    for (const auto& field : fields) {
      if (cut < field.end) {
        expected.exit_code = field.code;
        expected.err = "Error reading file #" + number + " " + field.field + ": unexpected end of file\n";
        return expected;
      }
    }
    position = fields[3].end;
    if (!extract) {
      expected.out += "File " + std::to_string(i + 1) + ": '" + members[i].name + "'\n";
      continue;
    }
    expected.out += "Extracting '" + members[i].name + "'\n";
    const size_t available = cut > offset ? cut - offset : 0;
    if (available < members[i].data.size()) {
      expected.exit_code = 12;
      expected.err = "Error reading from position " + std::to_string(available / 4096 * 4096) +
                     " of file '" + members[i].name + "': unexpected end of file\n";
      return expected;
    }
    offset += members[i].data.size();
  }
  return expected;
}

std::string archive_of_members(const std::vector<member>& members) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : members) pairs.emplace_back(m.name, m.data);
  return archive_of(pairs);
}

// Runs the archive cut at `cut` bytes in both modes and compares with what the layout says.
void expect_cut_handled(const std::vector<member>& members, const std::string& archive,
                        size_t cut) {
  for (const bool extract : {false, true}) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + (extract ? ", extract" : ", list"));
    scoped_temp_dir dir;
    write_file(dir / "a.qar", archive.substr(0, cut));
    const program_result expected = expected_for_cut(members, cut, extract);
    const program_result result =
        unpack_in_process(extract ? std::vector<std::string>{"a.qar", "out"}
                                  : std::vector<std::string>{"-l", "a.qar"},
                          dir.path());
    EXPECT_EQ(result.exit_code, expected.exit_code);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_TRUE(matches_output(expected.err, result.err)) << result.err;
  }
}

TEST(QarunpackInProcess, EveryCutOfAnArchiveEndsAtItsField) {
  // A zero-length member first, so that extraction too reaches cuts inside the index.
  const std::vector<member> members = {
      {"empty", ""}, {"one", "1"}, {"block", random_bytes(4100, 5)}};
  const std::string archive = archive_of_members(members);
  for (size_t cut = 0; cut < archive.size(); ++cut) expect_cut_handled(members, archive, cut);
}

TEST(QarunpackInProcess, IndexSpanningSeveralBuffersIsCutAroundEachBoundary) {
  // Empty members with long names: an index of more than two read buffers that extraction
  // walks to its end, since no member needs the missing data.
  std::vector<member> members;
  for (int k = 0; members.size() * 212 < 2 * static_cast<size_t>(input_buffer_size) + 4000; ++k) {
    members.push_back({"m" + std::to_string(10000 + k) + std::string(194, 'n'), ""});
  }
  const std::string archive = archive_of_members(members);
  for (size_t boundary = input_buffer_size; boundary < archive.size();
       boundary += input_buffer_size) {
    for (size_t cut = boundary - 7; cut <= boundary + 7; ++cut) {
      expect_cut_handled(members, archive, cut);
    }
  }
  expect_cut_handled(members, archive, archive.size());
}

TEST(QarunpackInProcess, MembersAroundBlockAndBufferSizesCutInsideTheirBlocks) {
  for (const int32_t size :
       {4095, 4096, 4097, copy_buffer_size - 1, copy_buffer_size, copy_buffer_size + 1}) {
    SCOPED_TRACE("member of " + std::to_string(size) + " bytes");
    const std::vector<member> members = {{"m", random_bytes(static_cast<size_t>(size), 9)}};
    const std::string archive = archive_of_members(members);
    const size_t data_start = archive.size() - static_cast<size_t>(size);
    // Cuts just inside the first block, around a block boundary, and one byte short of the end.
    for (const size_t available :
         {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, static_cast<size_t>(size) - 1}) {
      if (available >= static_cast<size_t>(size)) continue;
      expect_cut_handled(members, archive, data_start + available);
      scoped_temp_dir dir;
      write_file(dir / "a.qar", archive.substr(0, data_start + available));
      unpack_in_process({"a.qar", "out"}, dir.path());
      EXPECT_EQ(read_file(dir / "out/m"), members[0].data.substr(0, available / 4096 * 4096))
          << "the whole blocks before the one cut, and nothing of it";
    }
  }
}

}  // namespace

namespace {

// An entry placed anywhere in the data: offsets may go back and members may share bytes.
struct placed {
  std::string name;
  int64_t offset;  // from the start of the data region
  int32_t length;
};

// An archive of the entries, in the order given, whose data region is `data`.
std::string archive_of_placed(const std::vector<placed>& entries, const std::string& data) {
  size_t header = 4;
  for (const auto& e : entries) header += 12 + e.name.size();
  std::string archive = le32(static_cast<int32_t>(entries.size()));
  for (const auto& e : entries) {
    archive += index_entry(e.name, static_cast<int32_t>(header + e.offset), e.length);
  }
  return archive + data;
}

// Extracts the archive cut at `cut` and compares every observable with what reading each member
// alone gives: the members before the first one the cut reaches are whole; that one holds the
// whole blocks it got, and is reported at the block where the file ended.
void expect_placed_extraction(const std::vector<placed>& entries, const std::string& data,
                              size_t cut) {
  SCOPED_TRACE("cut at " + std::to_string(cut));
  const std::string archive = archive_of_placed(entries, data);
  const size_t header = archive.size() - data.size();
  program_result expected{0, "", ""};
  tree files{{"out", "<dir>"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    const placed& e = entries[i];
    expected.out += "Extracting '" + e.name + "'\n";
    const size_t start = header + static_cast<size_t>(e.offset);
    const size_t available = cut > start ? cut - start : 0;
    if (available < static_cast<size_t>(e.length)) {
      const size_t position = available / 4096 * 4096;
      expected.exit_code = 12;
      expected.err = "Error reading from position " + std::to_string(position) + " of file '" +
                     e.name + "': unexpected end of file\n";
      files["out/" + e.name] = archive.substr(start, position);
      break;
    }
    files["out/" + e.name] = archive.substr(start, static_cast<size_t>(e.length));
  }
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive.substr(0, cut));
  const program_result result = unpack_in_process({"a.qar", "out"}, dir.path());
  EXPECT_EQ(result.exit_code, expected.exit_code);
  EXPECT_TRUE(result.out == expected.out);
  EXPECT_EQ(result.err, expected.err);
  tree left = tree_snapshot(dir.path());
  left.erase("a.qar");
  EXPECT_TRUE(left == files) << "the files left differ";
}

TEST(QarunpackInProcess, MemberDataReadOnceServesTheMembersInsideIt) {
  const int32_t window = copy_buffer_size;
  struct layout {
    const char* label;
    std::vector<placed> entries;
    size_t data_size;
    std::vector<int64_t> cuts;  // from the start of the data region; negative from its end
  };
  std::vector<layout> layouts;
  // An index just short of the first read: the first members' data is in that read's tail,
  // and one member straddles its end.
  {
    layout l{"data in the index buffer's tail", {}, 0, {}};
    for (int k = 0; k < 1990; ++k) {
      l.entries.push_back({"m" + std::to_string(100000 + k) + std::string(13, 'x'),
                           static_cast<int64_t>(k) * 40, 40});
    }
    l.data_size = 1990 * 40;
    // The index is 4 + 1990 * 32 = 63,684 bytes: the read buffer ends 1,852 bytes into the
    // data, inside member 46.
    const int64_t buffer_end = input_buffer_size - 63684;
    for (int64_t d = -41; d <= 41; d += 1) l.cuts.push_back(buffer_end + d);
    l.cuts.push_back(3000);
    layouts.push_back(l);
  }
  // Members of 300,000 bytes: three fit one window, the fourth straddles its end; one longer
  // than the window goes through the copy; cuts at and around each edge.
  {
    layout l{"members around the window's edges", {}, 0, {}};
    int64_t at = 0;
    for (int k = 0; k < 4; ++k, at += 300000) l.entries.push_back({"w" + std::to_string(k), at, 300000});
    l.entries.push_back({"large", at, 2 * window + 5});
    at += 2 * window + 5;
    l.entries.push_back({"after", at, 10});
    l.data_size = static_cast<size_t>(at + 10);
    for (const int64_t edge : {int64_t{window}, int64_t{900000}, int64_t{1200000},
                               int64_t{1200000} + window, at}) {
      for (int64_t d = -4097; d <= 4097; d += 4096) l.cuts.push_back(edge + d);
      for (int64_t d = -1; d <= 1; ++d) l.cuts.push_back(edge + d);
    }
    layouts.push_back(l);
  }
  // Offsets that go back before the window, members that share bytes, and empty members at
  // odd places.
  {
    layout l{"offsets that go back and shared bytes", {}, 1 << 21, {}};
    l.entries = {{"late", 1500000, 5000},  {"early", 10, 70000},   {"inside", 20, 100},
                 {"again", 1500000, 5000}, {"overlap", 1499000, 3000}, {"back", 0, 1},
                 {"empty", 2000000, 0},    {"tail", (1 << 21) - 7, 7}};
    for (const int64_t cut : {int64_t{1 << 21}, int64_t{1504999}, int64_t{1500000 + 4096},
                              int64_t{70009}, int64_t{1502000}}) {
      l.cuts.push_back(cut);
    }
    layouts.push_back(l);
  }
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.label);
    const std::string data = random_bytes(l.data_size, 21);
    const size_t header = archive_of_placed(l.entries, "").size();
    expect_placed_extraction(l.entries, data, header + data.size());
    for (const int64_t cut : l.cuts) {
      if (cut < 0 || static_cast<size_t>(cut) > data.size()) continue;
      expect_placed_extraction(l.entries, data, header + static_cast<size_t>(cut));
    }
  }
}

}  // namespace
