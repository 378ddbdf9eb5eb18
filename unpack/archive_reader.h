// The open archive as the unpacker walks it.
#pragma once

#include "common/buffered_io.h"
#include "platform/files.h"

struct archive_reader {
  // The index is read front to back through this buffer; its count of bytes taken is the
  // position in the index. Member data is read at its offset beside it, never through it.
  input_buffer index;
  // Known for an archive that is a regular file; a name length is checked against it.
  file_facts facts;
  bool facts_known;
  // Set once the first extracted member has found the archive positionable.
  bool positionable;
};
