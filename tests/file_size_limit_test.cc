// Short writes on a real file: the programs run with a file-size limit, so that a block write
// stores only part of its bytes, and the partly written file must hold what the message says.
#include <gtest/gtest.h>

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

}  // namespace
