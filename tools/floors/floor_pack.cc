// The least a packer of this format must do, for the benchmark to hold qarpack against: list
// the folder, sort the names, write the index, then read each file and write the data in 1 MiB
// pieces. No checks, no messages: just the calls. Usage: floor_pack DIRECTORY ARCHIVE
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct entry {
  std::string name;
  int32_t length;
};

constexpr size_t piece = 1 << 20;

void put_i32(std::string* out, int32_t value) {
  for (int k = 0; k < 4; ++k) out->push_back(static_cast<char>(static_cast<uint32_t>(value) >> (8 * k)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int folder = open(argv[1], O_RDONLY | O_DIRECTORY);
  DIR* listing = fdopendir(dup(folder));
  std::vector<entry> entries;
  while (dirent* found = readdir(listing)) {
    struct stat status;
    if (fstatat(folder, found->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode)) continue;
    entries.push_back({found->d_name, static_cast<int32_t>(status.st_size)});
  }
  closedir(listing);
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  int64_t offset = 4;
  for (const entry& e : entries) offset += 12 + static_cast<int64_t>(e.name.size());
  std::string index;
  put_i32(&index, static_cast<int32_t>(entries.size()));
  for (const entry& e : entries) {
    put_i32(&index, static_cast<int32_t>(e.name.size()));
    index += e.name;
    put_i32(&index, static_cast<int32_t>(offset));
    put_i32(&index, e.length);
    offset += e.length;
  }
  const int archive = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (write(archive, index.data(), index.size()) < 0) return 1;
  std::vector<char> buffer(piece);
  size_t used = 0;
  for (const entry& e : entries) {
    const int member = openat(folder, e.name.c_str(), O_RDONLY);
    size_t left = static_cast<size_t>(e.length);
    while (left > 0) {
      if (used == piece) {
        if (write(archive, buffer.data(), used) < 0) return 1;
        used = 0;
      }
      const ssize_t got = read(member, buffer.data() + used, std::min(left, piece - used));
      if (got <= 0) break;
      used += static_cast<size_t>(got);
      left -= static_cast<size_t>(got);
    }
    close(member);
  }
  if (used > 0 && write(archive, buffer.data(), used) < 0) return 1;
  close(archive);
  close(folder);
  return 0;
}
