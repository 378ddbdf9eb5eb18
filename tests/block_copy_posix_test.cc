// Transfers against descriptors that only POSIX offers: a device that refuses every write, a
// folder that refuses every read, and a packet socket that hands over one small piece per read,
// as a pipe may.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "common/archive_format.h"
#include "common/block_copy.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

// A copy's space for these tests.
copy_space test_space() {
  // Static, so that the pointer handed out stays valid after the return; copies sharing these
  // bytes must run one after another.
  static std::vector<char> bytes(copy_buffer_size);
  return copy_space{bytes.data(), copy_buffer_size};
}

TEST(BlockCopyPosix, DestinationRefusingFirstWriteReportsPositionZero) {
  scoped_temp_dir dir;
  write_file(dir / "source", random_bytes(5000, 1));
  const int source = file_open_for_reading((dir / "source").c_str());
  // Opening /dev/full succeeds; the refusal, ENOSPC, comes only with the write. No byte is stored,
  // so the position stays 0.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const copy_result result = block_copy(source, read_on, full, 5000, test_space());
  EXPECT_EQ(result.status, copy_status::short_write);
  EXPECT_EQ(result.position, 0);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
  file_close(source);
}

TEST(BlockCopyPosix, FailingReadIsToldFromTheEndOfTheSource) {
  scoped_temp_dir dir;
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  const int destination = file_create((dir / "destination").c_str());
  ASSERT_GE(folder, 0);
  const copy_result result = block_copy(folder, read_on, destination, 100, test_space());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(result.status, copy_status::short_read);
  // A source that ends early gives short_read too; this flag being false marks a read that failed.
  EXPECT_FALSE(result.source_ended);
  EXPECT_EQ(result.position, 0);
  close(folder);
  file_close(destination);
}

// A socket pair whose reading end hands over one packet per read.
struct piecewise_source {
  int ends[2];
  // Sends `bytes` as packets of `piece` bytes, which must not be 0 or the loop never ends. The
  // packets are queued before the first read, so they have to fit in the socket's buffer, or send
  // blocks.
  explicit piecewise_source(const std::string& bytes, size_t piece) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const std::string packet = bytes.substr(at, piece);
      EXPECT_EQ(send(ends[1], packet.data(), packet.size(), 0),
                static_cast<ssize_t>(packet.size()));
    }
    // With the writing end closed, a read after the last packet returns 0, the end of the source;
    // otherwise it would wait forever.
    close(ends[1]);
  }
  ~piecewise_source() { close(ends[0]); }
};

TEST(BlockCopyPosix, SourceDeliveringSmallPiecesIsReadOn) {
  const std::string bytes = random_bytes(9000, 2);
  piecewise_source source(bytes, 1000);
  scoped_temp_dir dir;
  const int destination = file_create((dir / "destination").c_str());
  // Nine packets of 1000 bytes: filling one 4096-byte block takes five of them, so a short read
  // must not be taken for the end.
  const copy_result result = block_copy(source.ends[0], read_on, destination, 9000, test_space());
  file_close(destination);
  EXPECT_EQ(result.status, copy_status::done);
  EXPECT_EQ(read_file(dir / "destination"), bytes);
}

TEST(InputBufferPosix, FieldsSplitAcrossDeliveriesAreJoined) {
  // Pieces of 3 bytes split every field and every name.
  const std::string archive = archive_of({{"first", "1"}, {"second", "22"}});
  piecewise_source source(archive, 3);
  input_buffer input;
  input_buffer_start(&input, source.ends[0]);
  int32_t count = 0;
  // The four-byte count takes the first packet and one byte of the second, whose other two bytes
  // belong to the next field.
  ASSERT_TRUE(read_i32_field(&input, &count));
  EXPECT_EQ(count, 2);
  for (const std::string name : {"first", "second"}) {
    int32_t name_length = 0;
    ASSERT_TRUE(read_i32_field(&input, &name_length));
    std::string got(static_cast<size_t>(name_length), '\0');
    ASSERT_TRUE(input_take(&input, &got[0], name_length));
    EXPECT_EQ(got, name);
    int32_t offset = 0, length = 0;
    // The values go unchecked, but both fields must be taken to reach what follows them: the next
    // name's length or the members' bytes.
    EXPECT_TRUE(read_i32_field(&input, &offset));
    EXPECT_TRUE(read_i32_field(&input, &length));
  }
  char data[3];
  EXPECT_TRUE(input_take(&input, data, 3));
  EXPECT_EQ(std::string(data, 3), "122");
  EXPECT_FALSE(input_take(&input, data, 1));
  EXPECT_EQ(input.ended, transfer_end::end_of_file);
}

}  // namespace
