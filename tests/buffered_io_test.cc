// The buffers through which the index is read and written: bytes come out exactly as they went
// in, in whatever pieces they are asked for, across every refill and flush.
#include "common/buffered_io.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

TEST(InputBuffer, TakesPiecesOfAnySizeAcrossRefills) {
  // Pieces that straddle the buffer's end in every way: smaller than it, one larger than the
  // whole buffer, and a last one cut by the end of the file.
  const std::string bytes = random_bytes(3 * input_buffer_size + 123, 3);
  scoped_temp_dir dir;
  write_file(dir / "in", bytes);
  const int descriptor = file_open_for_reading((dir / "in").c_str());
  ASSERT_GE(descriptor, 0);
  input_buffer input;
  input_buffer_start(&input, descriptor);
  size_t at = 0;
  for (const int32_t size : {7, input_buffer_size - 8, 2, input_buffer_size + 5, 4, 1000}) {
    std::string piece(static_cast<size_t>(size), '\0');
    ASSERT_TRUE(input_take(&input, &piece[0], size)) << size;
    EXPECT_EQ(piece, bytes.substr(at, piece.size())) << "piece at " << at;
    at += piece.size();
    EXPECT_EQ(input.taken, static_cast<int64_t>(at));
  }
  std::string rest(bytes.size() - at + 1, '\0');
  EXPECT_FALSE(input_take(&input, &rest[0], static_cast<int32_t>(rest.size())));
  EXPECT_EQ(input.ended, transfer_end::end_of_file);
  file_close(descriptor);
}

TEST(OutputBuffer, WritesEveryByteInOrderAcrossFlushes) {
  const std::string bytes = random_bytes(2 * output_buffer_size + 75, 4);
  scoped_temp_dir dir;
  const int descriptor = file_create((dir / "out").c_str());
  ASSERT_GE(descriptor, 0);
  output_buffer output;
  output_buffer_start(&output, descriptor);
  size_t at = 0;
  for (const int32_t size : {3, output_buffer_size - 4, 2, output_buffer_size + 70, 4}) {
    ASSERT_TRUE(output_put(&output, bytes.data() + at, size));
    at += static_cast<size_t>(size);
  }
  ASSERT_EQ(at, bytes.size());
  EXPECT_EQ(read_file(dir / "out"), bytes.substr(0, static_cast<size_t>(output.stored)))
      << "only what was flushed is in the file";
  EXPECT_TRUE(output_flush(&output));
  EXPECT_EQ(output.stored, static_cast<int64_t>(bytes.size()));
  file_close(descriptor);
  EXPECT_EQ(read_file(dir / "out"), bytes);
}

}  // namespace
