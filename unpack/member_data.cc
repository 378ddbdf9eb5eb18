#include "unpack/member_data.h"

#include <cstdlib>

#include "common/buffered_io.h"
#include "platform/files.h"

namespace {

// The member's bytes, if the file part [start, start + size) that `held` points to holds them.
const char* inside(const char* held, int64_t start, int64_t size, int64_t offset, int32_t length) {
  if (held == nullptr || offset < start || offset + length > start + size) return nullptr;
  return held + (offset - start);
}

// The member's bytes where they were read already: in the index buffer (a small archive is
// read whole by its first read, and a large one's first members follow the index), or in the
// window.
const char* bytes_already_read(const archive_reader& archive, int64_t offset, int32_t length) {
  const input_buffer& index = archive.index;
  const char* const from_index = inside(index.bytes, archive.index_origin + index.bytes_start,
                                        index.end, offset, length);
  if (from_index != nullptr) return from_index;
  return inside(archive.window, archive.window_start, archive.window_length, offset, length);
}

// One read at the member's offset into the window; null when it did not bring the whole member
// (the file ended, or the read failed) or no window could be made.
const char* fill_window(archive_reader* archive, int64_t offset, int32_t length) {
  if (archive->window == nullptr) return nullptr;
  const int32_t got =
      file_read_at(archive->index.descriptor, archive->window, member_window_size, offset);
  archive->window_start = offset;
  archive->window_length = got > 0 ? got : 0;
  return got >= length ? archive->window : nullptr;
}

}  // namespace

copy_result copy_member_data(archive_reader* archive, int64_t offset, int member, int32_t length) {
  // A member of the kernel-copy size or more, and one that a read does not bring whole, goes
  // through block_copy, which reads it alone and tells exactly where it stopped.
  if (archive->window == nullptr) {
    archive->window = static_cast<char*>(std::malloc(member_window_size));
  }
  if (length > 0 && length < in_kernel_copy_threshold) {
    const char* bytes = bytes_already_read(*archive, offset, length);
    if (bytes == nullptr) bytes = fill_window(archive, offset, length);
    if (bytes != nullptr) {
      const transfer_result put = write_fully(member, bytes, length);
      if (put.end == transfer_end::complete) return {copy_status::done, length, false};
      return {copy_status::short_write, failure_position(put.count), false};
    }
  }
  // The window is the copy's space too: what it held is gone afterwards.
  char fallback[copy_block_size];
  const copy_space space = archive->window != nullptr
                               ? copy_space{archive->window, member_window_size}
                               : copy_space{fallback, copy_block_size};
  archive->window_length = 0;
  return block_copy(archive->index.descriptor, offset, member, length, space);
}

void release_member_window(archive_reader* archive) {
  std::free(archive->window);
  archive->window = nullptr;
}
