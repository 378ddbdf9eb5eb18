// Opens the file a member is extracted into. Whatever stands at the member's path is replaced,
// never written through and never waited on.
#pragma once

#include "common/print_line.h"
#include "unpack/archive_reader.h"

// The descriptor of a file that holds nothing yet, or -1 with errno set:
// - ENAMETOOLONG for a name too long to be held;
// - EINVAL for a name holding a NUL, an unsafe name, or one that is another name of the
//   archive being read or of the file behind standard output or standard error;
// - ELOOP for a symbolic link, EISDIR for a directory, ENXIO for a FIFO, socket or device;
// - the error of the call that failed otherwise.
// The path is created new where nothing stands. A regular file with other names is unlinked
// first, so those names keep their bytes; a regular file with no other name is rewritten in
// place, once the open descriptor is seen to be that file.
int open_member_file(const archive_reader& archive, const name_view& name);
