#include "unpack/member_file.h"

#include <cerrno>

#include "unpack/member_name_safety.h"

namespace {

// The error a path of this kind is refused with, or 0 for a regular file, which is replaced.
int refusal_for(file_kind kind) {
  switch (kind) {
    case file_kind::regular:
      return 0;
    case file_kind::symbolic_link:
      return ELOOP;
    case file_kind::directory:
      return EISDIR;
    case file_kind::other:
      break;
  }
  // What a write-only open without waiting reports for a FIFO or a socket.
  return ENXIO;
}

int refuse(int error) {
  errno = error;
  return -1;
}

}  // namespace

int open_member_file(const archive_reader& archive, const char* name) {
  if (!member_name_is_safe(name)) return refuse(EINVAL);
  // One look at the path, not following a link, tells everything below. What turns up there
  // after it meets an open that neither follows a link nor waits, nor, for a new file, takes
  // over anything at all.
  file_facts existing;
  if (!file_facts_of_path(name, false, &existing)) return file_create_new(name);
  if (const int error = refusal_for(existing.kind)) return refuse(error);
  // Extracting in place an archive that holds a member of its own name would truncate it.
  if (archive.facts_known && same_file(existing, archive.facts)) return refuse(EINVAL);
  if (existing.link_count > 1) {
    // Truncating would change the file under its other names, wherever they are.
    if (file_remove(name) != 0) return -1;
    return file_create_new(name);
  }
  return file_create_no_follow(name);
}
