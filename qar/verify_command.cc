// qar verify [--portable] ARCHIVE: every finding of the library's check, one a line on standard
// output; exit 0 when there is none. Names that only Windows refuses are notes elsewhere: an
// ordinary Linux name such as "Algorithm::Diff.3pm.gz" must not fail a check made after packing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "platform/files.h"
#include "qar/bucket_listing.h"
#include "qar/command.h"

namespace {

struct verify_run {
  const qar_archive* archive;
  run_output* output;
  // Whether names that only Windows refuses count as findings: on Windows always, elsewhere
  // with --portable. Otherwise they are notes, which do not fail the run.
  bool windows_names_count;
  uint64_t findings;
  uint64_t notes;
};

int print_finding(void* context, const qar_finding* finding) {
  verify_run* const job = static_cast<verify_run*>(context);
  run_output* const run = job->output;
  FILE* const out = run->out;
  // Shared data is how two names of one file are stored: never a fault.
  const bool note =
      finding->kind == QAR_FINDING_SHARED ||
      (finding->kind == QAR_FINDING_NAME_REFUSED_ON_WINDOWS && !job->windows_names_count);
  ++(note ? job->notes : job->findings);
  const char* const what = qar_finding_text(finding->kind);
  if (finding->entry < 0) {
    print_line_gathered(run, out, "%s bytes at %s: %s\n", text_of(finding->size).digits,
                        text_of(finding->position).digits, what);
    return 0;
  }
  qar_entry entry;
  qar_get_entry(job->archive, static_cast<uint32_t>(finding->entry), &entry);
  const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
  const char* const prefix = note ? "note: " : "";
  if (finding->other_entry < 0) {
    print_line_gathered(run, out, "%sentry %s '%N': %s\n", prefix, text_of(finding->entry).digits,
                        &name, what);
  } else {
    print_line_gathered(run, out, "%sentry %s '%N': %s (entry %s)\n", prefix,
                        text_of(finding->entry).digits, &name, what,
                        text_of(finding->other_entry).digits);
  }
  return 0;
}

// ", 2 notes" after the count of findings, or nothing. Notes are what verify shows without
// failing: names that only Windows refuses (elsewhere, without --portable) and shared data.
struct notes_text {
  char text[96];
};
notes_text notes_of(uint64_t notes) {
  notes_text shown{};
  if (notes > 0) {
    std::snprintf(shown.text, sizeof shown.text, ", %s %s",
                  text_of(static_cast<int64_t>(notes)).digits, notes == 1 ? "note" : "notes");
  }
  return shown;
}

enum verify_option { portable, cacert, timeout, no_sign };
const option_form verify_options[] = {{0, "portable", false}, cacert_form, timeout_form, no_sign_form};

// Verifies the archive at `operand`: its line on standard output when it has no findings.
int verify_one(const char* operand, const url_settings& urls, bool windows_names_count,
               run_output* run) {
  char* const shown = shown_path(operand);
  if (shown == nullptr) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    return qar_failed;
  }
  const char* const path = shown;
  opened_archive opened;
  if (!open_for_command(operand, &urls, &opened, run)) {
    std::free(shown);
    return qar_failed;
  }
  verify_run job{opened.archive, run, windows_names_count, 0, 0};
  const qar_result result = qar_verify(opened.archive, print_finding, &job);
  int code = qar_ok;
  const notes_text notes = notes_of(job.notes);
  if (result != QAR_OK) {
    print_line(run, run->err, "qar: %s: %s\n", path, result_text(result));
    code = qar_failed;
  } else if (job.findings > 0) {
    print_line(run, run->err, "qar: %s: %s %s%s\n", path,
               text_of(static_cast<int64_t>(job.findings)).digits,
               job.findings == 1 ? "finding" : "findings", notes.text);
    code = qar_failed;
  } else {
    const uint32_t count = qar_count(opened.archive);
    print_line(run, run->out, "%s: %s %s, no findings%s\n", path, text_of(count).digits,
               count == 1 ? "member" : "members", notes.text);
  }
  close_for_command(&opened);
  std::free(shown);
  return code;
}

int run_verify(const command_line& line, run_output* run) {
  if (line.operand_count != 1) {
    return usage_mistake(verify_subcommand, "verify takes one archive", run);
  }
  url_settings urls;
  int mistake = 0;
  if (!url_options_of(line, cacert, timeout, no_sign, verify_subcommand, &urls, run, &mistake)) {
    return mistake;
  }
  const bool windows_names_count =
      platform_name_rules == name_rules::windows || command_line_has(line, portable);
  if (!is_listing_source(line.operands[0])) {
    return verify_one(line.operands[0], urls, windows_names_count, run);
  }
  // A prefix or a pattern: each archive listed there, in turn.
  listed_paths listed;
  if (!list_sources(line.operands, 1, &urls, &listed, run)) return qar_failed;
  int code = qar_ok;
  for (int k = 0; k < listed.count; ++k) {
    if (verify_one(listed.paths[k], urls, windows_names_count, run) != qar_ok) code = qar_failed;
  }
  listed_paths_release(&listed);
  return code;
}

}  // namespace

const subcommand verify_subcommand{
    "verify", "usage: qar verify [--portable] ARCHIVE\n", verify_options, 4, run_verify,
    "Checks the layout (overlaps, gaps, trailing bytes) and the names (out of order,\n"
    "repeated, refused by extraction, a file where a folder is needed); exit 0 when\n"
    "it finds none. A prefix or a pattern of a bucket verifies each archive there.\n"
    "  --portable             names only Windows refuses are findings, not notes\n"
    QAR_URL_OPTIONS_HELP};
