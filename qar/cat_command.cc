// qar cat ARCHIVE MEMBER...: the named members' bytes on standard output, in the order named.
// A name that is not in the archive is reported after the others are written.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "qar/command.h"
#include "qar/member_reading.h"

namespace {

// Writes one member to standard output; false after printing why it failed.
bool write_member(const qar_archive* archive, uint32_t index, const char* name, char* buffer,
                  run_output* run) {
  bool stopped = false;
  const qar_result result = for_each_piece(
      archive, index, buffer,
      [&](const char* bytes, size_t size) { return std::fwrite(bytes, 1, size, run->out) == size; },
      &stopped);
  if (stopped) {
    print_line(run, run->err, "qar: error writing to standard output: %s\n", std::strerror(errno));
    return false;
  }
  if (result != QAR_OK) {
    const char* const why =
        result == QAR_ERROR_SYSTEM ? std::strerror(errno) : qar_result_text(result);
    print_line(run, run->err, "qar: %s: %s\n", name, why);
    return false;
  }
  return true;
}

int run_cat(int argc, const char* const argv[], run_output* run) {
  if (argc < 2) return usage_mistake(cat_subcommand, "cat takes an archive and members", run);
  qar_archive* const archive = open_for_command(argv[0], run);
  if (archive == nullptr) return qar_failed;
  char* const buffer = static_cast<char*>(std::malloc(member_piece_size));
  int code = qar_ok;
  if (buffer == nullptr) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    code = qar_failed;
  }
  for (int k = 1; k < argc && code == qar_ok; ++k) {
    uint32_t index;
    if (qar_find(archive, argv[k], std::strlen(argv[k]), &index) != QAR_OK) continue;
    if (!write_member(archive, index, argv[k], buffer, run)) code = qar_failed;
  }
  // The names not found, once the others are out.
  for (int k = 1; k < argc; ++k) {
    uint32_t index;
    if (qar_find(archive, argv[k], std::strlen(argv[k]), &index) == QAR_OK) continue;
    // The bytes written so far reach their file before the message.
    std::fflush(run->out);
    print_line(run, run->err, "qar: %s: not in the archive\n", argv[k]);
    code = qar_failed;
  }
  std::free(buffer);
  qar_close(archive);
  return code;
}

}  // namespace

const subcommand cat_subcommand{"cat", "usage: qar cat ARCHIVE MEMBER...\n", run_cat};
