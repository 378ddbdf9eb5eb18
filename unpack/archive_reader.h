// The open archive as the unpacker walks it.
#pragma once

#include <cstdint>

#include "common/buffered_io.h"
#include "platform/files.h"

// The longest name held in memory. A longer one is left in the archive and read from there
// when it is printed (no file system takes such a name, so it is never extracted): whatever the
// archive claims, the unpacker's memory stays the same.
constexpr int32_t held_name_limit = 64 * 1024;

// Called between the look at what stands at a member's path and the open of it: a seam through
// which tests change the path at exactly that moment. Null in the programs.
using after_look_hook = void (*)(void* context, const char* path);

struct archive_reader {
  // The index is read front to back through this buffer; its count of bytes taken is the
  // position in the index. Member data is read at its offset beside it, never through it.
  input_buffer index;
  // Known for an archive that is a regular file; a name length is checked against it.
  file_facts facts;
  bool facts_known;
  // Set once the first extracted member has found the archive positionable; the position at
  // which the index's reading started is known from then on, and with it where the index
  // buffer's bytes lie in the file.
  bool positionable;
  int64_t index_origin;
  // Member data read at the last member that needed a read: `window_length` bytes of the file
  // from `window_start`, which serve every member after it that lies inside them. Made at the
  // first such member (null until then, or when no memory was left for it).
  char* window;
  int64_t window_start;
  int32_t window_length;
  // The regular files behind standard output and standard error: a member written into one of
  // them would mix the program's lines with its bytes.
  file_facts outputs[2];
  int output_count;
  after_look_hook after_look;
  void* after_look_context;
  // The current entry's name, when it is held.
  char name[held_name_limit + 1];
};
