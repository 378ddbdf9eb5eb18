// The trailer of an open archive, read once when first needed, and the checks of whole reads
// against it. Not part of the library's face.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/archive_trailer.h"
#include "lib/qar.h"

struct archive_checks {
  // 0 before the trailer is read, 1 while a thread reads it (the others wait), 2 once read.
  std::atomic<int> state{0};
  std::atomic<bool> on{true};
  qar_trailer_kind kind = QAR_TRAILER_NONE;
  bool index_matches = true;
  int64_t position = 0;
  int64_t size = 0;
  char reason[96] = "";
  unsigned char* bytes = nullptr;  // the whole trailer, end record included
  trailer_view view{};
  size_t* folder_starts = nullptr;  // where each folder's record starts among view.folders
};

archive_checks* new_archive_checks();
void release_archive_checks(archive_checks* checks);

// Sets the checks of an archive opened with part of its index: the entries' `count` records
// (`entries`, taken over) in the order of the handle's index, from a trailer of `size` bytes at
// `position`, as if read and sound.
void preload_checks(archive_checks* checks, unsigned char* entries, uint32_t count,
                    int64_t position, int64_t size);

// The trailer, read when it was not; null with *result set when the read failed.
const archive_checks* loaded_checks(const qar_archive* archive, qar_result* result);

// Whether reads of whole members are to be checked (checks on; the trailer may still be none),
// and whether the trailer was read.
bool checks_wanted(const qar_archive* archive);
bool checks_loaded(const qar_archive* archive);

// Where the members' data ends: the end of the last member's bytes, or of the index when no
// member has bytes. A trailer can only lie after it.
int64_t members_data_end(const qar_archive* archive);

// A piece handler that extends the CRC-32C at `context` (a uint32_t) over each piece.
qar_result extend_crc(void* context, const void* bytes, size_t size);

// For an archive read through a reader (a server) whose trailer is not read yet, with checks
// on: starts reading it on a thread of its own, for the caller to join with end_trailer_beside
// after its own read; null (nothing started) otherwise.
void* start_trailer_beside(const qar_archive* archive);
void end_trailer_beside(void* started);

// Opens through `reader` (a server's) only the entries named, found by the trailer's map in
// `tail` (the file's last `tail_length` bytes, already read): the stretches of index that hold
// them and their checksums are read, side by side, not the whole index. *declined (nothing
// opened) when the tail holds no end record and map, the index is small, or the map and the
// index do not agree: the caller opens the archive whole.
qar_result open_reader_by_map(const qar_reader* reader, const void* tail, size_t tail_length,
                              const qar_name* names, size_t name_count, qar_archive** archive,
                              bool* declined);
