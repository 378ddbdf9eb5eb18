// Moving a member's bytes out of an open archive, a piece at a time through the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

// The piece each read moves at most.
constexpr size_t member_piece_size = 1 << 20;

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
