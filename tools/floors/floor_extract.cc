// The least an extractor of this format must do, for the benchmark to hold qarunpack against:
// read the archive front to back in 1 MiB pieces, and create, write and close each member. It
// takes the members to lie one after another in index order, as the packer lays them out. No
// checks, no messages: just the calls. Usage: floor_extract ARCHIVE DIRECTORY
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t piece = 1 << 20;

// The archive, read in pieces.
struct reader {
  int descriptor;
  std::vector<char> buffer = std::vector<char>(piece);
  size_t begin = 0;
  size_t end = 0;

  bool refill() {
    const ssize_t got = read(descriptor, buffer.data(), piece);
    begin = 0;
    end = got > 0 ? static_cast<size_t>(got) : 0;
    return end > 0;
  }
  // Hands `size` bytes to `take` in the pieces the buffer holds them in.
  template <typename Take>
  bool pass(size_t size, Take take) {
    while (size > 0) {
      if (begin == end && !refill()) return false;
      const size_t part = std::min(size, end - begin);
      take(buffer.data() + begin, part);
      begin += part;
      size -= part;
    }
    return true;
  }
  int32_t i32() {
    unsigned char bytes[4] = {};
    size_t at = 0;
    pass(4, [&](const char* from, size_t size) {
      for (size_t k = 0; k < size; ++k) bytes[at++] = static_cast<unsigned char>(from[k]);
    });
    return static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                static_cast<uint32_t>(bytes[3]) << 24);
  }
};

struct entry {
  std::string name;
  int32_t length;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  reader archive{open(argv[1], O_RDONLY)};
  mkdir(argv[2], 0755);
  const int folder = open(argv[2], O_RDONLY | O_DIRECTORY);
  const int32_t count = archive.i32();
  std::vector<entry> entries(static_cast<size_t>(std::max(count, 0)));
  for (entry& e : entries) {
    const int32_t name_length = archive.i32();
    archive.pass(static_cast<size_t>(name_length),
                 [&](const char* from, size_t size) { e.name.append(from, size); });
    archive.i32();
    e.length = archive.i32();
  }
  for (const entry& e : entries) {
    const int member = openat(folder, e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    archive.pass(static_cast<size_t>(e.length), [&](const char* from, size_t size) {
      if (write(member, from, size) < 0) _exit(1);
    });
    close(member);
  }
  close(folder);
  close(archive.descriptor);
  return 0;
}
