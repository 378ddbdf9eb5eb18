// Large pages need a privilege that ordinary users lack on Windows: every block comes from the
// heap.
#include <cstdlib>

#include "platform/memory_blocks.h"

void* memory_block_resize(void* block, size_t, size_t new_size) {
  return std::realloc(block, new_size == 0 ? 1 : new_size);
}

void memory_block_release(void* block, size_t) { std::free(block); }
