// The packer's plan of the archive: one record per file to pack, sorted by name, with the
// offset each member's data will have.
#pragma once

#include <cstddef>
#include <cstdint>

struct member_record {
  // The fields of the record's index entry, in index order.
  int32_t name_length;
  char* name;  // NUL-terminated, held by the table; null until the scan fills the record
  int32_t offset;
  int32_t length;
};

// The table is an array of n pointers to records; it owns the records and their names. Null on
// failure, with everything allocated so far released. n = 0 succeeds.
member_record** member_table_create(int32_t n);

// Makes room for `grown` records in a table of `n`, for a listing that finds more members than
// it first made room for: records 0 to n - 1 and their names are kept, though they, and the
// array, may move; the records past n have no name until they are filled. False, with errno set
// and the table still whole, when no memory is left.
bool member_table_grow(member_record*** table, int32_t n, int32_t grown);

// Gives `record` of `table` a copy of the `length` bytes of `name`, NUL-terminated, held by the
// table. False, with errno set, when no memory is left for it.
bool member_record_set_name(member_record** table, member_record* record, const char* name,
                            size_t length);

// Releases the records, their names and the array. Records past n that were created with the
// table (a table cut to fewer records than it was made with) go too.
void member_table_release(member_record** table, int32_t n);

// qsort comparison over the pointer array: names compared as unsigned bytes, as strcmp does.
int member_name_order(const void* a, const void* b);

void member_table_sort(member_record** table, int32_t n);

// Moves the records, and the names, so that they lie in memory in table order: a sorted table
// is then read front to back by every step after the sort, rather than all over the heap in
// listing order. Where no memory is left for a second copy of the names, they stay.
void member_table_lay_out_in_order(member_record** table, int32_t n);

// Gives record 0 the offset header_size and each further record the end of the one before,
// in table order. Returns -1 when every offset fits a 32-bit field, or else the number of the
// first record whose offset would pass 2^31 - 1 (the offsets from it on are not set).
int32_t member_table_layout(member_record** table, int32_t n, int64_t header_size);
