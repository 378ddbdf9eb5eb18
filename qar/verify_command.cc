// qar verify [--portable] ARCHIVE: every finding of the library's check, one a line on standard
// output; exit 0 when there is none. Names that only Windows refuses are notes elsewhere: an
// ordinary Linux name such as "Algorithm::Diff.3pm.gz" must not fail a check made after packing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "platform/files.h"
#include "qar/archive_set.h"
#include "qar/bucket_listing.h"
#include "qar/command.h"

namespace {

struct verify_run {
  const qar_archive* archive;
  run_output* output;
  // Of a set of several archives (a split's parts), the one whose findings these are, named
  // before each; null for one archive.
  const char* part;
  // Whether names that only Windows refuses count as findings: on Windows always, elsewhere
  // with --portable. Otherwise they are notes, which do not fail the run.
  bool windows_names_count;
  // Whether each member sharing another's data is listed (-v); else they are counted.
  bool verbose;
  uint64_t findings;
  uint64_t notes;
  uint64_t shared;
};

int print_finding(void* context, const qar_finding* finding) {
  verify_run* const job = static_cast<verify_run*>(context);
  run_output* const run = job->output;
  FILE* const out = run->out;
  // Shared data is how two names of one file are stored: never a fault, and as common as hard
  // links, so counted on one line unless asked for.
  const bool shared = finding->kind == QAR_FINDING_SHARED;
  const bool note = shared || finding->kind == QAR_FINDING_TRAILER_NEWER ||
                    (finding->kind == QAR_FINDING_NAME_REFUSED_ON_WINDOWS && !job->windows_names_count);
  ++(note ? job->notes : job->findings);
  if (shared) ++job->shared;
  if (shared && !job->verbose) return 0;
  const char* const what = qar_finding_text(finding->kind);
  const char* const part = job->part != nullptr ? job->part : "";
  const char* const part_end = job->part != nullptr ? ": " : "";
  if (finding->entry < 0) {
    // A damaged trailer says why.
    qar_trailer_info trailer;
    const bool why = finding->kind == QAR_FINDING_TRAILER_DAMAGED &&
                     qar_trailer(job->archive, &trailer) == QAR_OK && trailer.reason[0] != '\0';
    print_line_gathered(run, out, "%s%s%s%s bytes at %s: %s%s%s%s\n",
                        finding->kind == QAR_FINDING_TRAILER_NEWER ? "note: " : "", part, part_end,
                        text_of(finding->size).digits, text_of(finding->position).digits, what,
                        why ? " (" : "", why ? trailer.reason : "", why ? ")" : "");
    return 0;
  }
  qar_entry entry;
  qar_get_entry(job->archive, static_cast<uint32_t>(finding->entry), &entry);
  const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
  const char* const prefix = note ? "note: " : "";
  if (finding->other_entry < 0) {
    print_line_gathered(run, out, "%s%s%sentry %s '%N': %s\n", prefix, part, part_end,
                        text_of(finding->entry).digits, &name, what);
  } else {
    print_line_gathered(run, out, "%s%s%sentry %s '%N': %s (entry %s)\n", prefix, part, part_end,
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

enum verify_option { portable, verbose, cacert, timeout, no_sign, connections };
const option_form verify_options[] = {
    {0, "portable", false}, {'v', "verbose", false}, cacert_form, timeout_form, no_sign_form, connections_form};

// Verifies one archive of a set: its line on standard output when it has no findings.
int verify_archive(const archive_set& set, uint32_t a, verify_run job, run_output* run) {
  const char* const path = set.paths[a];
  job.archive = set.archives[a].archive;
  job.part = set.count > 1 ? path : nullptr;
  const qar_result result = qar_verify(job.archive, print_finding, &job);
  if (job.shared > 0 && !job.verbose) {
    print_line(run, run->out, "note: %s%s%s %s the data of another (-v lists them)\n",
               job.part != nullptr ? path : "", job.part != nullptr ? ": " : "",
               text_of(static_cast<int64_t>(job.shared)).digits,
               job.shared == 1 ? "member shares" : "members share");
  }
  const notes_text notes = notes_of(job.notes);
  if (result != QAR_OK) {
    print_line(run, run->err, "qar: %s: %s\n", path, result_text(result));
    return qar_failed;
  }
  if (job.findings > 0) {
    print_line(run, run->err, "qar: %s: %s %s%s\n", path,
               text_of(static_cast<int64_t>(job.findings)).digits,
               job.findings == 1 ? "finding" : "findings", notes.text);
    return qar_failed;
  }
  const uint32_t count = qar_count(job.archive);
  qar_trailer_info trailer;
  const bool checked = qar_trailer(job.archive, &trailer) == QAR_OK &&
                       trailer.kind == QAR_TRAILER_FOUND;
  print_line(run, run->out, "%s: %s %s, %s, no findings%s\n", path, text_of(count).digits,
             count == 1 ? "member" : "members", checked ? "checksums match" : "no checksums",
             notes.text);
  return qar_ok;
}

// Verifies the archive at `operand`, and every part of it when it is a split's first part.
int verify_one(const char* operand, const url_settings& urls, const verify_run& settings,
               run_output* run) {
  archive_set set;
  if (!archive_set_open(&operand, 1, &urls, &set, run)) return qar_failed;
  int code = set.damaged ? qar_failed : qar_ok;  // (a missing part: said at the open)
  for (uint32_t a = 0; a < set.count; ++a) {
    if (verify_archive(set, a, settings, run) != qar_ok) code = qar_failed;
  }
  archive_set_close(&set);
  return code;
}

int run_verify(const command_line& line, run_output* run) {
  if (line.operand_count != 1) {
    return usage_mistake(verify_subcommand, "verify takes one archive", run);
  }
  url_settings urls;
  int mistake = 0;
  if (!url_options_of(line, cacert, timeout, no_sign, connections, verify_subcommand, &urls, run, &mistake)) {
    return mistake;
  }
  verify_run settings{nullptr, run, nullptr,
                      platform_name_rules == name_rules::windows || command_line_has(line, portable),
                      command_line_has(line, verbose), 0, 0, 0};
  if (!is_listing_source(line.operands[0])) {
    return verify_one(line.operands[0], urls, settings, run);
  }
  // A prefix or a pattern: each archive listed there, in turn.
  listed_paths listed;
  if (!list_sources(line.operands, 1, &urls, &listed, run)) return qar_failed;
  int code = listed.damaged ? qar_failed : qar_ok;
  for (int k = 0; k < listed.count; ++k) {
    if (verify_one(listed.paths[k], urls, settings, run) != qar_ok) code = qar_failed;
  }
  listed_paths_release(&listed);
  return code;
}

}  // namespace

const subcommand verify_subcommand{
    "verify", "usage: qar verify [--portable] [-v] ARCHIVE\n", verify_options, 6, run_verify,
    "Checks the layout (overlaps, gaps, trailing bytes), the names (out of order,\n"
    "repeated, refused by extraction, a file where a folder is needed) and, where the\n"
    "archive has a trailer, every member's checksum and the index's; exit 0 when it\n"
    "finds none. A split's first part verifies every part; a prefix or a pattern\n"
    "of a bucket verifies each archive there.\n"
    "  --portable             names only Windows refuses are findings, not notes\n"
    "  -v, --verbose          list each member that shares another's data\n"
    QAR_URL_OPTIONS_HELP};
