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

// Room for the members of a small directory; a larger one doubles it as the listing goes.
constexpr int32_t first_table_room = 1024;

// Fills record `i` of `table` from a member entry of the listing.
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

int report_table_failure(int32_t records, run_output* run) {
  print_line(run, run->err, "Out of memory for %d records\n: %s\n", records, std::strerror(errno));
  return pack_out_of_memory;
}

// Makes room for one more record in a full table of `room`.
int grow_table(scan_result* result, int32_t* room, run_output* run) {
  const int32_t grown = *room <= INT32_MAX / 2 ? *room * 2 : INT32_MAX;
  if (grown == *room) {
    errno = ENOMEM;
    return report_table_failure(grown, run);
  }
  if (!member_table_grow(&result->table, result->count, grown)) {
    return report_table_failure(grown, run);
  }
  *room = grown;
  return pack_ok;
}

// Every member entry of the listing, into the table in listing order.
int fill_members(directory_listing* listing, const char* directory, scan_result* result,
                 int32_t room, run_output* run) {
  int error = 0;
  listing_entry entry;
  listing_step step;
  while ((step = listing_next(listing, &entry, &error)) == listing_step::entry) {
    if (!entry.is_member) continue;
    if (result->count == room) {
      const int code = grow_table(result, &room, run);
      if (code != pack_ok) return code;
    }
    const int code = fill_record(result->table, result->count, entry, run);
    if (code != pack_ok) return code;
    result->header_size += index_entry_fixed_size + result->table[result->count]->name_length;
    ++result->count;
  }
  return step == listing_step::end ? pack_ok : report_listing_failure(directory, error, run);
}

}  // namespace

int scan_directory(const char* directory, char* path_buffer, scan_result* result, run_output* run) {
  int error = 0;
  directory_listing* const listing = listing_open(directory, path_buffer, &error);
  if (listing == nullptr) return report_listing_failure(directory, error, run);
  member_record** const table = member_table_create(first_table_room);
  if (table == nullptr) {
    listing_close(listing);
    return report_table_failure(first_table_room, run);
  }
  *result = scan_result{table, 0, archive_count_size};
  const int code = fill_members(listing, directory, result, first_table_room, run);
  listing_close(listing);
  if (code != pack_ok) member_table_release(result->table, result->count);
  return code;
}
