// Opens the file a member is extracted into. Whatever stands at the member's path is replaced,
// never written through and never waited on.
#pragma once

#include "unpack/archive_reader.h"

// The descriptor of a file that holds nothing yet, or -1 with errno set:
// - EINVAL for an unsafe name, or one that is another name of the archive being read;
// - ELOOP for a symbolic link, EISDIR for a directory, ENXIO for a FIFO, socket or device;
// - the error of the call that failed otherwise.
// A regular file with other names is unlinked first, so those names keep their bytes; a
// regular file with no other name is truncated in place.
int open_member_file(const archive_reader& archive, const char* name);
