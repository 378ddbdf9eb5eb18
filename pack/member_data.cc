#include "pack/member_data.h"

#include <cerrno>
#include <cstring>

#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "common/print_line.h"
#include "pack/pack_exit_codes.h"
#include "pack/pack_paths.h"
#include "platform/files.h"

namespace {

// A member of up to this many bytes is gathered; a larger one is copied on its own.
constexpr int32_t gathered_member_limit = 256 * 1024;
constexpr int32_t gathered_byte_limit = 1024 * 1024;
// Members of no bytes take no room, so their number is bounded on its own.
constexpr int32_t gathered_count_limit = 4096;

// Consecutive members whose bytes are read but not yet written. Their "Packing" lines are
// printed when their bytes are written: a write that fails reports the member that holds the
// first byte not stored, and no line of a later member may have been printed by then.
struct gathered_members {
  int archive;
  int folder;  // the packed directory from directory_open, or -1
  const char* directory;
  member_record* const* table;
  int32_t first;  // table index of the first gathered member
  int32_t count;
  int32_t used;
  int32_t starts[gathered_count_limit];  // where each member's bytes start in `bytes`
  char bytes[gathered_byte_limit];
};

// Static: the 1 MiB is never held on the stack, and only pages in use are committed.
gathered_members gathered;

void print_packing_lines(int32_t first, int32_t last, FILE* out) {
  for (int32_t i = first; i <= last; ++i) {
    print_line_gathered(out, "Packing '%s'\n", gathered.table[i]->name);
  }
}

// Writes the gathered bytes and prints the lines of the members they belong to. On a failed
// write, only the lines up to the member holding the first byte not stored, then the failure,
// as the copy of that one member would have reported it.
// `path_buffer` is used, for the failing member's path, only when the write fails: the caller's
// path stays in it otherwise.
int write_gathered(char* path_buffer, FILE* out, FILE* err) {
  if (gathered.count == 0) return pack_ok;
  const transfer_result put = write_fully(gathered.archive, gathered.bytes, gathered.used);
  const int32_t last = gathered.first + gathered.count - 1;
  if (put.end == transfer_end::complete) {
    print_packing_lines(gathered.first, last, out);
    gathered.first = last + 1;
    gathered.count = 0;
    gathered.used = 0;
    return pack_ok;
  }
  const int write_error = errno;
  // A member of no bytes cannot hold the byte; the first member ending past it does.
  int32_t k = 0;
  while (gathered.starts[k] + gathered.table[gathered.first + k]->length <= put.count) ++k;
  const int32_t failing = gathered.first + k;
  print_packing_lines(gathered.first, failing, out);
  format_member_path(path_buffer, gathered.directory, gathered.table[failing]->name);
  const int32_t position = put.count - gathered.starts[k];
  errno = write_error;
  report_copy_failure(
      err, copy_result{copy_status::short_write, failure_position(position), false},
      path_buffer);
  return pack_copy_write_failed;
}

int report_open_failure(const char* name, const char* path, FILE* out, FILE* err) {
  print_line(out, "Packing '%s'\n", name);
  print_line(err, "Can't open file '%s' for reading: %s\n", path, std::strerror(errno));
  return pack_member_open_failed;
}

// Reads member `i`, whose path is in `path_buffer`, into the gathered bytes. A member that
// ends early keeps its whole blocks before the one it ended in, as a copy of it would have
// written; they are written, and the short read reported, before the run stops.
int gather_member(int32_t i, char* path_buffer, FILE* out, FILE* err) {
  const member_record& record = *gathered.table[i];
  if (gathered.used + record.length > gathered_byte_limit ||
      gathered.count == gathered_count_limit) {
    const int code = write_gathered(path_buffer, out, err);
    if (code != pack_ok) return code;
  }
  const int member = file_open_in_directory(gathered.folder, record.name, path_buffer);
  if (member < 0) {
    const int open_error = errno;
    const int code = write_gathered(path_buffer, out, err);
    if (code != pack_ok) return code;
    errno = open_error;
    return report_open_failure(record.name, path_buffer, out, err);
  }
  const transfer_result got = read_fully(member, gathered.bytes + gathered.used, record.length);
  const int read_error = errno;
  file_close(member);
  if (gathered.count == 0) gathered.first = i;
  gathered.starts[gathered.count++] = gathered.used;
  if (got.end == transfer_end::complete) {
    gathered.used += record.length;
    return pack_ok;
  }
  const int32_t position = failure_position(got.count);
  gathered.used += position;
  const int code = write_gathered(path_buffer, out, err);
  if (code != pack_ok) return code;
  errno = read_error;
  report_copy_failure(
      err, copy_result{copy_status::short_read, position, got.end == transfer_end::end_of_file},
      path_buffer);
  return pack_copy_read_failed;
}

// Copies a large member on its own, after everything gathered before it.
int copy_member(const member_record& record, char* path_buffer, FILE* out, FILE* err) {
  const int code = write_gathered(path_buffer, out, err);
  if (code != pack_ok) return code;
  const int member = file_open_in_directory(gathered.folder, record.name, path_buffer);
  if (member < 0) return report_open_failure(record.name, path_buffer, out, err);
  print_line(out, "Packing '%s'\n", record.name);
  const copy_result copied = block_copy(member, read_on, gathered.archive, record.length);
  int copy_code = pack_ok;
  if (copied.status != copy_status::done) {
    report_copy_failure(err, copied, path_buffer);
    copy_code =
        copied.status == copy_status::short_read ? pack_copy_read_failed : pack_copy_write_failed;
  }
  file_close(member);
  return copy_code;
}

// How many members ahead the loop asks for records and names to be fetched. Sorted by name,
// they lie scattered over memory in listing order; a member takes microseconds of calls, so a
// few ahead are in the cache by the time they are needed.
constexpr int32_t prefetch_distance = 8;

int write_members(int32_t count, char* path_buffer, FILE* out, FILE* err) {
  for (int32_t i = 0; i < count; ++i) {
    if (i + prefetch_distance < count) __builtin_prefetch(gathered.table[i + prefetch_distance]);
    if (i + prefetch_distance / 2 < count) {
      __builtin_prefetch(gathered.table[i + prefetch_distance / 2]->name);
    }
    const member_record& record = *gathered.table[i];
    if (!format_member_path(path_buffer, gathered.directory, record.name)) {
      // Reported after everything before it is written, as a copy one by one would have.
      const int code = write_gathered(path_buffer, out, err);
      if (code != pack_ok) return code;
      compose_member_path(path_buffer, gathered.directory, record.name, err);
      return pack_member_path_failed;
    }
    const int code = record.length <= gathered_member_limit
                         ? gather_member(i, path_buffer, out, err)
                         : copy_member(record, path_buffer, out, err);
    if (code != pack_ok) return code;
  }
  return write_gathered(path_buffer, out, err);
}

}  // namespace

int write_member_data(int archive, member_record* const* table, int32_t count,
                      const char* directory, char* path_buffer, FILE* out, FILE* err) {
  // Members are opened by name in the directory, not by their whole path: one step of path
  // lookup each instead of one per component of the directory operand.
  gathered.archive = archive;
  gathered.folder = directory_open(directory);
  gathered.directory = directory;
  gathered.table = table;
  gathered.first = 0;
  gathered.count = 0;
  gathered.used = 0;
  const int code = write_members(count, path_buffer, out, err);
  if (gathered.folder >= 0) file_close(gathered.folder);
  return code;
}
