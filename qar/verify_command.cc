// qar verify ARCHIVE: every finding of the library's check, one a line on standard output; exit
// 0 when there is none.
#include <cerrno>
#include <cstring>

#include "common/print_line.h"
#include "qar/command.h"

namespace {

struct verify_run {
  const qar_archive* archive;
  run_output* output;
  uint64_t findings;
};

int print_finding(void* context, const qar_finding* finding) {
  verify_run* const job = static_cast<verify_run*>(context);
  run_output* const run = job->output;
  FILE* const out = run->out;
  ++job->findings;
  const char* const what = qar_finding_text(finding->kind);
  if (finding->entry < 0) {
    print_line_gathered(run, out, "%s bytes at %s: %s\n", text_of(finding->size).digits,
                        text_of(finding->position).digits, what);
    return 0;
  }
  qar_entry entry;
  qar_get_entry(job->archive, static_cast<uint32_t>(finding->entry), &entry);
  const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
  if (finding->other_entry < 0) {
    print_line_gathered(run, out, "entry %s '%N': %s\n", text_of(finding->entry).digits, &name, what);
  } else {
    print_line_gathered(run, out, "entry %s '%N': %s (entry %s)\n", text_of(finding->entry).digits,
                        &name, what, text_of(finding->other_entry).digits);
  }
  return 0;
}

int run_verify(int argc, const char* const argv[], run_output* run) {
  if (argc != 1 || (argv[0][0] == '-' && argv[0][1] != '\0')) {
    return usage_mistake(verify_subcommand, "verify takes one archive", run);
  }
  qar_archive* const archive = open_for_command(argv[0], run);
  if (archive == nullptr) return qar_failed;
  verify_run job{archive, run, 0};
  const qar_result result = qar_verify(archive, print_finding, &job);
  int code = qar_ok;
  if (result != QAR_OK) {
    const char* const why =
        result == QAR_ERROR_SYSTEM ? std::strerror(errno) : qar_result_text(result);
    print_line(run, run->err, "qar: %s: %s\n", argv[0], why);
    code = qar_failed;
  } else if (job.findings > 0) {
    print_line(run, run->err, "qar: %s: %s %s\n", argv[0],
               text_of(static_cast<int64_t>(job.findings)).digits,
               job.findings == 1 ? "finding" : "findings");
    code = qar_failed;
  } else {
    print_line(run, run->out, "%s: %s members, no findings\n", argv[0],
               text_of(qar_count(archive)).digits);
  }
  qar_close(archive);
  return code;
}

}  // namespace

const subcommand verify_subcommand{"verify", "usage: qar verify ARCHIVE\n", run_verify};
