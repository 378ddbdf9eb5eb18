// Blocks under 2 MiB come from the heap; larger ones are mappings of whole 2 MiB units with the
// kernel asked for huge pages, grown and shrunk in place where the kernel can. What the rounding
// adds is less than one unit, whatever the block holds.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/memory_blocks.h"

namespace {

constexpr size_t huge_unit = size_t{2} << 20;

bool is_mapped(size_t size) { return size >= huge_unit; }

size_t mapped_size(size_t size) { return (size + huge_unit - 1) & ~(huge_unit - 1); }

void* map_block(size_t size) {
  void* const block = mmap(nullptr, mapped_size(size), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the block works all the same.
  madvise(block, mapped_size(size), MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

void* memory_block_resize(void* block, size_t old_size, size_t new_size) {
  if (block == nullptr) old_size = 0;
  if (block != nullptr && is_mapped(old_size) && is_mapped(new_size)) {
    if (mapped_size(old_size) == mapped_size(new_size)) return block;
    void* const moved = mremap(block, mapped_size(old_size), mapped_size(new_size), MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }
  if ((block == nullptr || !is_mapped(old_size)) && !is_mapped(new_size)) {
    return std::realloc(block, new_size == 0 ? 1 : new_size);
  }
  // From the heap to a mapping or back.
  void* const fresh = is_mapped(new_size) ? map_block(new_size) : std::malloc(new_size);
  if (fresh == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
    memory_block_release(block, old_size);
  }
  return fresh;
}

void memory_block_release(void* block, size_t size) {
  if (block == nullptr) return;
  if (is_mapped(size)) {
    munmap(block, mapped_size(size));
  } else {
    std::free(block);
  }
}
