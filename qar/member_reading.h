// Moving a member's bytes out of an open archive, a piece at a time through the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

// The piece each read moves at most.
constexpr size_t member_piece_size = 1 << 20;

// Whether `archive` was opened from a URL.
inline bool is_remote_archive(const qar_archive* archive) {
  char validator[8];
  return qar_url_validator(archive, validator, sizeof validator) != QAR_ERROR_INVALID_ARGUMENT;
}

// Reads member `index` piece by piece through `buffer` (`size` bytes) and hands each piece to
// `put`, which returns false to stop. QAR_OK when every byte was read and taken and they match
// the checksum the archive records (if any, with checks on); the library's result when a read or
// the check failed (QAR_ERROR_CHECKSUM after every byte was handed over); QAR_OK with *stopped
// set when `put` stopped.
// A member of an archive on a server goes through the library's pieces instead: a large one is
// read in parts side by side, at the link's speed, while `put` takes the parts before.
template <typename Put>
qar_result for_each_piece(const qar_archive* archive, uint32_t index, char* buffer, size_t size,
                          Put put, bool* stopped) {
  *stopped = false;
  qar_entry entry;
  constexpr int64_t parts_worth = int64_t{16} << 20;  // two parts of the library's
  if (qar_get_entry(archive, index, &entry) == QAR_OK && entry.length >= parts_worth &&
      is_remote_archive(archive)) {
    // (The library checks a member it hands over from its start.)
    struct taking {
      Put* put;
      bool* stopped;
    } taker{&put, stopped};
    const qar_piece_handler take = [](void* context, const void* bytes, size_t length) {
      taking* const t = static_cast<taking*>(context);
      if ((*t->put)(static_cast<const char*>(bytes), length)) return QAR_OK;
      *t->stopped = true;
      return QAR_ERROR_INVALID_ARGUMENT;  // (any failure stops the read)
    };
    const qar_result result = qar_read_pieces(archive, index, 0, take, &taker);
    return *stopped ? QAR_OK : result;
  }
  uint64_t position = 0;
  uint32_t crc = 0;
  for (;;) {
    size_t got = 0;
    const qar_result result = qar_read(archive, index, position, buffer, size, &got);
    if (got > 0 && !put(buffer, got)) {
      *stopped = true;
      return QAR_OK;
    }
    // (A member read whole in one piece was checked by the read itself.)
    if (result != QAR_OK || (position == 0 && got < size)) return result;
    crc = qar_crc32c(crc, buffer, got);
    if (got < size) return qar_check_member(archive, index, crc);
    position += got;
  }
}
