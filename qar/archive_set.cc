#include "qar/archive_set.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/name_order.h"
#include "common/split_names.h"
#include "common/work_pool.h"
#include "platform/files.h"
#include "qar/bucket_listing.h"
#include "qar/split_gaps.h"

namespace {

constexpr const char* first_part_ending = ".part0001.qar";

bool add_path(archive_set* set, size_t* room, char* path) {
  if (set->count == *room) {
    const size_t grown_room = *room < 8 ? 8 : *room * 2;
    char** const grown = static_cast<char**>(std::realloc(set->paths, grown_room * sizeof(char*)));
    if (grown == nullptr) return false;
    set->paths = grown;
    *room = grown_room;
  }
  set->paths[set->count++] = path;
  return true;
}

char* copy_of(const char* text) {
  const size_t length = std::strlen(text);
  char* const copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Every path to open: the ones given, and after a split's first part the parts that follow it.
bool gather_paths(const char* const paths[], int count, archive_set* set) {
  size_t room = 0;
  for (int k = 0; k < count; ++k) {
    char* const given = copy_of(paths[k]);
    if (given == nullptr || !add_path(set, &room, given)) {
      std::free(given);
      return false;
    }
    size_t stem = 0;
    if (!is_split_first_part(paths[k], &stem)) continue;
    for (uint32_t part = 2;; ++part) {
      char* const next = new_split_part_name(paths[k], stem, part);
      file_facts facts;
      if (next == nullptr) return false;
      if (!file_facts_of_path(next, true, &facts)) {
        std::free(next);
        break;
      }
      if (!add_path(set, &room, next)) {
        std::free(next);
        return false;
      }
    }
  }
  return true;
}

// Part `part` of the split on a web server whose first part is the URL `first`, its query
// kept; null when no memory is left.
char* url_part(const char* first, uint32_t part) {
  const size_t end = url_path_end(first);
  const size_t stem = end - std::strlen(first_part_ending);
  const size_t room = std::strlen(first) + 32;
  char* const url = static_cast<char*>(std::malloc(room));
  if (url != nullptr) {
    std::snprintf(url, room, "%.*s.part%04u.qar%s", static_cast<int>(stem), first, part,
                  first + end);
  }
  return url;
}

bool is_first_part_url(const char* path) {
  const size_t end = url_path_end(path);
  const size_t ending = std::strlen(first_part_ending);
  return is_url(path) && end > ending &&
         std::strncmp(path + end - ending, first_part_ending, ending) == 0;
}

// Puts an open archive and its path into the set at place `at`, after growing the arrays.
bool insert_archive(archive_set* set, uint32_t at, char* path, const opened_archive& opened) {
  char** const paths =
      static_cast<char**>(std::realloc(set->paths, (set->count + 1) * sizeof(char*)));
  if (paths == nullptr) return false;
  set->paths = paths;
  opened_archive* const archives = static_cast<opened_archive*>(
      std::realloc(set->archives, (set->count + 2) * sizeof(opened_archive)));
  if (archives == nullptr) return false;
  set->archives = archives;
  std::memmove(paths + at + 1, paths + at, (set->count - at) * sizeof(char*));
  std::memmove(archives + at + 1, archives + at, (set->count - at) * sizeof(opened_archive));
  paths[at] = path;
  archives[at] = opened;
  ++set->count;
  return true;
}

// Opens the parts after a split's first part on a web server, up to the first part the server
// does not have (404), and puts them after it in the set: each costs one request, the one after
// the last too. False, having said why, when a part fails otherwise.
bool open_later_parts(archive_set* set, uint32_t first, const url_settings* urls,
                      run_output* run) {
  for (uint32_t part = 2;; ++part) {
    char* const url = url_part(set->paths[first], part);
    if (url == nullptr) {
      print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
      return false;
    }
    opened_archive opened{nullptr, -1};
    char message[1024];
    const qar_result result =
        qar_open_url_flags(url, urls != nullptr ? &urls->options : nullptr,
                           urls != nullptr ? urls->flags : 0, &opened.archive, nullptr, message,
                           sizeof message);
    if (result != QAR_OK) {
      // (An object store says so in its words: NoSuchKey.)
      const bool past_the_last =
          std::strncmp(message, "HTTP 404", 8) == 0 || std::strncmp(message, "NoSuchKey:", 10) == 0;
      if (!past_the_last) {
        char* const shown = shown_path(url);
        print_line(run, run->err, "qar: %s: %s\n", shown != nullptr ? shown : "URL",
                   message[0] != '\0' ? message : result_text(result));
        std::free(shown);
      }
      std::free(url);
      return past_the_last;
    }
    apply_connections(opened.archive, urls);
    if (!insert_archive(set, first + part - 1, url, opened)) {
      qar_close(opened.archive);
      std::free(url);
      print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
      return false;
    }
  }
}

// The name at place `rank` of an archive's name order.
qar_entry name_at(const qar_archive* archive, uint32_t rank) {
  uint32_t index = 0;
  qar_name_order(archive, rank, &index);
  qar_entry entry;
  qar_get_entry(archive, index, &entry);
  return entry;
}

bool ranges_apart(const archive_set& set) {
  bool have_last = false;
  qar_entry last{};
  for (uint32_t a = 0; a < set.count; ++a) {
    const qar_archive* const archive = set.archives[a].archive;
    const uint32_t count = qar_count(archive);
    if (count == 0) continue;
    const qar_entry low = name_at(archive, 0);
    if (have_last && compare_names(last.name, last.name_length, low.name, low.name_length) >= 0) {
      return false;
    }
    last = name_at(archive, count - 1);
    have_last = true;
  }
  return true;
}

// Archives in files, opened side by side on threads when there are many (the parts of a long
// split): each open waits on the kernel, not on the others. What failed is said afterwards, in
// the order of the set, by the caller.
struct early_open {
  char* path;
  opened_archive opened;
  file_open_outcome outcome;
  bool later_part;  // a part after a split's first, there only if it exists
};

// Archives opened by one thread in a row: a few, so that handing them over costs little.
constexpr int opened_together = 16;

struct open_item {
  early_open* first;
  int count;
};

void open_early(void* /*context*/, void* item, int /*worker*/) {
  const open_item& together = *static_cast<const open_item*>(item);
  for (int k = 0; k < together.count; ++k) {
    early_open& e = together.first[k];
    open_file_for_command(e.path, &e.opened, &e.outcome);
  }
}

// Whether a later part that could not be opened is missing, which ends its split, as a look
// at its path finds before the open: what stands there but cannot be opened is a part that
// fails.
bool is_missing(const early_open& e) {
  file_facts facts;
  return e.opened.archive == nullptr && e.opened.descriptor < 0 &&
         e.outcome.result == QAR_ERROR_SYSTEM && !file_facts_of_path(e.path, true, &facts);
}

// Whether the set is opened on threads: two processors or more, and every archive a file, with
// many of them or a split whose parts are found as they are opened.
bool worth_opening_early(const char* const paths[], int count) {
  constexpr int fewest_worth_threads = 8;
  if (processor_count() < 2) return false;
  bool split = false;
  for (int k = 0; k < count; ++k) {
    if (is_url(paths[k]) || std::strcmp(paths[k], "-") == 0) return false;
    size_t stem = 0;
    split = split || is_split_first_part(paths[k], &stem);
  }
  return split || count >= fewest_worth_threads;
}

// What gather_paths and the opens find, the opens made by threads a wave at a time: the paths
// given and, after a split's first part, its later parts, asked for a wave ahead (those past the
// last are closed again). Fills the set's paths and archives and `*found` (the outcomes, in the
// set's order); false when no memory or thread was had (the set then holds what it gathered,
// for archive_set_close).
bool gather_and_open_early(const char* const paths[], int count, archive_set* set,
                           early_open** found) {
  constexpr int wave_size = 8 * opened_together;
  open_item items[wave_size / opened_together];
  work_pool* const pool =
      work_pool_start(processor_count(), wave_size / opened_together, open_early, nullptr);
  early_open* const wave = static_cast<early_open*>(std::calloc(wave_size, sizeof(early_open)));
  size_t room = 0;
  bool whole = pool != nullptr && wave != nullptr;
  int given = 0;
  size_t stem = 0;      // of the split being read, whose next part is `part`
  uint32_t part = 0;    // 0: none
  // A wave as large as the last one was, twice over: a short split asks for few parts past its
  // last.
  int wave_limit = opened_together;
  while (whole && given < count) {
    int filled = 0;
    for (; filled < wave_limit && given < count; ++filled) {
      early_open& e = wave[filled];
      e = early_open{nullptr, {nullptr, -1}, {}, part > 0};
      if (part > 0) {
        e.path = new_split_part_name(paths[given], stem, part++);
      } else {
        e.path = copy_of(paths[given]);
        if (is_split_first_part(paths[given], &stem)) {
          part = 2;
        } else {
          ++given;
        }
      }
      if (e.path == nullptr) {
        whole = false;
        break;
      }
    }
    for (int k = 0; k < filled; k += opened_together) {
      items[k / opened_together] =
          open_item{wave + k, filled - k < opened_together ? filled - k : opened_together};
      work_pool_hand(pool, &items[k / opened_together]);
    }
    while (work_pool_take(pool) != nullptr) {
    }
    wave_limit = wave_limit < wave_size / 2 ? 2 * wave_limit : wave_size;
    // Taken in order; the first missing later part ends its split, and what the wave holds
    // after it (parts of the same split) is dropped.
    bool ended = false;
    for (int k = 0; k < filled; ++k) {
      early_open& e = wave[k];
      if (!ended && whole && e.later_part && is_missing(e)) {
        ended = true;
        part = 0;
        ++given;
      }
      const size_t at = set->count;
      if (ended || !whole || !add_path(set, &room, e.path)) {
        whole = whole && ended;
        close_for_command(&e.opened);
        std::free(e.path);
        continue;
      }
      early_open* const grown =
          static_cast<early_open*>(std::realloc(*found, room * sizeof(early_open)));
      opened_archive* const archives =
          grown != nullptr ? static_cast<opened_archive*>(
                                 std::realloc(set->archives, (room + 1) * sizeof(opened_archive)))
                           : nullptr;
      if (grown != nullptr) *found = grown;
      if (archives != nullptr) set->archives = archives;
      if (archives == nullptr) {
        // (The path is the set's now; the archive is not.)
        close_for_command(&e.opened);
        if (set->archives != nullptr) set->archives[at] = opened_archive{nullptr, -1};
        whole = false;
        continue;
      }
      (*found)[at] = e;
      set->archives[at] = e.opened;
    }
  }
  work_pool_stop(pool);
  std::free(wave);
  return whole;
}

// Archives on web servers or in buckets, several of them (the shards of a prefix): opened side by
// side before the set's loop takes them in order, each open waiting on its own server's round
// trips. An archive that fails here is left for the loop, which opens it again and says why in
// the set's order, as one thread would.
struct url_open {
  const char* path;
  const url_settings* urls;
  opened_archive* slot;
};

void open_url_early(void* /*context*/, void* item, int /*worker*/) {
  const url_open& open = *static_cast<const url_open*>(item);
  char message[1024];
  qar_archive* archive = nullptr;
  if (qar_open_url_flags(open.path, open.urls != nullptr ? &open.urls->options : nullptr,
                         open.urls != nullptr ? open.urls->flags : 0, &archive, nullptr, message,
                         sizeof message) == QAR_OK) {
    apply_connections(archive, open.urls);
    *open.slot = opened_archive{archive, -1};
  }
}

void open_urls_early(archive_set* set, const url_settings* urls) {
  constexpr int most_at_once = 16;
  uint32_t waiting = 0;
  for (uint32_t a = 0; a < set->count; ++a) {
    waiting += is_url(set->paths[a]) && set->archives[a].archive == nullptr ? 1 : 0;
  }
  if (waiting < 2) return;
  url_open* const opens = static_cast<url_open*>(std::calloc(waiting, sizeof(url_open)));
  work_pool* const pool =
      opens != nullptr
          ? work_pool_start(waiting < most_at_once ? static_cast<int>(waiting) : most_at_once,
                            static_cast<int>(waiting), open_url_early, nullptr)
          : nullptr;
  uint32_t handed = 0;
  for (uint32_t a = 0; pool != nullptr && a < set->count; ++a) {
    if (!is_url(set->paths[a]) || set->archives[a].archive != nullptr) continue;
    opens[handed] = url_open{set->paths[a], urls, &set->archives[a]};
    work_pool_hand(pool, &opens[handed++]);
  }
  while (pool != nullptr && work_pool_take(pool) != nullptr) {
  }
  work_pool_stop(pool);
  std::free(opens);
}

// Whether a split of the set ends at a missing part with parts beyond it, said for each.
bool report_split_gaps(const archive_set& set, const url_settings* urls, run_output* run) {
  bool damaged = false;
  for (uint32_t a = 0; a < set.count; ++a) {
    size_t stem = 0;
    if (!is_split_first_part(set.paths[a], &stem)) continue;
    uint64_t parts = 1;
    uint64_t number = 0;
    while (a + parts < set.count &&
           is_split_part_of(set.paths[a + parts], set.paths[a], stem, &number) &&
           number == parts + 1) {
      ++parts;
    }
    damaged = report_missing_part(set.paths[a], parts + 1, urls, run) || damaged;
    a += static_cast<uint32_t>(parts - 1);
  }
  return damaged;
}

// archive_set_open once every listing source is replaced by what it lists.
bool open_listed(const char* const paths[], int count, const url_settings* urls,
                 archive_set* set, run_output* run) {
  *set = archive_set{nullptr, nullptr, 0, false, false};
  early_open* early = nullptr;
  bool gathered = worth_opening_early(paths, count) && gather_and_open_early(paths, count, set, &early);
  if (!gathered && set->count == 0) {
    // (No thread was had: one thread gathers and opens them.)
    std::free(set->archives);
    set->archives = nullptr;
    std::free(early);
    early = nullptr;
    gathered = gather_paths(paths, count, set);
  }
  if (gathered && set->archives == nullptr) {
    set->archives =
        static_cast<opened_archive*>(std::calloc(set->count + 1, sizeof(opened_archive)));
    for (uint32_t a = 0; set->archives != nullptr && a < set->count; ++a) {
      set->archives[a] = opened_archive{nullptr, -1};
    }
  }
  if (!gathered || set->archives == nullptr) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    std::free(early);
    archive_set_close(set);
    return false;
  }
  if (early == nullptr) open_urls_early(set, urls);
  for (uint32_t a = 0; a < set->count; ++a) {
    // (Parts of a split on a web server are open already, from their first part.)
    const bool opened = early != nullptr ? report_file_open(set->paths[a], early[a].outcome, run)
                        : set->archives[a].archive != nullptr ||
                              open_for_command(set->paths[a], urls, &set->archives[a], run);
    if (!opened) {
      std::free(early);
      archive_set_close(set);
      return false;
    }
    // (Parts after a first part on a web server cannot be seen without asking for them.)
    if (is_first_part_url(set->paths[a]) && !open_later_parts(set, a, urls, run)) {
      archive_set_close(set);
      return false;
    }
    if (is_url(set->paths[a])) {
      char* const shown = shown_path(set->paths[a]);
      if (shown != nullptr) {
        std::free(set->paths[a]);
        set->paths[a] = shown;
      }
    }
  }
  std::free(early);
  set->ranges_apart = ranges_apart(*set);
  set->damaged = report_split_gaps(*set, urls, run);
  return true;
}

}  // namespace

bool archive_set_is_split_url(const char* path) { return is_first_part_url(path); }

bool archive_set_open(const char* const paths[], int count, const url_settings* urls,
                      archive_set* set, run_output* run) {
  bool listing = false;
  for (int k = 0; k < count; ++k) listing = listing || is_listing_source(paths[k]);
  if (!listing) return open_listed(paths, count, urls, set, run);
  *set = archive_set{nullptr, nullptr, 0, false, false};
  listed_paths listed;
  if (!list_sources(paths, count, urls, &listed, run)) return false;
  const bool opened = open_listed(listed.paths, listed.count, urls, set, run);
  set->damaged = set->damaged || listed.damaged;
  listed_paths_release(&listed);
  return opened;
}

void archive_set_close(archive_set* set) {
  for (uint32_t a = 0; a < set->count; ++a) {
    if (set->archives != nullptr) close_for_command(&set->archives[a]);
    std::free(set->paths[a]);
  }
  std::free(set->archives);
  std::free(set->paths);
  *set = archive_set{nullptr, nullptr, 0, false, false};
}

bool archive_set_find(const archive_set& set, const char* name, size_t length, uint32_t* archive,
                      uint32_t* entry) {
  for (uint32_t a = 0; a < set.count; ++a) {
    if (qar_find(set.archives[a].archive, name, length, entry) == QAR_OK) {
      *archive = a;
      return true;
    }
  }
  return false;
}

bool archive_set_is_shadowed(const archive_set& set, uint32_t archive, uint32_t entry) {
  if (set.ranges_apart || archive == 0) return false;
  qar_entry named;
  qar_get_entry(set.archives[archive].archive, entry, &named);
  uint32_t found_archive = 0;
  uint32_t found_entry = 0;
  return archive_set_find(set, named.name, named.name_length, &found_archive, &found_entry) &&
         found_archive < archive;
}

bool archive_set_is_member(const archive_set& set, uint32_t archive, uint32_t entry) {
  uint32_t first = 0;
  return qar_first_with_name(set.archives[archive].archive, entry, &first) == QAR_OK &&
         first == entry && !archive_set_is_shadowed(set, archive, entry);
}

bool archive_set_open_for(const command_line& line, int archive_option,
                          const url_settings* urls, archive_set* set, run_output* run) {
  const char** const paths =
      static_cast<const char**>(std::malloc((line.option_count + 1) * sizeof(char*)));
  if (paths == nullptr) {
    print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
    return false;
  }
  int count = 0;
  paths[count++] = line.operands[0];
  for (int k = 0; k < line.option_count; ++k) {
    if (line.options[k].form == archive_option) paths[count++] = line.options[k].value;
  }
  const bool opened = archive_set_open(paths, count, urls, set, run);
  std::free(paths);
  return opened;
}

bool archive_set_is_folder(const archive_set& set, const char* name, size_t length) {
  bool found = false;
  archive_set_for_each_inside(set, name, length, [&](uint32_t, uint32_t) { found = true; });
  return found;
}

bool archive_set_report_missing(const archive_set& set, const char* const names[], int count,
                                bool folders_too, run_output* run) {
  bool all_there = true;
  for (int k = 0; k < count; ++k) {
    uint32_t archive = 0;
    uint32_t entry = 0;
    size_t length = std::strlen(names[k]);
    if (archive_set_find(set, names[k], length, &archive, &entry)) continue;
    while (length > 0 && names[k][length - 1] == '/') --length;
    const bool folder = length > 0 && archive_set_is_folder(set, names[k], length);
    if (folder && folders_too) continue;
    print_line(run, run->err, folder ? "qar: %s: is a folder\n" : "qar: %s: not in the archive\n",
               names[k]);
    all_there = false;
  }
  return all_there;
}

void archive_set_skip_checks(archive_set* set) {
  for (uint32_t a = 0; a < set->count; ++a) qar_set_checks(set->archives[a].archive, 0);
}
