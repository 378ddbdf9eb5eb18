// The library's writer fed from memory, for the benchmark: COUNT members named f000000, ... of
// SIZE bytes each, added as bytes and written to ARCHIVE.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/qar.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qar_writer_from_memory ARCHIVE COUNT SIZE\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  const std::string bytes(static_cast<size_t>(std::atol(argv[3])), 'x');
  qar_writer* writer = nullptr;
  if (qar_writer_create_path(argv[1], &writer) != QAR_OK) return 1;
  char name[16];
  for (long k = 0; k < count; ++k) {
    const int length = std::snprintf(name, sizeof name, "f%06ld", k);
    if (qar_writer_add_bytes(writer, name, static_cast<size_t>(length), bytes.data(), bytes.size(),
                             nullptr) != QAR_OK) {
      return 1;
    }
  }
  const qar_result finished = qar_writer_finish(writer, nullptr);
  qar_writer_close(writer);
  return finished == QAR_OK ? 0 : 1;
}
