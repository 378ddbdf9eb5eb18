// The open archive behind the library's handle: its descriptor and its whole index, held in one
// block of fixed-size records followed by the names' bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/name_order.h"
#include "lib/qar.h"

// One entry of the index. The names lie together after the records; a record says where its
// name starts among them. 24 bytes, whatever the name.
struct entry_record {
  uint64_t name_start;
  int32_t name_length;
  int32_t offset;
  int32_t length;
  // True when the data runs past the end of the file as it was opened.
  uint32_t cut;
};

struct qar_archive {
  int descriptor;  // -1 for an archive read through `reader`
  qar_reader reader;  // all null for an archive read from its descriptor
  bool owns_descriptor;
  int64_t file_size;
  int64_t data_start;  // the end of the index
  uint32_t count;
  bool sorted;
  // Opened for a few names only (qar_open_url_members): the index holds those of them that are
  // in the archive, not every entry.
  bool partial;
  uint32_t cut_count;
  entry_record* records;  // count records, then the names: one allocation
  const char* names;
  size_t block_size;  // what the block was allocated with, to give it back
  // For an index out of order only: the entries sorted by name, equal names in index order, so
  // that a look-up is a search by halves whatever the order. Null for a sorted index.
  uint32_t* by_name;
  // The trailer, read when first needed, and whether reads of whole members are checked.
  struct archive_checks* checks;
};

inline const char* name_of(const qar_archive& archive, const entry_record& record) {
  return archive.names + record.name_start;
}

inline int compare_entry_names(const qar_archive& archive, uint32_t a, uint32_t b) {
  const entry_record& x = archive.records[a];
  const entry_record& y = archive.records[b];
  return compare_names(name_of(archive, x), static_cast<size_t>(x.name_length), name_of(archive, y),
                       static_cast<size_t>(y.name_length));
}

// qar_read_pieces one piece of 1 MiB at a time: for an archive read from a file, a member that
// is small or cut short, or an archive whose parts are read on one connection.
qar_result read_pieces_in_turn(const qar_archive* archive, uint32_t index, uint64_t position,
                               qar_piece_handler handler, void* context);

// qar_read_members one member after another, in the order of their bytes: for an archive read
// from a file (or a reader). `order` has room for `count` places.
qar_result read_members_in_turn(const qar_archive* archive, const uint32_t* indexes, size_t count,
                                void* const* buffers, size_t* failed);

// The places 0..count-1 of `indexes` sorted by the offsets of their members (then by place), into
// `order`; false when an index is past the count.
bool members_by_offset(const qar_archive* archive, const uint32_t* indexes, size_t count,
                       size_t* order);

// The reads as they come from the archive, before any check of their bytes: qar_read,
// qar_read_pieces and qar_read_members check what these give.
qar_result read_unchecked(const qar_archive* archive, uint32_t index, uint64_t position,
                          void* buffer, size_t size, size_t* read);
qar_result read_pieces_unchecked(const qar_archive* archive, uint32_t index, uint64_t position,
                                 qar_piece_handler handler, void* context);
qar_result read_members_unchecked(const qar_archive* archive, const uint32_t* indexes,
                                  size_t count, void* const* buffers, size_t* failed);
