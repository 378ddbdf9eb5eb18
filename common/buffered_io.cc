/*
 * Loops over single system reads and writes until the amount asked for has moved, and builds the
 * two buffers on that. An input buffer must be started before the first take; input_take hands
 * over to the refilling loop here when the buffer runs short, and skips keep the same position
 * counts in step. An output buffer gathers bytes and passes them to write_fully when full, so its
 * user must flush it at the end.
 */
#include "common/buffered_io.h"

#include <cstring>

#include "platform/files.h"

namespace {

// Reads until `size` bytes arrived, from the current position or (with `at`) from `position`.
transfer_result read_until_full(int descriptor, char* buffer, int32_t size, bool at,
                                int64_t position) {
  int32_t count = 0;
  while (count < size) {
    const int32_t got =
        at ? file_read_at(descriptor, buffer + count, size - count, position + count)
           : file_read(descriptor, buffer + count, size - count);
    // Zero and negative are kept apart: only a failed read leaves an errno worth reporting.
    if (got == 0) return {count, transfer_end::end_of_file};
    if (got < 0) return {count, transfer_end::failed};
    count += got;
  }
  return {count, transfer_end::complete};
}

}  // namespace

transfer_result read_fully(int descriptor, char* buffer, int32_t size) {
  return read_until_full(descriptor, buffer, size, false, 0);
}

transfer_result read_fully_at(int descriptor, char* buffer, int32_t size, int64_t position) {
  return read_until_full(descriptor, buffer, size, true, position);
}

transfer_result write_fully(int descriptor, const char* buffer, int32_t size) {
  int32_t count = 0;
  while (count < size) {
    const int32_t put = file_write(descriptor, buffer + count, size - count);
    // A write that stores nothing counts as failed; going on could loop for ever.
    if (put <= 0) return {count, transfer_end::failed};
    count += put;
  }
  return {count, transfer_end::complete};
}

// Clears `source`, so a caller that reads through one sets it after this call.
void input_buffer_start(input_buffer* input, int descriptor) {
  input->descriptor = descriptor;
  input->source = nullptr;
  input->begin = 0;
  input->end = 0;
  input->taken = 0;
  input->ended = transfer_end::complete;
  input->bytes_start = 0;
  input->read_position = -1;
}

void input_buffer_start_at(input_buffer* input, int descriptor, int64_t position) {
  input_buffer_start(input, descriptor);
  input->read_position = position;
}

// On false, the bytes that did arrive are already in `destination` and counted in `taken`; they
// are not put back.
bool input_take_refilling(input_buffer* input, void* destination, int32_t size) {
  char* target = static_cast<char*>(destination);
  while (size > 0) {
    if (input->begin == input->end) {
      // One read of whatever the file has ready: a pipe may hand over less than a field, and
      // the loop comes back for the rest.
      const int32_t got =
          input->source != nullptr
              ? input->source->read(input->source->context, input->bytes, input_buffer_size,
                                    input->read_position, input->source->limit)
          : input->read_position < 0
              ? file_read(input->descriptor, input->bytes, input_buffer_size)
              : file_read_shared(input->descriptor, input->bytes, input_buffer_size,
                                 input->read_position);
      // The buffer's positions are left as they were, so what it held last can still be found
      // through bytes_start.
      if (got <= 0) {
        input->ended = got == 0 ? transfer_end::end_of_file : transfer_end::failed;
        return false;
      }
      if (input->read_position >= 0) input->read_position += got;
      // Must come before `end` is overwritten: the old `end` is the length of the stretch being
      // replaced.
      input->bytes_start += input->end;
      input->begin = 0;
      input->end = got;
    }
    const int32_t available = input->end - input->begin;
    const int32_t piece = size < available ? size : available;
    std::memcpy(target, input->bytes + input->begin, static_cast<size_t>(piece));
    input->begin += piece;
    input->taken += piece;
    target += piece;
    size -= piece;
  }
  return true;
}

// Uses up the held bytes first and moves the file position only for the rest. With 10 of 100 bytes
// left, skipping 50 takes those 10 and passes over 40, so bytes_start goes from 0 to 140.
bool input_skip(input_buffer* input, int32_t size) {
  const int32_t held = input->end - input->begin;
  const int32_t from_buffer = size < held ? size : held;
  input->begin += from_buffer;
  input->taken += from_buffer;
  const int32_t rest = size - from_buffer;
  if (rest == 0) return true;
  if (input->read_position >= 0) {
    // No read happens here, so a skip beyond the file's end succeeds and the next refill meets the
    // end.
    input->read_position += rest;
  } else if (file_skip(input->descriptor, rest) < 0) {
    input->ended = transfer_end::failed;
    return false;
  }
  input->taken += rest;
  // The buffer is used up; the next refill starts after the bytes passed over.
  input->bytes_start += input->end + rest;
  input->begin = 0;
  input->end = 0;
  return true;
}

void output_buffer_start(output_buffer* output, int descriptor) {
  output->descriptor = descriptor;
  output->used = 0;
  output->stored = 0;
}

// After a failure the unwritten bytes are dropped as well, so another flush does not retry them.
// An empty buffer causes no write.
bool output_flush(output_buffer* output) {
  const transfer_result written = write_fully(output->descriptor, output->bytes, output->used);
  output->stored += written.count;
  output->used = 0;
  return written.end == transfer_end::complete;
}

bool output_put(output_buffer* output, const void* source, int32_t size) {
  const char* bytes = static_cast<const char*>(source);
  while (size > 0) {
    // Flushes only when more bytes are waiting, so a buffer filled exactly stays held. With 65,534
    // bytes used, a 4-byte field is split: 2 bytes, a flush, then 2 more.
    if (output->used == output_buffer_size && !output_flush(output)) return false;
    const int32_t room = output_buffer_size - output->used;
    const int32_t piece = size < room ? size : room;
    std::memcpy(output->bytes + output->used, bytes, static_cast<size_t>(piece));
    output->used += piece;
    bytes += piece;
    size -= piece;
  }
  return true;
}
