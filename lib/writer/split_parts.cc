// A split written to disk: every part under a temporary name, then all renamed.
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

// "data.qar" and its third part: "data.part0003.qar" (".qar" taken off the target first, where it
// ends so); false where it does not fit.
bool part_path(const char* target, uint32_t part, char* made, size_t room) {
  size_t length = std::strlen(target);
  if (length >= 4 && std::strcmp(target + length - 4, ".qar") == 0) length -= 4;
  return format_split_part_name(made, room, target, length, uint64_t{part} + 1);
}

// Writes every part under a temporary name, then renames them all; a failure while writing
// removes every temporary file and leaves the parts that stood there untouched. Parts of an
// earlier, longer split that follow the last one written are removed, so that the parts found
// from the first are this archive's alone.
qar_result write_parts(finishing* job) {
  qar_writer* const writer = job->writer;
  const size_t room = std::strlen(writer->target) + 32;
  // Each part's name and its temporary's, then room for the names of stale parts.
  char* const names = static_cast<char*>(std::malloc(2 * room * job->part_count + room));
  if (names == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result = QAR_OK;
  uint32_t made = 0;
  uint32_t begin = 0;
  for (; result == QAR_OK && made < job->part_count; ++made) {
    char* const final_name = names + 2 * room * made;
    char* const temporary = final_name + room;
    if (!part_path(writer->target, made, final_name, room)) {
      errno = ENAMETOOLONG;
      result = QAR_ERROR_SYSTEM;
      break;
    }
    const int descriptor = create_temporary(final_name, temporary, room);
    if (descriptor < 0) {
      result = QAR_ERROR_SYSTEM;
      break;
    }
    result = write_archive(job, begin, job->part_ends[made], descriptor);
    if (result == QAR_OK && ready_temporary(descriptor, final_name, temporary, room) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
    if (result == QAR_OK && file_sync(descriptor) != 0) result = QAR_ERROR_SYSTEM;
    if (file_close(descriptor) != 0 && result == QAR_OK) result = QAR_ERROR_SYSTEM;
    begin = job->part_ends[made];
  }
  // Readers find a split from its first part: it goes first and comes back last, after the
  // other parts and the removal of an earlier, longer split's stale ones. A crash or a failure
  // in between leaves no first part, never one whose parts are of two splits.
  if (result == QAR_OK && made > 0 && file_remove(names) != 0 && errno != ENOENT) {
    result = QAR_ERROR_SYSTEM;
  }
  for (uint32_t part = made; part-- > 1;) {
    char* const final_name = names + 2 * room * part;
    if (result == QAR_OK && file_replace(final_name + room, final_name) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
  }
  if (result == QAR_OK) {
    char* const stale = names + 2 * room * job->part_count;
    for (uint32_t part = job->part_count; part_path(writer->target, part, stale, room); ++part) {
      if (file_remove(stale) != 0) break;
    }
  }
  if (result == QAR_OK && made > 0 && file_replace(names + room, names) != 0) {
    result = QAR_ERROR_SYSTEM;
  }
  // What was not renamed goes.
  for (uint32_t part = 0; result != QAR_OK && part < made; ++part) {
    char* const temporary = names + 2 * room * part + room;
    if (temporary[0] != '\0') file_remove(temporary);  // (gone already where it was renamed)
  }
  if (result == QAR_OK && made > 0 && directory_sync_of(writer->target) != 0) {
    result = QAR_ERROR_SYSTEM;
  }
  const int error = errno;
  std::free(names);
  errno = error;
  return result;
}

// Puts the scratch file at `descriptor` into the store at `url`: all of it, which must be the
