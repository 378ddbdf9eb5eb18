// qar pack -o ARCHIVE|- [-C DIR] [-v] [--flat] [-T LIST|-] [--exclude PATTERN] PATH...: packs
// files and folders, recursively, through the library's writer. Names are the paths as named
// (relative to -C): "." packs what the folder holds under their own names. What is not a file
// (FIFOs, sockets, devices, links to folders, links that lead nowhere) is skipped with a line on
// standard error, as tar does, and the run still succeeds; what does not exist or cannot be read
// is named, and the archive of the rest is written but the run fails. The archive appears only
// once it is whole.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "common/work_pool.h"
#include "lib/archive_writer_internal.h"
#include "platform/directory_listing.h"
#include "platform/files.h"
#include "qar/command.h"
#include "qar/name_pattern.h"

namespace {

enum pack_option { output, folder, verbose, flat, files_from, exclude, split, jobs, no_trailer };
const option_form pack_options[] = {{'o', "output", true},     {'C', "directory", true},
                                    {'v', "verbose", false},   {0, "flat", false},
                                    {'T', "files-from", true}, {0, "exclude", true},
                                    {0, "split", true},        jobs_form,
                                    {0, "no-trailer", false}};

// "100M", "2G", "65536": bytes, with K, M and G as powers of 1024, at most 1 TiB (more than any
// archive holds); -1 for anything else.
int64_t size_of(const char* text) {
  constexpr int64_t largest = int64_t{1} << 40;
  int64_t value = 0;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    if (value > largest) return -1;
  }
  if (at == text) return -1;
  const char* const units = "KMG";
  if (*at != '\0') {
    const char* const unit = std::strchr(units, *at);
    if (unit == nullptr || at[1] != '\0') return -1;
    const int shift = 10 * static_cast<int>(unit - units + 1);
    if (value > (largest >> shift)) return -1;
    value <<= shift;
  }
  return value > 0 ? value : -1;
}

// A string that grows: the path of what is being looked at, and its member name.
struct text {
  char* bytes = nullptr;
  size_t length = 0;
  size_t room = 0;
};

bool text_set_length(text* t, size_t length) {
  if (length + 1 > t->room) {
    size_t room = t->room < 256 ? 256 : t->room;
    while (room < length + 1) room *= 2;
    char* const grown = static_cast<char*>(std::realloc(t->bytes, room));
    if (grown == nullptr) return false;
    t->bytes = grown;
    t->room = room;
  }
  t->length = length;
  t->bytes[length] = '\0';
  return true;
}

// Appends `part` after a '/' (none when the text is empty).
bool text_append(text* t, const char* part, size_t length) {
  const size_t at = t->length;
  const size_t slash = at > 0 && t->bytes[at - 1] != '/' ? 1 : 0;
  if (!text_set_length(t, at + slash + length)) return false;
  if (slash) t->bytes[at] = '/';
  std::memcpy(t->bytes + at + slash, part, length);
  return true;
}

struct packing {
  const command_line* line;
  run_output* run;
  qar_writer* writer;
  text path;  // what is opened: -C's folder, then the member's name
  text name;
  size_t base_length;  // the length of -C's part of `path`
  bool flat;
  bool verbose;
  bool told_leading_slash;
  bool archive_known;  // the archive that is being replaced, which is never packed into itself
  file_facts archive;
  bool failed;  // a failure that ends the run without an archive
  bool incomplete;  // something named or found could not be read: the archive holds the rest
  // Threads that look at a folder's entries ahead of the scan (null: the scan looks itself).
  work_pool* lookers;
};

// What is no file is skipped, as tar does, and the run still succeeds.
void skip(packing* job, const char* why) {
  print_line(job->run, job->run->err, "qar: %s: %s, skipped\n", job->path.bytes, why);
}

// What is missing or cannot be read is named, and the run fails once the archive is written.
void cannot_read(packing* job, int error) {
  print_line(job->run, job->run->err, "qar: %s: %s\n", job->path.bytes, std::strerror(error));
  job->incomplete = true;
}

bool excluded(const packing& job) {
  const command_line& line = *job.line;
  const char* const base = std::strrchr(job.name.bytes, '/');
  const char* const last = base != nullptr ? base + 1 : job.name.bytes;
  for (int k = 0; k < line.option_count; ++k) {
    if (line.options[k].form != exclude) continue;
    const char* const pattern = line.options[k].value;
    if (name_matches(pattern, job.name.bytes, job.name.length) ||
        name_matches(pattern, last, std::strlen(last))) {
      return true;
    }
  }
  return false;
}

// Whether the file name (the last component of `path`) is that of an archive a writer had under
// way, "NAME.qar-" and six hex digits, left by a run killed where files cannot be made without
// a name: it is never packed.
bool is_unfinished_archive(const char* path) {
  const size_t length = std::strlen(path);
  const size_t digits = 6;
  const char* const marker = ".qar-";
  const size_t marker_length = std::strlen(marker);
  if (length < marker_length + digits + 1) return false;
  const char* const tail = path + length - digits;
  if (std::strncmp(tail - marker_length, marker, marker_length) != 0) return false;
  for (size_t k = 0; k < digits; ++k) {
    if (std::strchr("0123456789abcdef", tail[k]) == nullptr || tail[k] == '\0') return false;
  }
  return true;
}

// Adds the file at job->path; `listed` is what a listing learnt of it, or null; `read_error`,
// where a thread has already asked whether it may be read, what that found (0: it may).
void add_file(packing* job, const listing_entry* listed, const int* read_error = nullptr) {
  if (is_unfinished_archive(job->path.bytes)) {
    skip(job, "an archive an interrupted writer left unfinished");
    return;
  }
  file_facts facts;
  const bool known = listed != nullptr && listed->has_identity;
  if (known) {
    facts.kind = file_kind::regular;
    facts.size = listed->size;
    facts.volume = listed->volume;
    facts.file_index = listed->file_index;
    facts.link_count = 1;
    facts.mode = listed->mode;
    facts.modified_seconds = listed->modified_seconds;
    facts.modified_nanoseconds = listed->modified_nanoseconds;
  }
  if (job->archive_known && (known || file_facts_of_path(job->path.bytes, true, &facts)) &&
      same_file(facts, job->archive)) {
    skip(job, "the archive itself");
    return;
  }
  // (Found now rather than when the archive is written, which could only fail it whole.)
  if (read_error != nullptr ? *read_error != 0 : !file_is_readable(job->path.bytes)) {
    cannot_read(job, read_error != nullptr ? *read_error : errno);
    return;
  }
  qar_writer_problem problem;
  const qar_result result =
      known ? writer_add_known_file(job->writer, job->name.bytes, job->name.length, job->path.bytes,
                                    facts, &problem)
            : qar_writer_add_path(job->writer, job->name.bytes, job->name.length, job->path.bytes,
                                  &problem);
  if (result == QAR_OK) {
    if (job->verbose) print_line(job->run, job->run->err, "%s\n", job->name.bytes);
    return;
  }
  if (result == QAR_ERROR_SELF) return;  // the archive's own temporary file
  if (result == QAR_ERROR_SYSTEM) {
    cannot_read(job, errno);
    return;
  }
  if (result == QAR_ERROR_NOT_A_FILE) {
    skip(job, result_text(result));
    return;
  }
  const char* met = nullptr;
  size_t met_length = 0;
  if (result == QAR_ERROR_FOLDER_CLASH &&
      qar_writer_member_name(job->writer, problem.member, &met, &met_length) == QAR_OK) {
    const name_view shown = held_name(met, static_cast<int32_t>(met_length));
    print_line(job->run, job->run->err, "qar: %s: %s ('%N')\n", job->path.bytes,
               result_text(result), &shown);
    job->failed = true;
    return;
  }
  print_line(job->run, job->run->err, "qar: %s: %s\n", job->path.bytes, result_text(result));
  job->failed = true;
}

void add_path(packing* job, bool named);

// Takes the entry `name` (`length` bytes) of the folder being packed: a member is added, anything
// else looked at by its path. False when the scan must stop.
bool take_entry(packing* job, const char* name, const listing_entry& entry, const int* read_error) {
  const size_t path_length = job->path.length;
  const size_t name_length = job->name.length;
  const size_t length = std::strlen(name);
  if (!text_append(&job->path, name, length) || !text_append(&job->name, name, length)) {
    job->failed = true;
    print_line(job->run, job->run->err, "qar: %s\n", std::strerror(ENOMEM));
    return false;
  }
  if (entry.is_member) {
    if (!excluded(*job)) add_file(job, &entry, read_error);
  } else {
    add_path(job, false);
  }
  text_set_length(&job->path, path_length);
  text_set_length(&job->name, name_length);
  return !job->failed;
}

bool is_dot_entry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Every entry of the folder at job->path, named under job->name, looked at one after another.
void add_folder_alone(packing* job, directory_listing* listing) {
  listing_entry entry;
  int error = 0;
  for (;;) {
    const listing_step step = listing_next(listing, &entry, &error);
    if (step == listing_step::end) break;
    if (step == listing_step::failed) {
      cannot_read(job, error);
      break;
    }
    if (!is_dot_entry(entry.name) && !take_entry(job, entry.name, entry, nullptr)) break;
  }
}

// An entry of a folder looked at by the threads.
struct looked_entry {
  size_t name_at;  // in the folder's names
  bool needs_look;
  listing_entry facts;
  listing_step step;  // of the look: `failed` stops the listing here, as listing_next would
  int error;
  int read_error;  // for a member: 0 when it may be read
};

// Entries handed to one thread: a few, so that a folder of a hundred keeps every thread busy;
// and how many such batches may be out at once.
constexpr size_t look_batch = 16;
constexpr int look_batches_out = 64;

struct look_batch_of {
  const directory_listing* listing;
  looked_entry* entries;
  const char* names;
};

struct look_item {
  look_batch_of* folder;
  size_t begin;
  size_t end;
};

void look_at_entries(void* /*context*/, void* item, int /*worker*/) {
  const look_item& batch = *static_cast<const look_item*>(item);
  const look_batch_of& folder = *batch.folder;
  for (size_t k = batch.begin; k < batch.end; ++k) {
    looked_entry& e = folder.entries[k];
    const char* const name = folder.names + e.name_at;
    if (e.needs_look) e.step = listing_look(folder.listing, name, &e.facts, &e.error);
    if (e.step == listing_step::entry && e.facts.is_member &&
        !listing_entry_readable(folder.listing, name, &e.read_error)) {
      if (e.read_error == 0) e.read_error = EACCES;
    }
  }
}

// Grows a block of `size`-byte items to hold `count`; false when no memory is left.
bool room_for(void** block, size_t* room, size_t count, size_t size) {
  if (count <= *room) return true;
  size_t grown = *room < 64 ? 64 : *room;
  while (grown < count) grown *= 2;
  void* const bigger = std::realloc(*block, grown * size);
  if (bigger == nullptr) return false;
  *block = bigger;
  *room = grown;
  return true;
}

// Every entry of the folder, listed first; then the threads look at them (their kinds, sizes,
// identities and whether they may be read) side by side, and the scan takes them in the order
// listed, as add_folder_alone would.
void add_folder_ahead(packing* job, directory_listing* listing) {
  looked_entry* entries = nullptr;
  char* names = nullptr;
  size_t entry_room = 0;
  size_t name_room = 0;
  size_t count = 0;
  size_t names_used = 0;
  int list_error = 0;
  bool list_failed = false;
  bool whole = true;
  for (;;) {
    listing_entry entry;
    bool needs_look = false;
    const listing_step step = listing_next_unlooked(listing, &entry, &needs_look, &list_error);
    if (step == listing_step::end) break;
    if (step == listing_step::failed) {
      list_failed = true;
      break;
    }
    if (is_dot_entry(entry.name)) continue;
    const size_t length = std::strlen(entry.name) + 1;
    if (!room_for(reinterpret_cast<void**>(&entries), &entry_room, count + 1, sizeof(looked_entry)) ||
        !room_for(reinterpret_cast<void**>(&names), &name_room, names_used + length, 1)) {
      whole = false;
      break;
    }
    std::memcpy(names + names_used, entry.name, length);
    entries[count++] = looked_entry{names_used, needs_look, entry, listing_step::entry, 0, 0};
    names_used += length;
  }
  const size_t batches = (count + look_batch - 1) / look_batch;
  look_item* const items =
      whole ? static_cast<look_item*>(std::malloc((batches + 1) * sizeof(look_item))) : nullptr;
  if (items == nullptr) {
    std::free(entries);
    std::free(names);
    job->failed = true;
    print_line(job->run, job->run->err, "qar: %s\n", std::strerror(ENOMEM));
    return;
  }
  look_batch_of folder{listing, entries, names};
  // Every look is back before any entry is taken: a subfolder's own looks go through the same
  // threads, in the order they are handed over.
  for (size_t b = 0; b < batches; ++b) {
    items[b] = look_item{&folder, b * look_batch,
                         b * look_batch + look_batch < count ? b * look_batch + look_batch : count};
    if (work_pool_out(job->lookers) == look_batches_out) work_pool_take(job->lookers);
    work_pool_hand(job->lookers, &items[b]);
  }
  while (work_pool_take(job->lookers) != nullptr) {
  }
  for (size_t k = 0; k < count; ++k) {
    looked_entry& e = entries[k];
    if (e.step == listing_step::failed) {
      cannot_read(job, e.error);
      list_failed = false;  // (the listing stopped here)
      break;
    }
    if (!take_entry(job, names + e.name_at, e.facts, e.facts.is_member ? &e.read_error : nullptr)) {
      list_failed = false;
      break;
    }
  }
  if (list_failed) cannot_read(job, list_error);
  std::free(items);
  std::free(entries);
  std::free(names);
}

// Every entry of the folder at job->path, named under job->name.
void add_folder(packing* job) {
  char scratch[264];
  int error = 0;
  directory_listing* const listing = listing_open(job->path.bytes, scratch, &error);
  if (listing == nullptr) {
    cannot_read(job, error);
    return;
  }
  if (job->lookers != nullptr) {
    add_folder_ahead(job, listing);
  } else {
    add_folder_alone(job, listing);
  }
  listing_close(listing);
}

// What stands at job->path: a file is added, a folder walked, anything else skipped with the
// reason. `named` for what the command line named, which --flat still walks into.
void add_path(packing* job, bool named) {
  if (excluded(*job)) return;
  file_facts facts;
  if (!file_facts_of_path(job->path.bytes, false, &facts)) {
    cannot_read(job, errno);
    return;
  }
  if (facts.kind == file_kind::symbolic_link) {
    file_facts target;
    if (!file_facts_of_path(job->path.bytes, true, &target)) {
      skip(job, errno == ENOENT ? "a link that leads nowhere" : std::strerror(errno));
      return;
    }
    if (target.kind == file_kind::directory) {
      skip(job, "a link to a folder");
      return;
    }
    facts = target;
  }
  if (facts.kind == file_kind::regular) {
    add_file(job, nullptr);
  } else if (facts.kind == file_kind::directory) {
    if (!named && job->flat) return;
    // (Recorded in the trailer, so that it comes back with its mode and time, even empty.)
    qar_writer_add_folder(job->writer, job->name.bytes, job->name.length, facts.mode,
                          facts.modified_seconds, facts.modified_nanoseconds);
    add_folder(job);
  } else {
    skip(job, "not a file or a folder");
  }
}

// A path as named on the command line or in a list: the member names are the path as written,
// without "./", a '/' at either end or doubled; "." names the folder's entries by their own
// names. A path that climbs ("..") cannot give member names.
void add_named(packing* job, const char* named) {
  const char* at = named;
  if (*at == '/') {
    while (*at == '/') ++at;
    if (!job->told_leading_slash) {
      print_line(job->run, job->run->err, "qar: removing leading '/' from member names\n");
      job->told_leading_slash = true;
    }
  }
  // An absolute path is opened as it is, whatever -C says.
  if (!text_set_length(&job->path, named[0] == '/' ? 1 : job->base_length) ||
      !text_set_length(&job->name, 0)) {
    job->failed = true;
    return;
  }
  if (named[0] == '/') job->path.bytes[0] = '/';
  while (*at != '\0' && !job->failed) {
    const char* const slash = std::strchr(at, '/');
    const size_t length = slash != nullptr ? static_cast<size_t>(slash - at) : std::strlen(at);
    if (length == 2 && at[0] == '.' && at[1] == '.') {
      print_line(job->run, job->run->err,
                 "qar: %s: a path that climbs with '..' gives no member names (use -C)\n", named);
      job->failed = true;
      return;
    }
    if (length > 0 && !(length == 1 && at[0] == '.')) {
      if (!text_append(&job->path, at, length) || !text_append(&job->name, at, length)) {
        job->failed = true;
      }
    }
    at += length;
    while (*at == '/') ++at;
  }
  if (job->failed) return;
  if (job->name.length == 0) {
    // "." or "-C DIR" itself: the folder's entries, named by their own names.
    if (job->path.length == 0 && !text_append(&job->path, ".", 1)) return;
    add_folder(job);
    return;
  }
  add_path(job, true);
}

// The paths listed one a line in `list` ("-": standard input).
bool add_listed(packing* job, const char* list) {
  FILE* const file = std::strcmp(list, "-") == 0 ? stdin : std::fopen(list, "r");
  if (file == nullptr) {
    print_line(job->run, job->run->err, "qar: %s: %s\n", list, std::strerror(errno));
    return false;
  }
  text line;
  int c = 0;
  while (!job->failed && c != EOF) {
    text_set_length(&line, 0);
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      if (!text_set_length(&line, line.length + 1)) {
        job->failed = true;
        break;
      }
      line.bytes[line.length - 1] = static_cast<char>(c);
    }
    if (line.length > 0 && line.bytes[line.length - 1] == '\r')
      text_set_length(&line, line.length - 1);
    if (line.length > 0) add_named(job, line.bytes);
  }
  const bool read_failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  std::free(line.bytes);
  if (read_failed) print_line(job->run, job->run->err, "qar: %s: %s\n", list, std::strerror(errno));
  return !read_failed;
}

qar_result create_writer(const char* target, int64_t part_size, packing* job, run_output* run) {
  if (is_url(target) && part_size > 0) {
    return qar_writer_create_url_parts(target, nullptr, part_size, &job->writer);
  }
  if (is_url(target)) return qar_writer_create_url(target, nullptr, &job->writer);
  if (part_size > 0) return qar_writer_create_parts(target, part_size, &job->writer);
  if (std::strcmp(target, "-") != 0) {
    job->archive_known =
        file_facts_of_path(target, true, &job->archive) && job->archive.kind == file_kind::regular;
    return qar_writer_create_path(target, &job->writer);
  }
  if (descriptor_is_terminal(fileno(run->out))) {
    print_line(run, run->err, "qar: pack: an archive is not written to a terminal\n");
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  std::fflush(run->out);
  stream_binary(run->out);
  return qar_writer_create_descriptor(fileno(run->out), &job->writer);
}

int run_pack(const command_line& line, run_output* run) {
  const char* const target = command_line_value(line, output);
  if (target == nullptr) {
    return usage_mistake(pack_subcommand, "pack needs -o ARCHIVE (or -o - for standard output)",
                         run);
  }
  if (line.operand_count == 0 && !command_line_has(line, files_from)) {
    return usage_mistake(pack_subcommand, "pack takes the files and folders to pack", run);
  }
  const char* const split_text = command_line_value(line, split);
  const int64_t part_size = split_text != nullptr ? size_of(split_text) : 0;
  if (part_size < 0) {
    return usage_mistake(pack_subcommand, "pack: --split takes a size such as 100M or 2G", run);
  }
  if (part_size > 0 && std::strcmp(target, "-") == 0) {
    return usage_mistake(pack_subcommand, "pack: --split writes files, not standard output", run);
  }
  if (is_url(target) && std::strncmp(target, "s3://", 5) != 0) {
    return usage_mistake(pack_subcommand,
                         "pack: an archive goes to a file, standard output or an s3:// object",
                         run);
  }
  if (std::strncmp(target, "s3://", 5) == 0 &&
      (target[std::strlen(target) - 1] == '/' || std::strchr(target, '*') != nullptr)) {
    return usage_mistake(pack_subcommand,
                         "pack: -o s3://BUCKET/KEY names one object (such as train/data.qar)",
                         run);
  }
  int threads = 1;
  int mistake = 0;
  if (!jobs_of(line, jobs, pack_subcommand, &threads, run, &mistake)) return mistake;
  packing job{&line,
              run,
              nullptr,
              {},
              {},
              0,
              command_line_has(line, flat),
              command_line_has(line, verbose),
              false,
              false,
              {},
              false,
              false,
              nullptr};
  file_size_limit_fails_writes();
  const char* const base = command_line_value(line, folder);
  if (base != nullptr && !text_append(&job.path, base, std::strlen(base))) job.failed = true;
  job.base_length = job.path.length;
  const qar_result created = create_writer(target, part_size, &job, run);
  if (created != QAR_OK) {
    if (created != QAR_ERROR_INVALID_ARGUMENT) {
      print_line(run, run->err, "qar: %s: %s\n", target, result_text(created));
    }
    std::free(job.path.bytes);
    return qar_failed;
  }
  qar_writer_set_threads(job.writer, threads);
  qar_writer_set_trailer(job.writer, command_line_has(line, no_trailer) ? 0 : 1);
  if (threads > 1) job.lookers = work_pool_start(threads, look_batches_out, look_at_entries, nullptr);
  for (int k = 0; k < line.operand_count && !job.failed; ++k) add_named(&job, line.operands[k]);
  for (int k = 0; k < line.option_count && !job.failed; ++k) {
    if (line.options[k].form == files_from && !add_listed(&job, line.options[k].value)) {
      job.failed = true;
    }
  }
  int code = qar_failed;
  if (!job.failed) {
    qar_writer_problem problem;
    const qar_result finished = qar_writer_finish(job.writer, &problem);
    const char* name = nullptr;
    size_t length = 0;
    if (finished == QAR_OK) {
      code = job.incomplete ? qar_failed : qar_ok;
    } else if (finished == QAR_ERROR_SOURCE || finished == QAR_ERROR_NOT_SUPPORTED) {
      char why[1024];
      qar_writer_failure(job.writer, why, sizeof why);
      print_line(run, run->err, "qar: %s: %s\n", target,
                 why[0] != '\0' ? why : result_text(finished));
    } else if (finished == QAR_ERROR_TOO_LARGE && part_size == 0) {
      print_line(run, run->err, "qar: %s: %s (--split SIZE writes it in parts)\n", target,
                 result_text(finished));
    } else if (qar_writer_member_name(job.writer, problem.member, &name, &length) == QAR_OK) {
      const name_view shown = held_name(name, static_cast<int32_t>(length));
      const char* const why =
          finished == QAR_ERROR_TOO_LARGE ? "larger than a part can hold" : result_text(finished);
      print_line(run, run->err, "qar: %N: %s\n", &shown, why);
    } else {
      print_line(run, run->err, "qar: %s: %s\n", target, result_text(finished));
    }
  }
  work_pool_stop(job.lookers);
  qar_writer_close(job.writer);
  std::free(job.path.bytes);
  std::free(job.name.bytes);
  return code;
}

}  // namespace

const subcommand pack_subcommand{
    "pack",
    "usage: qar pack -o ARCHIVE|- [-C DIR] [-v] [--flat] [-T LIST|-] [--exclude PATTERN]\n"
    "                [--split SIZE] [-j N] [--no-trailer] PATH...\n",
    pack_options, 9, run_pack,
    "Packs files and folders, recursively, sorted by name; names of one file share\n"
    "its bytes. The archive appears only once it is whole, with a trailer that holds\n"
    "each member's checksum, mode and time and the folders (readers of the plain\n"
    "format never look there).\n"
    "  -o, --output ARCHIVE   where the archive goes (\"-\": standard output)\n"
    "  -C, --directory DIR    names are paths from DIR (\".\" packs what it holds)\n"
    "  -v, --verbose          each member's name on standard error as it is added\n"
    "  --flat                 only the files lying directly in the folders named\n"
    "  -T, --files-from LIST  paths listed one a line in LIST (\"-\": standard input)\n"
    "  --exclude PATTERN      leave out names or last components that match (*, ?)\n"
    "  --split SIZE           parts NAME.part0001.qar, ... of at most SIZE (K, M, G)\n"
    "  -j, --jobs N           N threads read the files (default: one a processor)\n"
    "  --no-trailer           no checksums, modes, times or folders after the data:\n"
    "                         the plain format's bytes, as qarpack writes them\n"
    "What is no file is skipped with a line; what is missing or unreadable is named,\n"
    "and the archive of the rest is written with exit status 1.\n"};
