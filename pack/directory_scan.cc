#include "pack/directory_scan.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/archive_format.h"
#include "common/print_line.h"
#include "pack/pack_exit_codes.h"
#include "platform/directory_listing.h"

namespace {

int report_listing_failure(const char* directory, int error, run_output* run) {
  print_line(run, run->err, "Error reading directory '%s': error %d\n", directory, error);
  return pack_usage_or_listing_failed;
}

int count_members(const char* directory, char* path_buffer, int32_t* count, run_output* run) {
  int error = 0;
  directory_listing* const listing = listing_open(directory, path_buffer, &error);
  if (listing == nullptr) return report_listing_failure(directory, error, run);
  *count = 0;
  listing_entry entry;
  listing_step step;
  while ((step = listing_next(listing, false, &entry, &error)) == listing_step::entry) {
    if (entry.is_member) ++*count;
  }
  const int code =
      step == listing_step::end ? pack_ok : report_listing_failure(directory, error, run);
  listing_close(listing);
  return code;
}

// Fills record `i` of `table` from a member entry of the second pass.
int fill_record(member_record** table, int32_t i, const listing_entry& entry, run_output* run) {
  member_record* const record = table[i];
  if (!member_record_set_name(table, record, entry.name, std::strlen(entry.name))) {
    print_line(run, run->err, "Out of memory for record #%d ('%s'): error %d\n", i, entry.name, errno);
    return pack_out_of_memory;
  }
  // A size that a signed 32-bit length cannot hold is refused, not wrapped.
  if (entry.size > INT32_MAX) {
    print_line(run, run->err, "File #%d ('%s') is too large!\n", i, entry.name);
    return pack_too_large;
  }
  record->length = static_cast<int32_t>(entry.size);
  return pack_ok;
}

// The second pass. The directory may have changed since the first: a table that finds fewer
// members is cut to those it filled; one more member than the table holds sets `grew`, and the
// table is left for the caller to release.
int fill_members(const char* directory, char* path_buffer, scan_result* result, bool* grew,
                 run_output* run) {
  int error = 0;
  directory_listing* const listing = listing_open(directory, path_buffer, &error);
  if (listing == nullptr) return report_listing_failure(directory, error, run);
  *grew = false;
  int32_t filled = 0;
  listing_entry entry;
  listing_step step;
  int code = pack_ok;
  while ((step = listing_next(listing, true, &entry, &error)) == listing_step::entry) {
    if (!entry.is_member) continue;
    if (filled == result->count) {
      *grew = true;
      break;
    }
    code = fill_record(result->table, filled, entry, run);
    if (code != pack_ok) break;
    result->header_size += index_entry_fixed_size + result->table[filled]->name_length;
    ++filled;
  }
  if (code == pack_ok && step == listing_step::failed) {
    code = report_listing_failure(directory, error, run);
  }
  listing_close(listing);
  // The records past `filled` have no name: the table is cut so that none reaches the writer.
  if (code == pack_ok && !*grew && filled < result->count) result->count = filled;
  return code;
}

// Both passes, once. `grew` as for fill_members; on failure nothing is left allocated.
int scan_once(const char* directory, char* path_buffer, scan_result* result, bool* grew,
              run_output* run) {
  int32_t count = 0;
  const int counted = count_members(directory, path_buffer, &count, run);
  if (counted != pack_ok) return counted;

  member_record** const table = member_table_create(count);
  if (table == nullptr) {
    print_line(run, run->err, "Out of memory for %d records\n: %s\n", count, std::strerror(errno));
    return pack_out_of_memory;
  }
  *result = scan_result{table, count, archive_count_size};
  const int code = fill_members(directory, path_buffer, result, grew, run);
  if (code != pack_ok || *grew) member_table_release(result->table, result->count);
  return code;
}

}  // namespace

int scan_directory(const char* directory, char* path_buffer, scan_result* result, run_output* run) {
  // A member that the second pass finds beyond the first pass's count may push out none of the
  // files that were there all along, so a directory that grew is listed again from the start.
  for (int attempt = 1; attempt <= scan_attempts; ++attempt) {
    bool grew = false;
    const int code = scan_once(directory, path_buffer, result, &grew, run);
    if (code != pack_ok || !grew) return code;
  }
  return report_listing_failure(directory, listing_kept_changing_error, run);
}
