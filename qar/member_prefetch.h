// Many small members of archives on web servers, fetched by several threads at once a few ahead
// of the one the caller takes, so that their round trips to the server overlap instead of adding
// up. The caller still takes them one by one, in its own order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

struct member_prefetch;

// The members to take, in order: `archives[k]` and entry `entries[k]`. Only those marked in
// `fetched_ahead` are fetched here (small members of archives on servers); the others the caller
// reads itself. Null when there is nothing to fetch ahead or no thread or memory was had.
member_prefetch* member_prefetch_start(const qar_archive* const* archives, const uint32_t* entries,
                                       const bool* fetched_ahead, uint32_t count);

// Waits for member `k` (taken in order) and gives its bytes, held until the next take, or the
// failure of its read in *result.
void member_prefetch_take(member_prefetch* prefetch, uint32_t k, const char** bytes,
                          size_t* length, qar_result* result);

// Stops the threads and releases everything. Null is accepted.
void member_prefetch_stop(member_prefetch* prefetch);
