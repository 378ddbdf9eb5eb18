/*
 * Checks the four-byte integer fields of the archive format by passing values through a real
 * temporary file. The values go out through an output_buffer, the file's raw bytes are compared
 * with bytes spelled out by hand, and the same values are read back in order through an
 * input_buffer. A read that finds too few bytes must fail and leave end_of_file in the buffer.
 */
#include "common/archive_format.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

TEST(ArchiveFormat, FieldsAreLittleEndianTwosComplementAndReadBack) {
  struct field_case {
    int32_t value;
    const char* bytes;
  };
  const field_case cases[] = {
      {0, "\x00\x00\x00\x00"},  {38, "\x26\x00\x00\x00"},        {0x12345678, "\x78\x56\x34\x12"},
      {-1, "\xff\xff\xff\xff"}, {INT32_MAX, "\xff\xff\xff\x7f"}, {INT32_MIN, "\x00\x00\x00\x80"},
  };
  scoped_temp_dir dir;
  const std::string path = dir / "fields";
  const int out = file_create(path.c_str());
  ASSERT_GE(out, 0);
  output_buffer output;
  output_buffer_start(&output, out);
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_TRUE(write_i32_field(&output, c.value));
    // The length is given because some of these strings hold zero bytes, where a plain append
    // would stop: 38 would add only 0x26.
    expected.append(c.bytes, 4);
  }
  EXPECT_TRUE(output_flush(&output));
  file_close(out);
  EXPECT_EQ(read_file(path), expected);

  const int in = file_open_for_reading(path.c_str());
  ASSERT_GE(in, 0);
  input_buffer input;
  input_buffer_start(&input, in);
  for (const auto& c : cases) {
    int32_t value = 0;
    EXPECT_TRUE(read_i32_field(&input, &value));
    EXPECT_EQ(value, c.value);
  }
  int32_t value = 0;
  EXPECT_FALSE(read_i32_field(&input, &value)) << "a read at the end of the file is a failure";
  EXPECT_EQ(input.ended, transfer_end::end_of_file);
  file_close(in);
}

TEST(ArchiveFormat, ThreeBytesDoNotMakeAField) {
  scoped_temp_dir dir;
  const std::string path = dir / "short";
  write_file(path, "abc");
  const int in = file_open_for_reading(path.c_str());
  ASSERT_GE(in, 0);
  input_buffer input;
  input_buffer_start(&input, in);
  int32_t value = 0;
  EXPECT_FALSE(read_i32_field(&input, &value));
  EXPECT_EQ(input.ended, transfer_end::end_of_file);
  file_close(in);
}

}  // namespace
