// Small files read ahead of the one thread that writes an archive, by worker threads, and
// handed to it in the order it writes them: the opens, reads and closes of many files overlap,
// while the archive's bytes are written exactly as one thread writes them.
#pragma once

#include <cstdint>

#include "lib/qar.h"

// The largest file read ahead: `size` + 1 bytes of a batch (one byte more than the size tells a
// file that grew).
constexpr int64_t largest_read_ahead = 64 * 1024;

// The next item to read, in the writer's order, and the bytes it holds; false after the last.
using read_ahead_next = bool (*)(void* context, uint64_t* item, int64_t* size);
// Reads `item` into `into` (room for its size and one byte more), on a worker thread; QAR_OK, or
// the failure with errno set.
using read_ahead_read = qar_result (*)(void* context, uint64_t item, char* into);

struct read_ahead;

// Null when no thread or memory was had: the caller reads the files itself.
read_ahead* read_ahead_start(int threads, read_ahead_read read, void* context);

// Starts a run over the items `next` gives (called on the caller's thread only).
void read_ahead_begin(read_ahead* ahead, read_ahead_next next, void* context);

// The next item's bytes, in order, held until the next take or read_ahead_end; or its failure,
// with errno set as the read left it.
qar_result read_ahead_take(read_ahead* ahead, const char** bytes);

// Ends the run: what was read ahead and not taken is dropped.
void read_ahead_end(read_ahead* ahead);

// Ends the threads and releases everything. Null is accepted.
void read_ahead_stop(read_ahead* ahead);
