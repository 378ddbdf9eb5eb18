#include "common/block_copy.h"

#include <cerrno>
#include <cstring>

#include "common/buffered_io.h"
#include "common/print_line.h"

namespace {

int32_t block_start(int32_t position) { return position - position % copy_block_size; }

// One buffer for the whole run: static, so that a copy cannot fail for want of memory, and
// only the pages a copy touches are ever committed.
char copy_buffer[copy_buffer_size];

}  // namespace

copy_result block_copy(int source, int64_t source_offset, int destination, int32_t length) {
  int32_t position = 0;
  while (position < length) {
    const int32_t want =
        length - position < copy_buffer_size ? length - position : copy_buffer_size;
    const transfer_result got = source_offset == read_on ? read_fully(source, copy_buffer, want)
                                                         : read_fully_at(source, copy_buffer, want,
                                                                         source_offset + position);
    // Of a read that stopped early, only the whole blocks before the one it stopped in are
    // written.
    const int32_t usable = got.end == transfer_end::complete
                               ? got.count
                               : block_start(position + got.count) - position;
    const transfer_result put = write_fully(destination, copy_buffer, usable);
    if (put.end != transfer_end::complete) {
      return {copy_status::short_write, block_start(position + put.count), false};
    }
    position += usable;
    if (got.end != transfer_end::complete) {
      return {copy_status::short_read, position, got.end == transfer_end::end_of_file};
    }
  }
  return {copy_status::done, position, false};
}

void report_copy_failure(FILE* err, const copy_result& result, const char* file_name) {
  // A source that simply ended set no error number: the text says what happened instead.
  const char* const error = result.status == copy_status::short_read && result.source_ended
                                ? unexpected_end_text
                                : std::strerror(errno);
  if (result.status == copy_status::short_read) {
    print_line(err, "Error reading from position %d of file '%s': %s\n", result.position, file_name,
               error);
  } else {
    print_line(err, "Error writing from position %d of file '%s': %s\n", result.position, file_name,
               error);
  }
}
