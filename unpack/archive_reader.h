// The open archive as the unpacker walks it.
#pragma once

#include <cstdint>

#include "common/buffered_io.h"
#include "common/member_file.h"
#include "common/member_name_safety.h"
#include "platform/files.h"

// The longest name held in memory. A longer one is left in the archive and read from there
// when it is printed (it is never extracted): whatever the archive claims, the unpacker's
// memory stays the same.
constexpr int32_t held_name_limit = longest_extracted_name;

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
  // The archive and the files behind standard output and standard error, which no member is
  // written into.
  member_file_rules files;
  // The current entry's name, when it is held.
  char name[held_name_limit + 1];
};
