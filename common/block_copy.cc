#include "common/block_copy.h"

#include <cerrno>
#include <cstring>

#include "common/buffered_io.h"
#include "platform/files.h"

namespace {

// Moves what it can of the member inside the kernel and returns how much. It stops at the first
// call that moves nothing or fails; the reads and writes then go on from there and find out,
// with the error of the side that failed, what happened.
int32_t copy_in_kernel(int source, int64_t source_offset, int destination, int32_t length) {
  int32_t position = 0;
  int64_t at = source_offset;
  while (position < length) {
    const int64_t moved = file_copy_in_kernel(source, source_offset == read_on ? nullptr : &at,
                                              destination, length - position);
    if (moved <= 0) break;
    position += static_cast<int32_t>(moved);
  }
  return position;
}

// The kernel's copy may have moved bytes of the block in which the source then ended or
// failed; a copy block by block would have left none of them. They are cut off again. errno
// stays as the failing read left it.
void cut_back(int destination, int32_t excess) {
  const int read_error = errno;
  const int64_t end = file_position(destination);
  if (end >= excess) file_truncate(destination, end - excess);
  errno = read_error;
}

}  // namespace

copy_result block_copy(int source, int64_t source_offset, int destination, int32_t length,
                       copy_space space) {
  int32_t position = length >= in_kernel_copy_threshold
                         ? copy_in_kernel(source, source_offset, destination, length)
                         : 0;
  while (position < length) {
    const int32_t want = length - position < space.size ? length - position : space.size;
    const transfer_result got = source_offset == read_on
                                    ? read_fully(source, space.bytes, want)
                                    : read_fully_at(source, space.bytes, want, source_offset + position);
    // Of a read that stopped early, only the whole blocks before the one it stopped in are
    // written.
    const int32_t usable = got.end == transfer_end::complete
                               ? got.count
                               : failure_position(position + got.count) - position;
    if (usable < 0) {
      cut_back(destination, -usable);
      return {copy_status::short_read, position + usable, got.end == transfer_end::end_of_file};
    }
    const transfer_result put = write_fully(destination, space.bytes, usable);
    if (put.end != transfer_end::complete) {
      return {copy_status::short_write, failure_position(position + put.count), false};
    }
    position += usable;
    if (got.end != transfer_end::complete) {
      return {copy_status::short_read, position, got.end == transfer_end::end_of_file};
    }
  }
  return {copy_status::done, position, false};
}
