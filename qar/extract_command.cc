// qar extract [-C DIR] ARCHIVE [MEMBER...]: the named members (every member when none is named)
// into DIR, or the current folder. A name that cannot be a file is refused with the reason, and
// what stands at a path is met exactly as qarunpack meets it. A member that fails is reported and
// the others still extracted; names not in the archive are reported after them.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/buffered_io.h"
#include "common/member_file.h"
#include "common/member_name_safety.h"
#include "common/print_line.h"
#include "platform/files.h"
#include "qar/archive_set.h"
#include "qar/command.h"
#include "qar/member_reading.h"
#include "qar/member_writing.h"

namespace {

struct extraction {
  const qar_archive* archive;
  member_file_rules rules;
  char* buffer;  // member_piece_size bytes, then the file's name
  char* path;    // longest_file_name + 1 bytes
  run_output* output;
  // Members with folders in their names are written from inside their folder: the destination
  // (`root`, null until a member needs it) and the folder entered below it, `inside`
  // (`inside_length` bytes of a member's name), so that members of one folder enter it once.
  char* root;
  int root_held;  // the destination held open (-1 where the platform cannot): returned to
                  // by descriptor, wherever its path leads by now
  const char* inside;
  size_t inside_length;
  // Small members are written from one window of the archive, read a MiB at a time, so that
  // the members in it cost no read of their own: [window_start, window_start + window_length)
  // of the archive is in `buffer`.
  int descriptor;
  int64_t window_start;
  int32_t window_length;
  // -C's folder, made and entered when the first member is about to be written (a run that
  // writes nothing leaves none), or null.
  const char* destination;
  bool destination_entered;
  bool destination_failed;  // it could not be: nothing more is tried
  // Threads that create and write the members of an archive read from a file (null: this
  // thread does), and whether one of theirs failed.
  member_writers* writers;
  member_writers* threads;  // the threads, whichever archive is read
  char* own_buffer;         // `buffer` when this thread writes
  bool writer_failed;
  // The mode bits a member's or a folder's recorded mode may give it: the umask's taken out,
  // set-user and set-group never.
  uint32_t mode_bits;
};

// Waits for the threads' members, before a line of this thread's own.
void settle(extraction* job) {
  if (job->writers != nullptr) member_writers_settle(job->writers);
}

// The member's bytes from the window, read anew from the member's start when it does not hold
// them; null with *why when they cannot be read (the archive shrank since it was opened, or a
// read failed).
const char* member_from_window(extraction* job, uint32_t index, const qar_entry& entry,
                               qar_result* why) {
  const int64_t end = entry.offset + entry.length;
  if (entry.length == 0) return job->buffer;
  if (job->descriptor < 0) {
    // An archive on a web server: the member's own read, kept as the window, so that names
    // sharing its bytes (which extraction takes next) cost nothing more. Members read in the
    // order they lie go on one request, which is the source's to merge.
    if (entry.offset >= job->window_start && end <= job->window_start + job->window_length) {
      return job->buffer + (entry.offset - job->window_start);
    }
    size_t got = 0;
    *why = qar_read(job->archive, index, 0, job->buffer, static_cast<size_t>(entry.length), &got);
    job->window_start = entry.offset;
    job->window_length = *why == QAR_OK ? static_cast<int32_t>(entry.length) : 0;
    return *why == QAR_OK ? job->buffer : nullptr;
  }
  if (entry.offset < job->window_start || end > job->window_start + job->window_length) {
    if (job->writers != nullptr) job->buffer = member_writers_new_window(job->writers);
    const int64_t left = qar_file_size(job->archive) - entry.offset;
    const int32_t wanted = left < static_cast<int64_t>(member_piece_size)
                               ? static_cast<int32_t>(left)
                               : static_cast<int32_t>(member_piece_size);
    const transfer_result got = read_fully_at(job->descriptor, job->buffer, wanted, entry.offset);
    job->window_start = entry.offset;
    job->window_length = got.count;
    if (got.count < entry.length) {
      *why = got.end == transfer_end::failed ? QAR_ERROR_SYSTEM : QAR_ERROR_SHORT_FILE;
      return nullptr;
    }
  }
  return job->buffer + (entry.offset - job->window_start);
}

// Back to the destination; false when it cannot be entered again.
bool leave_folders(extraction* job) {
  if (job->inside_length == 0) return true;
  job->inside_length = 0;
  return directory_return(job->root_held, job->root) == 0;
}

// Enters the member's folder, `length` bytes of `folder` ("a/b"), below the destination,
// making what is missing. Each folder is entered only once it is seen to be a folder and not a
// link, and is checked after the entering to be the folder that was seen: a link put in its
// place meanwhile is refused, never followed out of the destination. Null on success, else why.
const char* enter_member_folder(extraction* job, const char* folder, size_t length) {
  if (length == job->inside_length &&
      (length == 0 || std::memcmp(folder, job->inside, length) == 0)) {
    return nullptr;
  }
  // The threads write into the current folder, and a member's file of a folder's name comes
  // before the folder.
  if (job->writers != nullptr) member_writers_settle(job->writers);
  if (job->root == nullptr) {
    if ((job->root = directory_current()) == nullptr) return std::strerror(errno);
    job->root_held = directory_open(".");
  }
  if (!leave_folders(job)) return std::strerror(errno);
  char component[longest_file_name + 1];
  for (size_t start = 0; start < length;) {
    const char* const slash =
        static_cast<const char*>(std::memchr(folder + start, '/', length - start));
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - folder) : length;
    std::memcpy(component, folder + start, end - start);
    component[end - start] = '\0';
    if (directory_create(component) != 0 && errno != EEXIST) {
      const char* const why = std::strerror(errno);
      leave_folders(job);
      return why;
    }
    file_facts seen;
    file_facts entered;
    if (!file_facts_of_path(component, false, &seen) || seen.kind != file_kind::directory ||
        directory_enter(component) != 0) {
      job->inside_length = end;  // leave_folders goes back from wherever this stopped
      leave_folders(job);
      return "a link or a file stands where a folder is needed";
    }
    job->inside = folder;
    job->inside_length = end;
    if (!file_facts_of_path(".", true, &entered) || !same_file(entered, seen)) {
      leave_folders(job);
      return "a folder on the way changed while it was entered";
    }
    start = end + 1;
  }
  return nullptr;
}

// Says why a member's file was not written whole.
void report_failure(extraction* job, const qar_archive* archive, uint32_t index,
                    const member_outcome& outcome) {
  qar_entry entry;
  qar_get_entry(archive, index, &entry);
  const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
  FILE* const err = job->output->err;
  switch (outcome.stage) {
    case member_stage::written:
      break;
    case member_stage::create:
      print_line(job->output, err, "qar: '%N': cannot create: %s\n", &name,
                 outcome.protected_file ? "it is the archive being read, or where qar's output goes"
                                        : std::strerror(outcome.error));
      break;
    case member_stage::write:
      print_line(job->output, err, "qar: '%N': cannot write: %s\n", &name,
                 std::strerror(outcome.error));
      break;
    case member_stage::read:
      errno = outcome.error;
      print_line(job->output, err, "qar: '%N': %s\n", &name,
                 archive_failure_text(archive, outcome.result).text);
      break;
  }
}

// A failure of the threads' writing, told in its member's turn.
void report_written(void* context, const qar_archive* archive, uint32_t index,
                    const member_outcome& outcome) {
  extraction* const job = static_cast<extraction*>(context);
  job->writer_failed = true;
  report_failure(job, archive, index, outcome);
}

// Extracts member `index`; false after printing why it failed. A name that cannot be a file
// here, and a member cut short by the end of the file, are refused before anything is created.
bool enter_folder(const char* folder, run_output* run);

bool extract_one(extraction* job, uint32_t index) {
  qar_entry entry;
  qar_get_entry(job->archive, index, &entry);
  const int32_t length = static_cast<int32_t>(entry.name_length);
  const name_view name = held_name(entry.name, length);
  FILE* const err = job->output->err;
  const name_refusal refusal = member_path_refusal(entry.name, entry.name_length);
  if (refusal.reason != nullptr) {
    settle(job);
    print_line(job->output, err, "qar: '%N': cannot create: %s\n", &name, refusal.reason);
    return false;
  }
  if (qar_is_cut(job->archive, index)) {
    settle(job);
    print_line(job->output, err, "qar: '%N': %s\n", &name, qar_result_text(QAR_ERROR_SHORT_FILE));
    return false;
  }
  if (job->destination_failed) return false;
  if (job->destination != nullptr && !job->destination_entered) {
    if (!enter_folder(job->destination, job->output)) {
      job->destination_failed = true;
      return false;
    }
    job->destination_entered = true;
  }
  // The folders first, then the file by its last component, from inside its folder.
  const char* slash = nullptr;
  for (const char* at = entry.name; at < entry.name + entry.name_length; ++at) {
    if (*at == '/') slash = at;
  }
  const size_t folder_length = slash != nullptr ? static_cast<size_t>(slash - entry.name) : 0;
  const char* const file_name = slash != nullptr ? slash + 1 : entry.name;
  const size_t file_length = entry.name_length - (slash != nullptr ? folder_length + 1 : 0);
  const char* const folder_failure = enter_member_folder(job, entry.name, folder_length);
  if (folder_failure != nullptr) {
    print_line(job->output, err, "qar: '%N': cannot create: %s\n", &name, folder_failure);
    return false;
  }
  std::memcpy(job->path, file_name, file_length);
  job->path[file_length] = '\0';
  member_to_write member{job->archive, index,        job->path, static_cast<int32_t>(file_length),
                         nullptr,      entry.length, QAR_OK,    0,
                         job->mode_bits};
  const bool large = entry.length > static_cast<int64_t>(member_piece_size);
  if (!large) {
    member.bytes = member_from_window(job, index, entry, &member.read);
    member.read_error = errno;
  }
  if (job->writers != nullptr) {
    // The thread takes the name from the index, where it stays.
    member.name = file_name;
    member_writers_add(job->writers, member);
    return true;
  }
  // A large member passes through the buffer piece by piece, and the window is gone.
  if (large) job->window_length = 0;
  const member_outcome outcome = write_member_file(job->rules, member, job->buffer);
  if (outcome.stage == member_stage::written) return true;
  report_failure(job, job->archive, index, outcome);
  return false;
}

// Reads from archive `a` of the set from now on. The threads write the members of archives in
// files; those of an archive on a web server take their turn in the order the source merges
// requests in.
void switch_to(extraction* job, const archive_set& set, uint32_t a) {
  if (job->archive == set.archives[a].archive) return;
  settle(job);
  job->archive = set.archives[a].archive;
  job->descriptor = set.archives[a].descriptor;
  job->window_length = 0;
  job->writers = job->descriptor >= 0 ? job->threads : nullptr;
  if (job->writers == nullptr) job->buffer = job->own_buffer;
}

bool left_out(const qar_archive* /*archive*/, uint32_t entry, const void* context) {
  const archive_set_place& place = *static_cast<const archive_set_place*>(context);
  return !archive_set_is_member(*place.set, place.archive, entry);
}

// Every member: of equal names the first in index order, of the first archive that holds the
// name; the others left out and named.
// The entries of an archive on a web server in the order their bytes lie (of one place, in
// index order): read so, every range is asked for once, and names sharing bytes come together.
// Null when no memory is left (index order then).
uint32_t* in_offset_order(const qar_archive* archive) {
  const uint32_t count = qar_count(archive);
  uint32_t* const order = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (order == nullptr) return nullptr;
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order, order + count, [archive](uint32_t x, uint32_t y) {
    qar_entry a;
    qar_entry b;
    qar_get_entry(archive, x, &a);
    qar_get_entry(archive, y, &b);
    return a.offset != b.offset ? a.offset < b.offset : x < y;
  });
  return order;
}

// Makes the folders the archive's trailer records (empty ones too), then gives each its mode and
// time, the deepest first: a folder's time is set after everything inside it was written.
bool restore_folders(extraction* job) {
  qar_trailer_info trailer;
  if (qar_trailer(job->archive, &trailer) != QAR_OK || trailer.folder_count == 0 ||
      job->destination_failed) {
    return true;
  }
  if (job->destination != nullptr && !job->destination_entered) {
    if (!enter_folder(job->destination, job->output)) {
      job->destination_failed = true;
      return false;
    }
    job->destination_entered = true;
  }
  bool all_done = true;
  for (uint32_t f = trailer.folder_count; f-- > 0;) {
    qar_folder folder;
    if (qar_get_folder(job->archive, f, &folder) != QAR_OK) continue;
    const name_view name = held_name(folder.name, static_cast<int32_t>(folder.name_length));
    const name_refusal refusal = member_path_refusal(folder.name, folder.name_length);
    if (refusal.reason != nullptr) {
      print_line(job->output, job->output->err, "qar: '%N': cannot create: %s\n", &name,
                 refusal.reason);
      all_done = false;
      continue;
    }
    // Made and entered as a member's folders are (never through a link), then set from inside
    // its parent by its last component.
    const char* slash = nullptr;
    for (const char* at = folder.name; at < folder.name + folder.name_length; ++at) {
      if (*at == '/') slash = at;
    }
    const size_t parent_length = slash != nullptr ? static_cast<size_t>(slash - folder.name) : 0;
    const char* failure = enter_member_folder(job, folder.name, folder.name_length);
    if (failure == nullptr) failure = enter_member_folder(job, folder.name, parent_length);
    if (failure != nullptr) {
      print_line(job->output, job->output->err, "qar: '%N': cannot create: %s\n", &name, failure);
      all_done = false;
      continue;
    }
    const size_t last_length = folder.name_length - (slash != nullptr ? parent_length + 1 : 0);
    std::memcpy(job->path, slash != nullptr ? slash + 1 : folder.name, last_length);
    job->path[last_length] = '\0';
    file_set_mode(job->path, folder.mode & job->mode_bits);
    file_set_modified(job->path, folder.seconds, folder.nanoseconds);
  }
  return all_done;
}

bool extract_all(extraction* job, const archive_set& set) {
  bool all_done = true;
  for (uint32_t a = 0; a < set.count; ++a) {
    switch_to(job, set, a);
    uint32_t* const order =
        set.archives[a].descriptor < 0 ? in_offset_order(job->archive) : nullptr;
    uint32_t left = 0;
    for (uint32_t n = 0; n < qar_count(job->archive); ++n) {
      const uint32_t k = order != nullptr ? order[n] : n;
      if (!archive_set_is_member(set, a, k)) {
        ++left;
      } else if (!extract_one(job, k)) {
        all_done = false;
      }
    }
    std::free(order);
    settle(job);
    if (!restore_folders(job)) all_done = false;
    const archive_set_place context{&set, a};
    report_entries(job->archive, set.paths[a], left,
                   set.count == 1 ? "left out (name repeated)"
                                  : "left out (name repeated, or in an earlier archive)",
                   left_out, &context, job->output);
  }
  return all_done;
}

// Makes the folder (one level, as qarunpack makes its destination) and enters it; false after
// printing why not.
bool enter_folder(const char* folder, run_output* run) {
  if (directory_create(folder) != 0 && errno != EEXIST) {
    print_line(run, run->err, "qar: %s: cannot create the folder: %s\n", folder,
               std::strerror(errno));
    return false;
  }
  // A file where the folder should be says so on every platform (Windows' runtime would say
  // "Invalid argument").
  file_facts found;
  if (file_facts_of_path(folder, true, &found) && found.kind != file_kind::directory) {
    errno = ENOTDIR;
  } else if (directory_enter(folder) == 0) {
    return true;
  }
  print_line(run, run->err, "qar: %s: %s\n", folder, std::strerror(errno));
  return false;
}

// Whether `folder` stands nowhere yet while the folder that would hold it is there: it can be
// made when it is needed.
bool can_be_made_later(const char* folder) {
  file_facts found;
  if (file_facts_of_path(folder, true, &found) || errno != ENOENT) return false;
  size_t length = std::strlen(folder);
  while (length > 1 && folder[length - 1] == '/') --length;
  while (length > 0 && folder[length - 1] != '/') --length;
  if (length == 0) return true;  // in the current folder
  char* const parent = static_cast<char*>(std::malloc(length + 1));
  if (parent == nullptr) return false;
  std::memcpy(parent, folder, length);
  parent[length] = '\0';
  const bool there = file_facts_of_path(parent, true, &found) && found.kind == file_kind::directory;
  std::free(parent);
  return there;
}

enum extract_option {
  into_folder, more_archives, cacert, timeout, jobs, no_sign, connections, no_check
};
const option_form extract_options[] = {
    {'C', "directory", true}, {'a', "archive", true}, cacert_form, timeout_form, jobs_form,
    no_sign_form, connections_form, {0, "no-check", false}};

int run_extract(const command_line& line, run_output* run) {
  if (line.operand_count < 1) {
    return usage_mistake(extract_subcommand, "extract takes an archive", run);
  }
  const char* const folder = command_line_value(line, into_folder);
  url_settings urls;
  int mistake = 0;
  if (!url_options_of(line, cacert, timeout, no_sign, connections, extract_subcommand, &urls, run, &mistake)) {
    return mistake;
  }
  int threads = 1;
  if (!jobs_of(line, jobs, extract_subcommand, &threads, run, &mistake)) return mistake;
  archive_set set;
  if (!archive_set_open_for(line, more_archives, &urls, &set, run)) return qar_failed;
  if (command_line_has(line, no_check)) archive_set_skip_checks(&set);
  // A thread holds a member's file (and at times a folder) open; this thread the folders it
  // enters and makes: under a low limit of descriptors, fewer threads, never members failed
  // with "Too many open files" that one thread would write.
  const int descriptors = descriptors_left();
  if (descriptors >= 0 && threads > 1) {
    constexpr int kept_by_this_thread = 4;
    const int fit = (descriptors - kept_by_this_thread) / 2;
    threads = fit < 1 ? 1 : fit < threads ? fit : threads;
  }
  // What was opened is protected by its identity, not by a second look at its path: no member
  // is written into any archive of the set.
  file_facts* const protected_files =
      static_cast<file_facts*>(std::malloc((set.count + 1) * sizeof(file_facts)));
  int protected_count = 0;
  for (uint32_t a = 0; protected_files != nullptr && a < set.count; ++a) {
    if (set.archives[a].descriptor >= 0 &&
        file_facts_of_descriptor(set.archives[a].descriptor, &protected_files[protected_count])) {
      ++protected_count;
    }
  }
  // A destination that would fail is said at once; a new one is made only when a member is
  // about to be written into it.
  const bool made_later = folder != nullptr && can_be_made_later(folder);
  if (protected_files == nullptr ||
      (folder != nullptr && !made_later && !enter_folder(folder, run))) {
    if (protected_files == nullptr) print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    archive_set_close(&set);
    std::free(protected_files);
    return qar_failed;
  }
  const bool entered_already = folder != nullptr && !made_later;
  char* const space = static_cast<char*>(std::malloc(member_piece_size + longest_file_name + 1));
  extraction job{nullptr, {},      space,   space == nullptr ? nullptr : space + member_piece_size,
                 run,     nullptr, -1,      nullptr,
                 0,       -1,      0,       0,
                 folder,  entered_already, false,
                 nullptr, nullptr, space, false,
                 ~process_umask() & 01777u};
  member_file_rules_start(&job.rules, nullptr, run->out, run->err);
  job.rules.more_protected = protected_files;
  job.rules.more_protected_count = protected_count;
  if (job.buffer != nullptr && threads > 1) {
    job.threads = member_writers_start(threads, &job.rules, report_written, &job);
  }
  int code = set.damaged ? qar_failed : qar_ok;  // (a split missing a part: said at its open)
  if (job.buffer == nullptr) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    code = qar_failed;
  } else if (line.operand_count == 1) {
    if (!extract_all(&job, set)) code = qar_failed;
  } else {
    // A member by its name; a folder's name ("d/sub", as tar takes it) brings what it holds.
    for (int k = 1; k < line.operand_count && !job.destination_failed; ++k) {
      const char* const name = line.operands[k];
      uint32_t holder;
      uint32_t index;
      size_t length = std::strlen(name);
      if (archive_set_find(set, name, length, &holder, &index)) {
        switch_to(&job, set, holder);
        if (!extract_one(&job, index)) code = qar_failed;
        continue;
      }
      while (length > 0 && name[length - 1] == '/') --length;
      if (length == 0) continue;
      archive_set_for_each_inside(set, name, length, [&](uint32_t a, uint32_t entry) {
        switch_to(&job, set, a);
        if (!job.destination_failed && !extract_one(&job, entry)) code = qar_failed;
      });
      // A member named twice is written by one thread at a time.
      settle(&job);
    }
    settle(&job);
    if (!archive_set_report_missing(set, line.operands + 1, line.operand_count - 1, true, run)) {
      code = qar_failed;
    }
  }
  member_writers_stop(job.threads);
  if (job.writer_failed) code = qar_failed;
  leave_folders(&job);
  if (job.root_held >= 0) file_close(job.root_held);
  std::free(job.root);
  std::free(space);
  std::free(protected_files);
  archive_set_close(&set);
  return code;
}

}  // namespace

const subcommand extract_subcommand{
    "extract",
    "usage: qar extract [-C DIR] [-a ARCHIVE]... [-j N] [--no-check] ARCHIVE [MEMBER...]\n",
    extract_options, 8, run_extract,
    "Writes the named members and what the named folders hold (all when none is\n"
    "named), making their folders; nothing lands outside the destination. Where the\n"
    "archive has a trailer, each member is checked against its checksum (one that\n"
    "does not match leaves no file) and gets its mode (less the umask) and time;\n"
    "extracting everything makes its folders, empty ones too, with theirs.\n"
    "  -C, --directory DIR    into DIR, made when a member is written (else here)\n"
    "  -a, --archive ARCHIVE  another archive to look in (the first one wins)\n"
    "  -j, --jobs N           N threads write the files (default: one a processor)\n"
    "  --no-check             do not check members against their checksums\n"
    QAR_URL_OPTIONS_HELP};
