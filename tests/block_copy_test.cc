#include "common/block_copy.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

struct copy_fixture {
  scoped_temp_dir dir;
  std::string source_path = dir / "source";
  std::string destination_path = dir / "destination";
};

// The source file: `skip` bytes before the member, then `available` bytes of it.
std::string source_bytes(size_t skip, size_t available) {
  return random_bytes(skip + available, 7);
}

// Copies `length` bytes that begin `skip` bytes into a source holding `available` bytes after
// them, read at their offset (or, with skip = 0 and `from_position`, from where the source
// stands), into a new file.
copy_result copy_file(copy_fixture& f, size_t skip, size_t available, int32_t length,
                      bool from_position) {
  write_file(f.source_path, source_bytes(skip, available));
  const int source = file_open_for_reading(f.source_path.c_str());
  const int destination = file_create(f.destination_path.c_str());
  EXPECT_GE(source, 0);
  EXPECT_GE(destination, 0);
  std::vector<char> space(copy_buffer_size);
  const copy_result result =
      block_copy(source, from_position ? read_on : static_cast<int64_t>(skip), destination, length,
                 copy_space{space.data(), copy_buffer_size});
  // A read at an offset leaves the source where it stood.
  if (!from_position) {
    EXPECT_EQ(file_position(source), 0);
  }
  file_close(source);
  file_close(destination);
  return result;
}

TEST(BlockCopy, CopiesWholeMembersAcrossBlockAndBufferBoundaries) {
  for (const int32_t length : {0, 1, 4095, 4096, 4097, copy_buffer_size - 1, copy_buffer_size,
                               copy_buffer_size + 1, 2 * copy_buffer_size + 4097}) {
    for (const bool from_position : {true, false}) {
      SCOPED_TRACE(std::to_string(length) +
                   (from_position ? " from the position" : " at an offset"));
      copy_fixture f;
      const size_t skip = from_position ? 0 : 33;
      // The source holds more than the member: the copy must stop at the member's length.
      const copy_result result =
          copy_file(f, skip, static_cast<size_t>(length) + 100, length, from_position);
      EXPECT_EQ(result.status, copy_status::done);
      EXPECT_EQ(result.position, length);
      EXPECT_EQ(read_file(f.destination_path), source_bytes(skip, static_cast<size_t>(length) + 100)
                                                   .substr(skip, static_cast<size_t>(length)));
    }
  }
}

TEST(BlockCopy, NegativeLengthCopiesNothing) {
  copy_fixture f;
  const copy_result result = copy_file(f, 0, 10, -5, true);
  EXPECT_EQ(result.status, copy_status::done);
  EXPECT_EQ(result.position, 0);
  EXPECT_EQ(read_file(f.destination_path), "");
}

TEST(BlockCopy, SourceEndingEarlyReportsTheStartOfItsBlock) {
  // The destination keeps exactly the whole 4096-byte blocks before the one in which the source
  // ended, wherever that falls in the buffer.
  struct end_case {
    size_t available;
    int32_t length;
    int32_t position;
  };
  const end_case cases[] = {
      {0, 10, 0},
      {6000, 8192, 4096},   // inside the second block
      {8192, 12288, 8192},  // exactly at a block's end
      {static_cast<size_t>(copy_buffer_size) - 1, copy_buffer_size, copy_buffer_size - 4096},
      {static_cast<size_t>(copy_buffer_size), copy_buffer_size + 1, copy_buffer_size},
      {static_cast<size_t>(copy_buffer_size) + 5000, 2 * copy_buffer_size, copy_buffer_size + 4096},
  };
  for (const auto& c : cases) {
    for (const bool from_position : {true, false}) {
      SCOPED_TRACE(std::to_string(c.available) +
                   (from_position ? " from the position" : " at an offset"));
      copy_fixture f;
      const size_t skip = from_position ? 0 : 5;
      const copy_result result = copy_file(f, skip, c.available, c.length, from_position);
      EXPECT_EQ(result.status, copy_status::short_read);
      EXPECT_TRUE(result.source_ended);
      EXPECT_EQ(result.position, c.position);
      EXPECT_EQ(read_file(f.destination_path),
                source_bytes(skip, c.available).substr(skip, static_cast<size_t>(c.position)));
    }
  }
}

TEST(BlockCopy, ReportsEachFailureWithItsPositionAndName) {
  struct report_case {
    copy_result result;
    const char* expected_prefix;
  };
  const report_case cases[] = {
      {{copy_status::short_read, 4096, false},
       "Error reading from position 4096 of file 'm.bin': "},
      {{copy_status::short_write, 0, false}, "Error writing from position 0 of file 'm.bin': "},
  };
  for (const auto& c : cases) {
    scoped_temp_dir dir;
    FILE* err = std::fopen((dir / "err").c_str(), "wb+");
    ASSERT_NE(err, nullptr);
    run_output run;
    run_output_start(&run, stdout, err);
    errno = ENOSPC;
    report_copy_failure(&run, c.result, "m.bin");
    finish_printing(&run);
    std::fclose(err);
    EXPECT_EQ(read_file(dir / "err"), std::string(c.expected_prefix) + error_text(ENOSPC) + "\n");
  }
}

}  // namespace
