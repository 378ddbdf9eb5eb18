// Blocks that move between the heap and mappings of their own as they grow and shrink: the bytes
// both sizes share survive every move.
#include "platform/memory_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t mebibyte = size_t{1} << 20;

unsigned char pattern_at(size_t at) { return static_cast<unsigned char>(at * 131 + (at >> 12)); }

TEST(MemoryBlocks, BytesSurviveEveryResize) {
  // Through the heap, across the 2 MiB line both ways, within one mapped unit and across units.
  const size_t sizes[] = {1,           4096,          2 * mebibyte - 1, 2 * mebibyte,
                          3 * mebibyte, 3 * mebibyte + 5, 9 * mebibyte,  4 * mebibyte + 1,
                          mebibyte,     10,            0,                6 * mebibyte};
  void* block = nullptr;
  size_t size = 0;
  for (const size_t next : sizes) {
    SCOPED_TRACE(next);
    void* const moved = memory_block_resize(block, size, next);
    ASSERT_NE(moved, nullptr);
    unsigned char* const bytes = static_cast<unsigned char*>(moved);
    const size_t kept = size < next ? size : next;
    for (size_t at = 0; at < kept; ++at) {
      ASSERT_EQ(bytes[at], pattern_at(at)) << "at " << at;
    }
    for (size_t at = kept; at < next; ++at) bytes[at] = pattern_at(at);
    block = moved;
    size = next;
  }
  memory_block_release(block, size);
  memory_block_release(nullptr, 5 * mebibyte);
}

}  // namespace
