// How bytes move between the programs and their files: transfers that go on through partial
// reads and writes, and the fixed buffers through which the index is read and written. A
// transfer ends early only at the end of the file, on a call that fails, or on a write that
// stores nothing; errno then stays as the failing call left it.
#pragma once

#include <cstdint>
#include <cstring>

enum class transfer_end { complete, end_of_file, failed };

struct transfer_result {
  int32_t count;  // bytes moved before the transfer ended
  transfer_end end;
};

// `size` bytes from the descriptor's current position, or from `position` without moving the
// descriptor (read_fully_at).
transfer_result read_fully(int descriptor, char* buffer, int32_t size);
transfer_result read_fully_at(int descriptor, char* buffer, int32_t size, int64_t position);
transfer_result write_fully(int descriptor, const char* buffer, int32_t size);

// The index is read through one buffer of this size: a listing of a whole index costs a few
// reads, whatever the number of entries.
constexpr int32_t input_buffer_size = 64 * 1024;

// A file read front to back. Bytes are taken out in exactly the amounts asked for; one read
// refills the buffer when it runs dry, so a pipe may deliver its bytes in any pieces.
// A source read by position through a function of its own (an archive behind a reader) in
// place of a descriptor: `read` returns the count (0 at the end) or -1; `limit` tells how far
// reads in order will go.
struct positional_source {
  int32_t (*read)(void* context, char* buffer, int32_t size, int64_t position, int64_t limit);
  void* context;
  int64_t limit;
};

struct input_buffer {
  int descriptor;
  const positional_source* source;  // null: the descriptor
  int32_t begin;       // first byte not yet taken
  int32_t end;         // one past the last byte read
  int64_t taken;       // bytes taken since the start: the position the reader has reached
  transfer_end ended;  // why the last take failed: end_of_file or failed
  // Where bytes[0] lies, counted from the position the reading started at: the buffer holds
  // that part of the file, [bytes_start, bytes_start + end), for whoever wants it again.
  int64_t bytes_start;
  // For a buffer that reads by position (input_buffer_start_at), where the next refill reads;
  // -1 for one that reads from the descriptor's own position.
  int64_t read_position;
  char bytes[input_buffer_size];
};

void input_buffer_start(input_buffer* input, int descriptor);

// As input_buffer_start, but every refill is a positional read, from `position` on, that leaves
// the descriptor's own position alone and may run alongside other threads' reads.
void input_buffer_start_at(input_buffer* input, int descriptor, int64_t position);

// input_take once the buffer holds fewer than `size` bytes: refills it as often as needed.
bool input_take_refilling(input_buffer* input, void* destination, int32_t size);

// Copies the next `size` bytes into `destination`; false when the file ends or a read fails
// before all of them arrived (`ended` says which). Inline: a listing takes four pieces per
// entry, nearly always straight out of the buffer.
inline bool input_take(input_buffer* input, void* destination, int32_t size) {
  if (input->end - input->begin < size) return input_take_refilling(input, destination, size);
  std::memcpy(destination, input->bytes + input->begin, static_cast<size_t>(size));
  input->begin += size;
  input->taken += size;
  return true;
}

// Passes over the next `size` bytes without reading those the buffer does not hold: the
// descriptor's position moves on, so it must be a regular file. False when that move failed.
bool input_skip(input_buffer* input, int32_t size);

// The index is composed in one buffer of this size and written each time it fills.
constexpr int32_t output_buffer_size = 64 * 1024;

// A file written front to back. Bytes are held until the buffer is full or flushed.
struct output_buffer {
  int descriptor;
  int32_t used;
  int64_t stored;  // bytes the file has taken: after a failure, the first byte not stored
  char bytes[output_buffer_size];
};

void output_buffer_start(output_buffer* output, int descriptor);

// False when a write failed; `stored` then tells how far the file got.
bool output_put(output_buffer* output, const void* source, int32_t size);
bool output_flush(output_buffer* output);
