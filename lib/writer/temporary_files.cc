// Files an archive is written into before it takes its target's place.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/archive_format.h"
#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "common/member_name_safety.h"
#include "common/name_order.h"
#include "common/split_names.h"
#include "lib/archive_writer_internal.h"
#include "lib/qar.h"
#include "lib/read_ahead.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_put.h"
#include "lib/writer/writer_state.h"
#include "platform/files.h"


// Puts a name made from `beside` and a suffix no other file has (".qar-" and six hex digits)
// into `made` (`room` bytes) and hands it to `take` (which creates or names a file there) until
// a name is free. -1 on failure, ENAMETOOLONG where the name does not fit. The suffix only makes
// a clash unlikely: `take`, failing with EEXIST, is what makes the file new.
template <typename Take>
int under_a_free_name(const char* beside, char* made, size_t room, Take take) {
  uint32_t seed = static_cast<uint32_t>(std::time(nullptr)) ^
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    const int length = std::snprintf(made, room, "%s.qar-%06x", beside, seed >> 8);
    if (length < 0 || static_cast<size_t>(length) >= room) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int taken = take(made);
    if (taken >= 0 || errno != EEXIST) return taken;
  }
  return -1;
}

// Creates the file an archive is written into before it takes the place of `beside`, in the
// same folder: a file with no name where the system has them, so that a process killed or
// interrupted leaves nothing behind (`made` is then ""), else a new file under a temporary name
// that goes to `made` (`room` bytes). -1 on failure.
int create_temporary(const char* beside, char* made, size_t room) {
  if (room == 0) return -1;
  made[0] = '\0';
  const int unnamed = file_create_unnamed_beside(beside);
  if (unnamed >= 0) return unnamed;
  return under_a_free_name(beside, made, room, file_create_new_plain);
}

// Readies a whole temporary file to take the place of `beside`: the permission bits of the file
// it replaces (a new one keeps those it was made with), and a name (into `made`) when it has
// none yet. -1 on failure.
int ready_temporary(int descriptor, const char* beside, char* made, size_t room) {
  if (file_mode_like(descriptor, beside) != 0) return -1;
  if (made[0] != '\0') return 0;
  return under_a_free_name(beside, made, room, [descriptor](const char* name) {
    return file_name_unnamed(descriptor, name);
  });
}
