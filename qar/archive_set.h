// Several archives read as one: the parts of a split, or any set. One namespace: of the entries
// with one name, the member is the first in the first archive (in the order given) that holds
// the name; the others are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qar/command.h"

struct archive_set {
  opened_archive* archives;
  char** paths;  // as given, or as found for the parts after a split's first
  uint32_t count;
  // Whether the archives hold ascending ranges of names that do not meet, as the parts of a
  // split do: then no name is in two of them, and nothing need be looked up to know it.
  bool ranges_apart;
  // Whether a split of the set misses a part, or a listing named later parts of a split without
  // their first: said when the set was opened; what is there is read, and the run fails.
  bool damaged;
};

// Opens every archive named; a name of a split's first part ("data.part0001.qar") brings the
// parts after it that exist ("data.part0002.qar", ...). On failure prints why and returns false
// with nothing open.
// URLs among them are opened on their servers with `urls` (null for the defaults); the set's
// paths show them without credentials.
bool archive_set_open(const char* const paths[], int count, const url_settings* urls,
                      archive_set* set, run_output* run);
void archive_set_close(archive_set* set);

// Whether `path` is a URL of a split's first part, whose later parts the set opens with it.
bool archive_set_is_split_url(const char* path);

// Reads of whole members are no longer checked against the archives' checksums (--no-check).
void archive_set_skip_checks(archive_set* set);

// Where the member named `name` is: its archive and entry; false when no archive holds it.
bool archive_set_find(const archive_set& set, const char* name, size_t length, uint32_t* archive,
                      uint32_t* entry);

// Whether an archive before `archive` holds the name of its entry `entry`.
bool archive_set_is_shadowed(const archive_set& set, uint32_t archive, uint32_t entry);

// Whether entry `entry` of archive `archive` is the member of its name in the set: the first of
// its name in its archive, and not shadowed.
bool archive_set_is_member(const archive_set& set, uint32_t archive, uint32_t entry);

// One archive of a set, for the messages that pick its entries (report_entries' context).
struct archive_set_place {
  const archive_set* set;
  uint32_t archive;
};

// For cat and extract: the archive that is the command's first operand, then those of each
// option `archive_option` (-a ARCHIVE), in order.
bool archive_set_open_for(const command_line& line, int archive_option,
                          const url_settings* urls, archive_set* set, run_output* run);

// Whether `name` (`length` bytes, without a '/' at its end) is a folder of the set: a member's
// name starts with it and a '/'.
bool archive_set_is_folder(const archive_set& set, const char* name, size_t length);

// Calls `visit(archive, entry)` for each member of the set inside the folder `name` (`length`
// bytes), archive by archive in index order.
template <typename Visit>
void archive_set_for_each_inside(const archive_set& set, const char* name, size_t length,
                                 Visit visit) {
  for (uint32_t a = 0; a < set.count; ++a) {
    const qar_archive* const archive = set.archives[a].archive;
    for (uint32_t k = 0; k < qar_count(archive); ++k) {
      qar_entry entry;
      qar_get_entry(archive, k, &entry);
      if (entry.name_length > length && entry.name[length] == '/' &&
          std::memcmp(entry.name, name, length) == 0 && archive_set_is_member(set, a, k)) {
        visit(a, k);
      }
    }
  }
}

// Reports each of `names` that no archive of the set holds ("qar: NAME: not in the archive"),
// after the others are done; true when every name was there. A folder's name is there when
// `folders_too`, and otherwise reported as one ("qar: NAME: is a folder").
bool archive_set_report_missing(const archive_set& set, const char* const names[], int count,
                                bool folders_too, run_output* run);
