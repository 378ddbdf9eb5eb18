// qar extract [-C DIR] ARCHIVE [MEMBER...]: the named members (every member when none is named)
// into DIR, or the current folder. Names are refused and what stands at a path is met exactly as
// qarunpack does. A member that fails is reported and the others still extracted; names not in
// the archive are reported after them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/buffered_io.h"
#include "common/member_file.h"
#include "common/member_name_safety.h"
#include "common/print_line.h"
#include "platform/files.h"
#include "qar/command.h"
#include "qar/member_reading.h"

namespace {

struct extraction {
  const qar_archive* archive;
  member_file_rules rules;
  char* buffer;  // member_piece_size bytes, then the path
  char* path;    // longest_extracted_name + 1 bytes
  run_output* output;
};

// Extracts member `index`; false after printing why it failed.
bool extract_one(extraction* job, uint32_t index) {
  qar_entry entry;
  qar_get_entry(job->archive, index, &entry);
  const int32_t length = static_cast<int32_t>(entry.name_length);
  const name_view name = held_name(entry.name, length);
  FILE* const err = job->output->err;
  // The path is the name's bytes and a NUL; a name longer than extraction takes is refused
  // without being copied.
  name_view path{nullptr, length, -1, 0};
  if (length <= longest_extracted_name) {
    std::memcpy(job->path, entry.name, entry.name_length);
    job->path[length] = '\0';
    path = held_name(job->path, length);
  }
  const int member = open_member_file(job->rules, path);
  if (member < 0) {
    print_line(job->output, err, "qar: '%N': cannot create: %s\n", &name, std::strerror(errno));
    return false;
  }
  bool write_failed = false;
  const qar_result result = for_each_piece(
      job->archive, index, job->buffer, member_piece_size,
      [&](const char* bytes, size_t size) {
        return write_fully(member, bytes, static_cast<int32_t>(size)).end == transfer_end::complete;
      },
      &write_failed);
  const int write_error = errno;
  const bool closed = file_close(member) == 0;
  if (write_failed || !closed) {
    errno = write_failed ? write_error : errno;
    print_line(job->output, err, "qar: '%N': cannot write: %s\n", &name, std::strerror(errno));
    return false;
  }
  if (result != QAR_OK) {
    errno = write_error;
    const char* const why =
        result == QAR_ERROR_SYSTEM ? std::strerror(errno) : qar_result_text(result);
    print_line(job->output, err, "qar: '%N': %s\n", &name, why);
    return false;
  }
  return true;
}

int run_extract(int argc, const char* const argv[], run_output* run) {
  const char* folder = nullptr;
  int at = 0;
  if (at < argc && std::strcmp(argv[at], "-C") == 0) {
    if (at + 1 >= argc) return usage_mistake(extract_subcommand, "-C needs a folder", run);
    folder = argv[at + 1];
    at += 2;
  }
  if (at < argc && argv[at][0] == '-' && argv[at][1] != '\0') {
    return usage_mistake(extract_subcommand, "extract: unknown option", run);
  }
  if (at >= argc) return usage_mistake(extract_subcommand, "extract takes an archive", run);
  const char* const path = argv[at];
  file_facts archive_facts;
  const bool facts_known = file_facts_of_path(path, true, &archive_facts);
  qar_archive* const archive = open_for_command(path, run);
  if (archive == nullptr) return qar_failed;
  if (folder != nullptr) {
    // Like qarunpack's destination: one level is made if missing.
    directory_create(folder);
    if (directory_enter(folder) != 0) {
      print_line(run, run->err, "qar: %s: %s\n", folder, std::strerror(errno));
      qar_close(archive);
      return qar_failed;
    }
  }
  char* const space =
      static_cast<char*>(std::malloc(member_piece_size + longest_extracted_name + 1));
  extraction job{archive, {}, space, space == nullptr ? nullptr : space + member_piece_size,
                 run};
  member_file_rules_start(&job.rules, facts_known ? &archive_facts : nullptr, run->out,
                          run->err);
  int code = qar_ok;
  if (job.buffer == nullptr) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    code = qar_failed;
  } else if (at + 1 == argc) {
    for (uint32_t k = 0; k < qar_count(archive); ++k) {
      if (!extract_one(&job, k)) code = qar_failed;
    }
  } else {
    for (int k = at + 1; k < argc; ++k) {
      uint32_t index;
      if (qar_find(archive, argv[k], std::strlen(argv[k]), &index) != QAR_OK) continue;
      if (!extract_one(&job, index)) code = qar_failed;
    }
    if (!report_missing_names(archive, argv + at + 1, argc - at - 1, run)) code = qar_failed;
  }
  std::free(job.buffer);
  qar_close(archive);
  return code;
}

}  // namespace

const subcommand extract_subcommand{"extract", "usage: qar extract [-C DIR] ARCHIVE [MEMBER...]\n",
                                    run_extract};
