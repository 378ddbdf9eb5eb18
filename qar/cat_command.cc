// qar cat [-a ARCHIVE]... ARCHIVE MEMBER...: the named members' bytes on standard output, in the
// order named, from the archive or the set it begins (the parts of a split, found from the
// first, and each -a). A name that is in no archive is reported after the others are written.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/buffered_io.h"
#include "common/print_line.h"
#include "platform/files.h"
#include "qar/archive_set.h"
#include "qar/command.h"
#include "qar/member_prefetch.h"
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

enum class written { whole, member_failed, output_failed };

// Writes one member to standard output; after a failure, prints why.
written write_member(cat_run* job, uint32_t index, const char* name) {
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
    return written::output_failed;
  }
  if (result != QAR_OK) {
    print_line(run, run->err, "qar: %s: %s\n", name,
               archive_failure_text(job->archive, result).text);
    return written::member_failed;
  }
  return written::whole;
}

// Writes a member fetched ahead; after a failure, prints why.
written write_fetched(cat_run* job, const char* bytes, size_t length, qar_result result,
                      const char* name) {
  run_output* const run = job->output;
  if (result != QAR_OK) {
    print_line(run, run->err, "qar: %s: %s\n", name,
               archive_failure_text(job->archive, result).text);
    return written::member_failed;
  }
  if (length > 0 &&
      write_fully(job->descriptor, bytes, static_cast<int32_t>(length)).end != transfer_end::complete) {
    print_line(run, run->err, "qar: error writing to standard output: %s\n", std::strerror(errno));
    return written::output_failed;
  }
  return written::whole;
}

enum cat_option { more_archives, cacert, timeout, no_sign, connections, no_check };
const option_form cat_options[] = {{'a', "archive", true}, cacert_form,    timeout_form,
                                   no_sign_form,           connections_form, {0, "no-check", false}};

int run_cat(const command_line& line, run_output* run) {
  if (line.operand_count < 2) {
    return usage_mistake(cat_subcommand, "cat takes an archive and members", run);
  }
  url_settings urls;
  int mistake = 0;
  if (!url_options_of(line, cacert, timeout, no_sign, connections, cat_subcommand, &urls, run, &mistake)) return mistake;
  // One archive on a server, for a few names: its index is read only where they are, when it
  // has a map of it. (A split's parts, or several archives, are opened whole: the set looks for
  // each name among them all.)
  qar_name* const wanted =
      is_url(line.operands[0]) && !archive_set_is_split_url(line.operands[0]) &&
              command_line_value(line, more_archives) == nullptr
          ? static_cast<qar_name*>(std::calloc(line.operand_count, sizeof(qar_name)))
          : nullptr;
  for (int k = 1; wanted != nullptr && k < line.operand_count; ++k) {
    wanted[k - 1] = qar_name{line.operands[k], std::strlen(line.operands[k])};
  }
  urls.members = wanted;
  urls.member_count = wanted != nullptr ? static_cast<size_t>(line.operand_count - 1) : 0;
  archive_set set;
  const bool opened = archive_set_open_for(line, more_archives, &urls, &set, run);
  std::free(wanted);
  urls.members = nullptr;
  if (!opened) return qar_failed;
  if (command_line_has(line, no_check)) archive_set_skip_checks(&set);
  // Members' bytes go out as they are: no line-end translation.
  std::fflush(run->out);
  stream_binary(run->out);
  cat_run job{nullptr, run, fileno(run->out), nullptr};
  int code = set.damaged ? qar_failed : qar_ok;  // (a split missing a part: said at its open)
  // Where each name is; small members of archives on servers are fetched several at a time.
  const uint32_t named = static_cast<uint32_t>(line.operand_count - 1);
  const qar_archive** const holders =
      static_cast<const qar_archive**>(std::calloc(named + 1, sizeof(qar_archive*)));
  uint32_t* const entries = static_cast<uint32_t*>(std::calloc(named + 1, sizeof(uint32_t)));
  bool* const fetched_ahead = static_cast<bool*>(std::calloc(named + 1, sizeof(bool)));
  const bool placed = holders != nullptr && entries != nullptr && fetched_ahead != nullptr;
  if (!placed) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    code = qar_failed;
  }
  for (uint32_t k = 0; placed && k < named; ++k) {
    const char* const name = line.operands[k + 1];
    uint32_t holder = 0;
    if (!archive_set_find(set, name, std::strlen(name), &holder, &entries[k])) continue;
    holders[k] = set.archives[holder].archive;
    qar_entry entry;
    qar_get_entry(holders[k], entries[k], &entry);
    fetched_ahead[k] = set.archives[holder].descriptor < 0 && !qar_is_cut(holders[k], entries[k]) &&
                       static_cast<uint64_t>(entry.length) <= member_piece_size;
  }
  member_prefetch* const prefetch =
      placed ? member_prefetch_start(holders, entries, fetched_ahead, named) : nullptr;
  // A member that cannot be read is reported and the others still written; standard output that
  // cannot be written ends the run.
  bool output_failed = false;
  for (uint32_t k = 0; placed && k < named && !output_failed; ++k) {
    const char* const name = line.operands[k + 1];
    if (holders[k] == nullptr) continue;
    job.archive = holders[k];
    // A member cut short by the end of the file is not written in part: the others still are.
    if (qar_is_cut(job.archive, entries[k])) {
      print_line(run, run->err, "qar: %s: %s\n", name, qar_result_text(QAR_ERROR_SHORT_FILE));
      code = qar_failed;
      continue;
    }
    written outcome = written::whole;
    if (prefetch != nullptr && fetched_ahead[k]) {
      const char* bytes = nullptr;
      size_t length = 0;
      qar_result result = QAR_OK;
      member_prefetch_take(prefetch, k, &bytes, &length, &result);
      outcome = write_fetched(&job, bytes, length, result, name);
    } else {
      outcome = write_member(&job, entries[k], name);
    }
    if (outcome != written::whole) code = qar_failed;
    output_failed = outcome == written::output_failed;
  }
  member_prefetch_stop(prefetch);
  std::free(holders);
  std::free(entries);
  std::free(fetched_ahead);
  // The names not found, once the others are out.
  if (!archive_set_report_missing(set, line.operands + 1, line.operand_count - 1, false, run)) {
    code = qar_failed;
  }
  std::free(job.large);
  archive_set_close(&set);
  return code;
}

}  // namespace

const subcommand cat_subcommand{
    "cat", "usage: qar cat [-a ARCHIVE]... [--no-check] ARCHIVE MEMBER...\n", cat_options, 6,
    run_cat,
    "Writes the named members' bytes to standard output, in the order named. Where\n"
    "the archive has a trailer, each is checked against its checksum once written:\n"
    "one that does not match is named, and the exit status is 1.\n"
    "  -a, --archive ARCHIVE  another archive to look in (the first one wins)\n"
    "  --no-check             do not check members against their checksums\n"
    QAR_URL_OPTIONS_HELP};
