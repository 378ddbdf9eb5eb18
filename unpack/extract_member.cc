#include "unpack/extract_member.h"

#include <cerrno>
#include <cstring>

#include "common/block_copy.h"
#include "common/print_line.h"
#include "unpack/member_data.h"
#include "unpack/unpack_exit_codes.h"

int extract_member(archive_reader* archive, int32_t entry, const name_view& name, int32_t offset,
                   int32_t length, run_output* run) {
  print_line(run, run->out, "Extracting '%N'\n", &name);

  // Data is read at its offset, which an archive that cannot be positioned (a pipe) does not
  // allow; that is found out once, at the first member.
  if (!archive->positionable) {
    const int64_t position = file_position(archive->index.descriptor);
    if (position < 0) {
      print_line(run, run->err, "Can't find descriptor position for file #%d ('%N'): %s\n", entry, &name,
                 std::strerror(errno));
      return unpack_position_failed;
    }
    archive->positionable = true;
    archive->index_origin = position - archive->index.bytes_start - archive->index.end;
  }

  // A negative offset is refused: -1 could otherwise pass for a failure value.
  if (offset < 0) {
    errno = EINVAL;
    print_line(run, run->err, "Can't seek to start of file file #%d ('%N'): %s\n", entry, &name,
               std::strerror(errno));
    return unpack_seek_to_data_failed;
  }

  const int member = open_member_file(archive->files, name);
  if (member < 0) {
    print_line(run, run->err, "Can't open file #%d ('%N') for writing: %s\n", entry, &name,
               std::strerror(errno));
    return unpack_member_create_failed;
  }
  // A name that was opened is held whole and holds no NUL.
  const char* const path = name.bytes;
  const copy_result copied = copy_member_data(archive, offset, member, length);
  if (copied.status != copy_status::done) {
    report_copy_failure(run, copied, path);
    file_close(member);
    return copied.status == copy_status::short_read ? unpack_copy_read_failed
                                                    : unpack_copy_write_failed;
  }
  // The data may still be on its way to the disk: a failing close is a failed write.
  if (file_close(member) != 0) {
    print_line(run, run->err, "Error closing file '%s': %s\n", path, std::strerror(errno));
    return unpack_copy_write_failed;
  }
  return unpack_ok;
}
