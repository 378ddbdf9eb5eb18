#include "pack/member_data.h"

#include <cerrno>
#include <cstdlib>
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
// Where no memory is left for the gathering space, a small one on the stack does the same work
// in more calls.
constexpr int32_t fallback_byte_limit = copy_block_size;
constexpr int32_t fallback_count_limit = 64;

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
  int32_t count_limit;
  int32_t byte_limit;  // also the space through which a large member is copied
  int32_t* starts;     // where each member's bytes start in `bytes`
  char* bytes;
};

void print_packing_lines(const gathered_members* g, int32_t first, int32_t last, run_output* run) {
  for (int32_t i = first; i <= last; ++i) {
    print_line_gathered(run, run->out, "Packing '%s'\n", g->table[i]->name);
  }
}

// Writes the gathered bytes and prints the lines of the members they belong to. On a failed
// write, only the lines up to the member holding the first byte not stored, then the failure,
// as the copy of that one member would have reported it.
// `path_buffer` is used, for the failing member's path, only when the write fails: the caller's
// path stays in it otherwise.
int write_gathered(gathered_members* g, char* path_buffer, run_output* run) {
  if (g->count == 0) return pack_ok;
  const transfer_result put = write_fully(g->archive, g->bytes, g->used);
  const int32_t last = g->first + g->count - 1;
  if (put.end == transfer_end::complete) {
    print_packing_lines(g, g->first, last, run);
    g->first = last + 1;
    g->count = 0;
    g->used = 0;
    return pack_ok;
  }
  const int write_error = errno;
  // A member of no bytes cannot hold the byte; the first member ending past it does.
  int32_t k = 0;
  while (g->starts[k] + g->table[g->first + k]->length <= put.count) ++k;
  const int32_t failing = g->first + k;
  print_packing_lines(g, g->first, failing, run);
  format_member_path(path_buffer, g->directory, g->table[failing]->name);
  const int32_t position = put.count - g->starts[k];
  errno = write_error;
  report_copy_failure(
      run, copy_result{copy_status::short_write, failure_position(position), false},
      path_buffer);
  return pack_copy_write_failed;
}

int report_open_failure(const char* name, const char* path, run_output* run) {
  print_line(run, run->out, "Packing '%s'\n", name);
  print_line(run, run->err, "Can't open file '%s' for reading: %s\n", path, std::strerror(errno));
  return pack_member_open_failed;
}

// Reads member `i`, whose path is in `path_buffer`, into the gathered bytes. A member that
// ends early keeps its whole blocks before the one it ended in, as a copy of it would have
// written; they are written, and the short read reported, before the run stops.
int gather_member(gathered_members* g, int32_t i, char* path_buffer, run_output* run) {
  const member_record& record = *g->table[i];
  if (g->used + record.length > g->byte_limit || g->count == g->count_limit) {
    const int code = write_gathered(g, path_buffer, run);
    if (code != pack_ok) return code;
  }
  const int member = file_open_in_directory(g->folder, record.name, path_buffer);
  if (member < 0) {
    const int open_error = errno;
    const int code = write_gathered(g, path_buffer, run);
    if (code != pack_ok) return code;
    errno = open_error;
    return report_open_failure(record.name, path_buffer, run);
  }
  const transfer_result got = read_fully(member, g->bytes + g->used, record.length);
  const int read_error = errno;
  file_close(member);
  if (g->count == 0) g->first = i;
  g->starts[g->count++] = g->used;
  if (got.end == transfer_end::complete) {
    g->used += record.length;
    return pack_ok;
  }
  const int32_t position = failure_position(got.count);
  g->used += position;
  const int code = write_gathered(g, path_buffer, run);
  if (code != pack_ok) return code;
  errno = read_error;
  report_copy_failure(
      run, copy_result{copy_status::short_read, position, got.end == transfer_end::end_of_file},
      path_buffer);
  return pack_copy_read_failed;
}

// Copies a large member on its own, after everything gathered before it.
int copy_member(gathered_members* g, const member_record& record, char* path_buffer,
                run_output* run) {
  const int code = write_gathered(g, path_buffer, run);
  if (code != pack_ok) return code;
  const int member = file_open_in_directory(g->folder, record.name, path_buffer);
  if (member < 0) return report_open_failure(record.name, path_buffer, run);
  print_line(run, run->out, "Packing '%s'\n", record.name);
  const copy_result copied = block_copy(member, read_on, g->archive, record.length,
                                        copy_space{g->bytes, g->byte_limit});
  int copy_code = pack_ok;
  if (copied.status != copy_status::done) {
    report_copy_failure(run, copied, path_buffer);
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

int write_members(gathered_members* g, int32_t count, char* path_buffer, run_output* run) {
  for (int32_t i = 0; i < count; ++i) {
    if (i + prefetch_distance < count) __builtin_prefetch(g->table[i + prefetch_distance]);
    if (i + prefetch_distance / 2 < count) {
      __builtin_prefetch(g->table[i + prefetch_distance / 2]->name);
    }
    const member_record& record = *g->table[i];
    if (!format_member_path(path_buffer, g->directory, record.name)) {
      // Reported after everything before it is written, as a copy one by one would have.
      const int code = write_gathered(g, path_buffer, run);
      if (code != pack_ok) return code;
      compose_member_path(path_buffer, g->directory, record.name, run);
      return pack_member_path_failed;
    }
    const bool gathered = record.length <= gathered_member_limit && record.length <= g->byte_limit;
    const int code = gathered ? gather_member(g, i, path_buffer, run)
                              : copy_member(g, record, path_buffer, run);
    if (code != pack_ok) return code;
  }
  return write_gathered(g, path_buffer, run);
}

}  // namespace

int write_member_data(int archive, member_record* const* table, int32_t count,
                      const char* directory, char* path_buffer, run_output* run) {
  // The gathering space belongs to this run; a large member is copied through it too.
  const size_t room = gathered_count_limit * sizeof(int32_t) + gathered_byte_limit;
  char* const space = static_cast<char*>(std::malloc(room));
  int32_t fallback_starts[fallback_count_limit];
  char fallback_bytes[fallback_byte_limit];
  gathered_members gathered{};
  gathered_members* const g = &gathered;
  if (space != nullptr) {
    g->count_limit = gathered_count_limit;
    g->byte_limit = gathered_byte_limit;
    g->starts = reinterpret_cast<int32_t*>(space);
    g->bytes = space + gathered_count_limit * sizeof(int32_t);
  } else {
    g->count_limit = fallback_count_limit;
    g->byte_limit = fallback_byte_limit;
    g->starts = fallback_starts;
    g->bytes = fallback_bytes;
  }
  // Members are opened by name in the directory, not by their whole path: one step of path
  // lookup each instead of one per component of the directory operand.
  g->archive = archive;
  g->folder = directory_open(directory);
  g->directory = directory;
  g->table = table;
  const int code = write_members(g, count, path_buffer, run);
  if (g->folder >= 0) file_close(g->folder);
  std::free(space);
  return code;
}
