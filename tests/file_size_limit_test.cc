// Short writes on a real file: the programs run with a file-size limit, so that a block write
// stores only part of its bytes, and the partly written file must hold what the message says.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "tests/support/run_program_posix.h"

namespace {

TEST(FileSizeLimit, PackerArchiveHittingTheLimit) {
  scoped_temp_dir dir;
  make_directory(dir / "d");
  const std::string member = random_bytes(10000, 4);
  write_file(dir / "d/m", member);
  const std::string index = le32(1) + index_entry("m", 17, 10000);
  const program_result got =
      run_program_with_file_size_limit("qarpack", {"d", "a.qar"}, dir.path(), 5000);
  EXPECT_EQ(got.exit_code, 16);
  EXPECT_EQ(got.out, "Packing 'm'\n");
  // The write that stores part of its block is followed by one that fails with EFBIG.
  EXPECT_EQ(got.err, "Error writing from position 4096 of file 'd/m': " + error_text(EFBIG) + "\n");
  // The index, the 4096 bytes the message reports, and the part of the next block that fit.
  EXPECT_EQ(read_file(dir / "a.qar"), (index + member).substr(0, 5000));
}

TEST(FileSizeLimit, PackerIndexHittingTheLimitAtEachField) {
  // One member "m" (name length 1): its index entry spans bytes 4 to 16 of the archive. A limit
  // at the start of a field makes that field's write fail outright, with EFBIG.
  struct field_case {
    rlim_t limit;
    int exit_code;
    const char* field;
  };
  const field_case cases[] = {
      {4, 9, "name length"},
      {8, 10, "name"},
      {9, 11, "offset"},
      {13, 12, "length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    scoped_temp_dir dir;
    make_directory(dir / "d");
    write_file(dir / "d/m", "data");
    const program_result got =
        run_program_with_file_size_limit("qarpack", {"d", "a.qar"}, dir.path(), c.limit);
    EXPECT_EQ(got.exit_code, c.exit_code);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              std::string("Error writing file #0 ") + c.field + ": " + error_text(EFBIG) + "\n");
    EXPECT_EQ(read_file(dir / "a.qar"), (le32(1) + index_entry("m", 17, 4)).substr(0, c.limit));
  }
}

TEST(FileSizeLimit, UnpackerMemberHittingTheLimit) {
  scoped_temp_dir dir;
  const std::string member = random_bytes(10000, 5);
  write_file(dir / "a.qar", archive_of({{"small", "ok"}, {"m", member}}));
  const program_result got =
      run_program_with_file_size_limit("qarunpack", {"a.qar", "out"}, dir.path(), 5000);
  EXPECT_EQ(got.exit_code, 13);
  EXPECT_EQ(got.out, "Extracting 'small'\nExtracting 'm'\n");
  EXPECT_EQ(got.err, "Error writing from position 4096 of file 'm': " + error_text(EFBIG) + "\n");
  EXPECT_EQ(read_file(dir / "out/small"), "ok");
  EXPECT_EQ(read_file(dir / "out/m"), member.substr(0, 5000));
}

TEST(FileSizeLimit, PackerIndexAroundItsBufferBoundary) {
  // Enough members with long names that the index passes one write buffer; a limit at each byte
  // around the boundary is reported for the field that holds that byte, worked out here from
  // the layout, and the archive keeps exactly the bytes before the limit.
  scoped_temp_dir dir;
  make_directory(dir / "d");
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; members.size() * 212 < static_cast<size_t>(output_buffer_size) + 1000; ++k) {
    members.emplace_back("m" + std::to_string(10000 + k) + std::string(194, 'n'), "x");
    write_file(dir / ("d/" + members.back().first), "x");
  }
  const std::string archive = archive_of(members);
  // Field starts: name length, name, offset, length of each entry, after the count.
  struct field_start {
    size_t at;
    int exit_code;
    std::string message;
  };
  std::vector<field_start> starts;
  size_t at = 4;
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string entry = "Error writing file #" + std::to_string(i);
    starts.push_back({at, 9, entry + " name length"});
    starts.push_back({at + 4, 10, entry + " name"});
    starts.push_back({at + 4 + members[i].first.size(), 11, entry + " offset"});
    starts.push_back({at + 8 + members[i].first.size(), 12, entry + " length"});
    at += 12 + members[i].first.size();
  }
  for (rlim_t limit = output_buffer_size - 6; limit <= output_buffer_size + 6; ++limit) {
    SCOPED_TRACE(limit);
    const field_start* failing = nullptr;
    for (const auto& start : starts) {
      if (start.at <= limit) failing = &start;
    }
    ASSERT_NE(failing, nullptr);
    const program_result got =
        run_program_with_file_size_limit("qarpack", {"d", "a.qar"}, dir.path(), limit);
    EXPECT_EQ(got.exit_code, failing->exit_code);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, failing->message + ": " + error_text(EFBIG) + "\n");
    EXPECT_EQ(read_file(dir / "a.qar"), archive.substr(0, limit));
  }
}

TEST(FileSizeLimit, MembersAroundBlockAndBufferSizesLimitedInsideTheirBlocks) {
  // Both programs: the message names the block that holds the first byte not stored, and the
  // file keeps every byte up to the limit.
  for (const int32_t size :
       {4095, 4096, 4097, copy_buffer_size - 1, copy_buffer_size, copy_buffer_size + 1}) {
    const std::string data = random_bytes(static_cast<size_t>(size), 6);
    for (const int32_t stored : {0, 1, 4095, 4096, 4097, size - 1}) {
      if (stored >= size) continue;
      SCOPED_TRACE(std::to_string(stored) + " of " + std::to_string(size) + " bytes stored");
      const std::string position = std::to_string(stored / 4096 * 4096);
      scoped_temp_dir dir;
      write_file(dir / "a.qar", archive_of({{"m", data}}));
      const program_result unpacked = run_program_with_file_size_limit(
          "qarunpack", {"a.qar", "out"}, dir.path(), static_cast<rlim_t>(stored));
      EXPECT_EQ(unpacked.exit_code, 13);
      EXPECT_EQ(unpacked.err, "Error writing from position " + position +
                                  " of file 'm': " + error_text(EFBIG) + "\n");
      EXPECT_EQ(read_file(dir / "out/m"), data.substr(0, static_cast<size_t>(stored)));

      make_directory(dir / "d");
      write_file(dir / "d/m", data);
      const std::string index = le32(1) + index_entry("m", 17, size);
      const program_result packed = run_program_with_file_size_limit(
          "qarpack", {"d", "b.qar"}, dir.path(), index.size() + static_cast<rlim_t>(stored));
      EXPECT_EQ(packed.exit_code, 16);
      EXPECT_EQ(packed.err, "Error writing from position " + position +
                                " of file 'd/m': " + error_text(EFBIG) + "\n");
      EXPECT_EQ(read_file(dir / "b.qar"), index + data.substr(0, static_cast<size_t>(stored)));
    }
  }
}

// The packer writes small members' bytes many members at a time. Under a limit, each run must
// still print the lines of the members up to the one holding the first byte not stored, report
// that member and block, and leave every byte up to the limit: what copying them one by one
// gives. Worked out here from the sizes alone.
struct packed_folder {
  std::vector<std::pair<std::string, std::string>> members;  // in name order
  std::string archive;
};

packed_folder make_packed_folder(const scoped_temp_dir& dir, const std::vector<int32_t>& sizes) {
  packed_folder folder;
  make_directory(dir / "d");
  for (size_t k = 0; k < sizes.size(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "m%05zu", k);
    folder.members.emplace_back(
        name, random_bytes(static_cast<size_t>(sizes[k]), static_cast<uint32_t>(k)));
    write_file(dir / ("d/" + folder.members.back().first), folder.members.back().second);
  }
  folder.archive = archive_of(folder.members);
  return folder;
}

void expect_packed_under_limit(const scoped_temp_dir& dir, const packed_folder& folder,
                               size_t limit) {
  SCOPED_TRACE("limit " + std::to_string(limit));
  const program_result got =
      run_program_with_file_size_limit("qarpack", {"d", "a.qar"}, dir.path(), limit);
  size_t start = folder.archive.size();
  for (const auto& member : folder.members) start -= member.second.size();
  std::string out;
  for (const auto& member : folder.members) {
    out += "Packing '" + member.first + "'\n";
    if (start + member.second.size() > limit) {
      const size_t position = (limit - start) / 4096 * 4096;
      EXPECT_EQ(got.exit_code, 16);
      EXPECT_EQ(got.err, "Error writing from position " + std::to_string(position) +
                             " of file 'd/" + member.first + "': " + error_text(EFBIG) + "\n");
      break;
    }
    start += member.second.size();
  }
  if (limit >= folder.archive.size()) {
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.err, "");
  }
  EXPECT_EQ(got.out, out);
  EXPECT_TRUE(read_file(dir / "a.qar") == folder.archive.substr(0, limit));
}

TEST(FileSizeLimit, PackerSmallMembersLimitedAmongEachOther) {
  scoped_temp_dir dir;
  // Empty members before, at and after the failing byte; sizes across a block.
  const packed_folder folder = make_packed_folder(dir, {3000, 0, 5000, 0, 0, 7000, 200, 0});
  const size_t data = folder.archive.size() - 15200;
  for (const size_t offset :
       {size_t{0}, size_t{1}, size_t{2999}, size_t{3000}, size_t{3001}, size_t{7096}, size_t{7097},
        size_t{8000}, size_t{15000}, size_t{15199}, size_t{15200}}) {
    expect_packed_under_limit(dir, folder, data + offset);
  }
}

TEST(FileSizeLimit, PackerLimitAroundWhereManyMembersAreWrittenAtOnce) {
  scoped_temp_dir dir;
  // 4,000 members of 300 bytes pass 1 MiB after 3,495 of them; 4,200 empty ones pass any count
  // of members held at once; then a member too large to be held with others.
  std::vector<int32_t> sizes(4000, 300);
  sizes.insert(sizes.end(), 4200, 0);
  sizes.push_back(300000);
  sizes.push_back(10);
  const packed_folder folder = make_packed_folder(dir, sizes);
  const size_t data = folder.archive.size() - (4000 * 300 + 300010);
  for (const size_t offset :
       {size_t{1048500}, size_t{1048501}, size_t{1048800}, size_t{1200000}, size_t{1200001},
        size_t{1300000}, size_t{1500000}, size_t{1500001}, size_t{1500010}}) {
    expect_packed_under_limit(dir, folder, data + offset);
  }
}

}  // namespace
