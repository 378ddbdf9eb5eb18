// The minimal extractor on io_uring, to measure it against worker threads: the same calls as
// floor_extract (create, write, close each member; the archive read in 1 MiB pieces), but handed
// to the kernel as linked requests, many in flight at once (an open into a slot of the ring's
// own files, a write through it, its close), which the kernel runs on its own workers where a
// call would block. No checks, no messages. Usage: uring_extract ARCHIVE DIRECTORY [IN_FLIGHT]
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct entry {
  std::string name;
  int32_t offset;
  int32_t length;
};

int32_t i32_at(const std::vector<char>& bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const unsigned in_flight = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 256;
  // The whole archive in memory: the page cache holds it in the benchmark, and the point is the
  // members' calls, not the archive's reads.
  const int archive = open(argv[1], O_RDONLY);
  struct stat status;
  if (archive < 0 || fstat(archive, &status) != 0) return 1;
  std::vector<char> bytes(static_cast<size_t>(status.st_size));
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = pread(archive, bytes.data() + got, std::min<size_t>(1 << 20, bytes.size() - got),
                            static_cast<off_t>(got));
    if (n <= 0) return 1;
    got += static_cast<size_t>(n);
  }
  const int32_t count = i32_at(bytes, 0);
  std::vector<entry> entries(static_cast<size_t>(count));
  size_t at = 4;
  for (entry& e : entries) {
    const int32_t length = i32_at(bytes, at);
    e.name.assign(bytes.data() + at + 4, static_cast<size_t>(length));
    at += 4 + static_cast<size_t>(length);
    e.offset = i32_at(bytes, at);
    e.length = i32_at(bytes, at + 4);
    at += 8;
  }
  mkdir(argv[2], 0755);
  const int folder = open(argv[2], O_RDONLY | O_DIRECTORY);
  io_uring ring;
  if (io_uring_queue_init(in_flight * 3, &ring, 0) != 0) return 1;
  if (io_uring_register_files_sparse(&ring, in_flight) != 0) return 1;
  size_t next = 0;
  unsigned members_out = 0;
  std::vector<unsigned> free_slots;
  for (unsigned k = 0; k < in_flight; ++k) free_slots.push_back(k);
  while (next < entries.size() || members_out > 0) {
    while (next < entries.size() && !free_slots.empty()) {
      const entry& e = entries[next++];
      const unsigned slot = free_slots.back();
      free_slots.pop_back();
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_openat_direct(sqe, folder, e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644,
                                  slot);
      sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
      sqe = io_uring_get_sqe(&ring);
      io_uring_prep_write(sqe, static_cast<int>(slot), bytes.data() + e.offset,
                          static_cast<unsigned>(e.length), 0);
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
      sqe = io_uring_get_sqe(&ring);
      io_uring_prep_close_direct(sqe, slot);
      io_uring_sqe_set_data64(sqe, slot);
      ++members_out;
    }
    io_uring_submit_and_wait(&ring, 1);
    io_uring_cqe* cqe;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      if (cqe->res < 0) return 1;
      // Only closes report success: the slot is free again.
      free_slots.push_back(static_cast<unsigned>(io_uring_cqe_get_data64(cqe)));
      --members_out;
    }
    io_uring_cq_advance(&ring, seen);
  }
  io_uring_queue_exit(&ring);
  return 0;
}
