// Large blocks of memory that one owner fills front to back, such as an open archive's index:
// where the platform offers it, a block of 2 MiB or more is mapped on its own in whole huge
// pages, so that filling the index of 100,000 entries costs a few page faults instead of a
// thousand. Either function fails as realloc does: null, with the old block left as it was.
#pragma once

#include <cstddef>

// Moves `block` (null, or a block of `old_size` bytes from here) to one of `new_size` bytes,
// keeping the first bytes of both sizes. Null on failure, when `block` stays valid.
void* memory_block_resize(void* block, size_t old_size, size_t new_size);

// Gives back a block of `size` bytes from memory_block_resize; null is ignored.
void memory_block_release(void* block, size_t size);
