// Moving a member's bytes out of an open archive, a piece at a time through the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

// The piece each read moves at most.
constexpr size_t member_piece_size = 1 << 20;

// A large member of an archive on a server is read in pieces of as many parts of 8 MiB as the
// archive reads side by side (the library splits each such read across its connections), so
// that the link, not a round trip at a time, sets the pace: memory is connections x 8 MiB.
constexpr size_t remote_part_size = size_t{8} << 20;
constexpr int default_remote_connections = 8;

// Whether `archive` was opened from a URL.
inline bool is_remote_archive(const qar_archive* archive) {
  char validator[8];
  return qar_url_validator(archive, validator, sizeof validator) != QAR_ERROR_INVALID_ARGUMENT;
}

// The piece a member of `length` bytes of `archive` is best read in, `connections` being what
// the command was told (0 for the default): member_piece_size but for a large remote member.
inline size_t piece_size_for(const qar_archive* archive, int64_t length, int connections) {
  const size_t parts = connections > 0 ? static_cast<size_t>(connections) : default_remote_connections;
  if (parts < 2 || length < static_cast<int64_t>(2 * remote_part_size) || !is_remote_archive(archive)) {
    return member_piece_size;
  }
  return parts * remote_part_size;
}

// Reads member `index` piece by piece through `buffer` (`size` bytes) and hands each piece to
// `put`, which returns false to stop. QAR_OK when every byte was read and taken; the library's
// result when a read failed; QAR_OK with *stopped set when `put` stopped.
template <typename Put>
qar_result for_each_piece(const qar_archive* archive, uint32_t index, char* buffer, size_t size,
                          Put put, bool* stopped) {
  *stopped = false;
  uint64_t position = 0;
  for (;;) {
    size_t got = 0;
    const qar_result result = qar_read(archive, index, position, buffer, size, &got);
    if (got > 0 && !put(buffer, got)) {
      *stopped = true;
      return QAR_OK;
    }
    if (result != QAR_OK || got < size) return result;
    position += got;
  }
}
