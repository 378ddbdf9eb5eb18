// qar cat ARCHIVE MEMBER...: the named members' bytes on standard output, in the order named.
// A name that is not in the archive is reported after the others are written.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/buffered_io.h"
#include "common/print_line.h"
#include "platform/files.h"
#include "qar/command.h"
#include "qar/member_reading.h"

namespace {

// Members are written straight to the descriptor: nothing else goes to standard output here.
struct cat_run {
  const qar_archive* archive;
  run_output* output;
  int descriptor;
  // A member up to the small piece's size is moved through the stack; a larger one through a
  // piece of member_piece_size made at the first such member.
  char* large;
};

constexpr size_t small_piece_size = 64 * 1024;

// Writes one member to standard output; false after printing why it failed.
bool write_member(cat_run* job, uint32_t index, const char* name) {
  run_output* const run = job->output;
  qar_entry entry;
  qar_get_entry(job->archive, index, &entry);
  char small[small_piece_size];
  char* buffer = small;
  size_t size = small_piece_size;
  if (static_cast<uint64_t>(entry.length) > small_piece_size) {
    if (job->large == nullptr) job->large = static_cast<char*>(std::malloc(member_piece_size));
    if (job->large != nullptr) {
      buffer = job->large;
      size = member_piece_size;
    }
  }
  bool stopped = false;
  const qar_result result = for_each_piece(
      job->archive, index, buffer, size,
      [&](const char* bytes, size_t piece) {
        return write_fully(job->descriptor, bytes, static_cast<int32_t>(piece)).end ==
               transfer_end::complete;
      },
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
  // Members' bytes go out as they are: no line-end translation.
  std::fflush(run->out);
  stream_binary(run->out);
  cat_run job{archive, run, fileno(run->out), nullptr};
  int code = qar_ok;
  for (int k = 1; k < argc && code == qar_ok; ++k) {
    uint32_t index;
    if (qar_find(archive, argv[k], std::strlen(argv[k]), &index) != QAR_OK) continue;
    if (!write_member(&job, index, argv[k])) code = qar_failed;
  }
  // The names not found, once the others are out.
  if (!report_missing_names(archive, argv + 1, argc - 1, run)) code = qar_failed;
  std::free(job.large);
  qar_close(archive);
  return code;
}

}  // namespace

const subcommand cat_subcommand{"cat", "usage: qar cat ARCHIVE MEMBER...\n", run_cat};
