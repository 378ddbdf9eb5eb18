#include "pack/member_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/name_order.h"

namespace {

// Names are copied into chunks of this size (a longer name gets a chunk of its own), so that a
// table of many members costs a few allocations rather than one per name.
constexpr size_t name_chunk_size = 64 * 1024;

struct name_chunk {
  name_chunk* previous;
  size_t used;
  size_t size;
  // The names follow the header.
};

// What the table owns besides its pointers: the records, in one block, so that they sit
// together in memory and cost one allocation, and the chunks its names are copied into. It
// lies just before the pointer array, in the same allocation.
struct table_storage {
  member_record* records;
  name_chunk* names;  // the newest chunk, which names are taken from
};

table_storage* storage_of(member_record** table) {
  return reinterpret_cast<table_storage*>(reinterpret_cast<char*>(table) - sizeof(table_storage));
}

member_record** table_in(void* block) {
  return reinterpret_cast<member_record**>(static_cast<char*>(block) + sizeof(table_storage));
}

char* chunk_bytes(name_chunk* chunk) { return reinterpret_cast<char*>(chunk + 1); }

void release_names(name_chunk* newest) {
  for (name_chunk* chunk = newest; chunk != nullptr;) {
    name_chunk* const previous = chunk->previous;
    std::free(chunk);
    chunk = previous;
  }
}

size_t record_count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

member_record** member_table_create(int32_t n) {
  const size_t count = record_count(n);
  void* const block = std::malloc(sizeof(table_storage) + count * sizeof(member_record*));
  if (block == nullptr) return nullptr;
  // calloc so that every record starts without a name; one record at least, so that an empty
  // table is still a table.
  member_record* const records =
      static_cast<member_record*>(std::calloc(count > 0 ? count : 1, sizeof(member_record)));
  if (records == nullptr) {
    std::free(block);
    return nullptr;
  }
  *static_cast<table_storage*>(block) = table_storage{records, nullptr};
  member_record** const table = table_in(block);
  for (size_t k = 0; k < count; ++k) table[k] = &records[k];
  return table;
}

bool member_table_grow(member_record*** table, int32_t n, int32_t grown) {
  const size_t count = record_count(n);
  const size_t room = record_count(grown);
  table_storage* const storage = storage_of(*table);
  // Both blocks may move: the pointers are made again from the records. Until then the table
  // is as it was, so a failure leaves it whole.
  member_record* const records =
      static_cast<member_record*>(std::realloc(storage->records, room * sizeof(member_record)));
  if (records == nullptr) return false;
  storage->records = records;
  void* const block = std::realloc(storage, sizeof(table_storage) + room * sizeof(member_record*));
  if (block == nullptr) {
    for (size_t k = 0; k < count; ++k) (*table)[k] = &records[k];
    return false;
  }
  // The records past n are filled before they are read, so they are not cleared: pages of a
  // large table that the scan never reaches are never touched.
  *table = table_in(block);
  for (size_t k = 0; k < room; ++k) (*table)[k] = &records[k];
  return true;
}

bool member_record_set_name(member_record** table, member_record* record, const char* name,
                            size_t length) {
  table_storage* const storage = storage_of(table);
  name_chunk* chunk = storage->names;
  if (chunk == nullptr || chunk->size - chunk->used < length + 1) {
    const size_t size = length + 1 > name_chunk_size ? length + 1 : name_chunk_size;
    chunk = static_cast<name_chunk*>(std::malloc(sizeof(name_chunk) + size));
    if (chunk == nullptr) return false;
    *chunk = name_chunk{storage->names, 0, size};
    storage->names = chunk;
  }
  char* const copy = chunk_bytes(chunk) + chunk->used;
  std::memcpy(copy, name, length);
  copy[length] = '\0';
  chunk->used += length + 1;
  record->name = copy;
  record->name_length = static_cast<int32_t>(length);
  return true;
}

void member_table_release(member_record** table, int32_t /*n*/) {
  table_storage* const storage = storage_of(table);
  release_names(storage->names);
  std::free(storage->records);
  std::free(storage);
}

int member_name_order(const void* a, const void* b) {
  const member_record* const left = *static_cast<member_record* const*>(a);
  const member_record* const right = *static_cast<member_record* const*>(b);
  return compare_names(left->name, static_cast<size_t>(left->name_length), right->name,
                       static_cast<size_t>(right->name_length));
}

namespace {

// A record beside its name's first eight bytes as one number that orders as the bytes do
// (missing bytes as zero): where two heads differ, they give the order of the names.
struct sort_entry {
  uint64_t head;
  member_record* record;
};

uint64_t name_head(const member_record& record) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, record.name, record.name_length < 8 ? record.name_length : 8);
  uint64_t head = 0;
  for (unsigned char byte : bytes) head = head << 8 | byte;
  return head;
}

bool sorts_before(const member_record* left, const member_record* right) {
  return member_name_order(&left, &right) < 0;
}

}  // namespace

// Names in one directory differ, so the order is the same whichever sort gives it. Reaching a
// name through its record and its chunk costs two cache misses a comparison once the table
// outgrows the cache, so the sort runs over the heads beside their records, in one array, and
// follows a record only where two heads agree. Where no memory is left for that array, the
// records are sorted as they stand.
void member_table_sort(member_record** table, int32_t n) {
  const size_t count = record_count(n);
  sort_entry* const entries = static_cast<sort_entry*>(std::malloc(count * sizeof(sort_entry) + 1));
  if (entries == nullptr) {
    std::sort(table, table + count, sorts_before);
    return;
  }
  for (size_t k = 0; k < count; ++k) entries[k] = sort_entry{name_head(*table[k]), table[k]};
  std::sort(entries, entries + count, [](const sort_entry& left, const sort_entry& right) {
    if (left.head != right.head) return left.head < right.head;
    return sorts_before(left.record, right.record);
  });
  for (size_t k = 0; k < count; ++k) table[k] = entries[k].record;
  std::free(entries);
}

void member_table_lay_out_in_order(member_record** table, int32_t n) {
  const size_t count = record_count(n);
  table_storage* const storage = storage_of(table);
  member_record* const records = storage->records;
  // The names first, copied in table order into one chunk; where no memory is left for it,
  // they stay where they are.
  size_t name_bytes = 0;
  for (size_t k = 0; k < count; ++k) name_bytes += static_cast<size_t>(table[k]->name_length) + 1;
  name_chunk* const chunk = static_cast<name_chunk*>(std::malloc(sizeof(name_chunk) + name_bytes));
  if (chunk != nullptr) {
    *chunk = name_chunk{nullptr, name_bytes, name_bytes};
    char* at = chunk_bytes(chunk);
    for (size_t k = 0; k < count; ++k) {
      const size_t size = static_cast<size_t>(table[k]->name_length) + 1;
      std::memcpy(at, table[k]->name, size);
      table[k]->name = at;
      at += size;
    }
    release_names(storage->names);
    storage->names = chunk;
  }
  // Then the records, moved in place along the cycles of the order: slot k takes the record
  // that table[k] points at. A slot whose pointer already points at it is in place.
  for (size_t k = 0; k < count; ++k) {
    if (table[k] == &records[k]) continue;
    const member_record first = records[k];
    size_t slot = k;
    for (;;) {
      const size_t from = static_cast<size_t>(table[slot] - records);
      table[slot] = &records[slot];
      if (from == k) {
        records[slot] = first;
        break;
      }
      records[slot] = records[from];
      slot = from;
    }
  }
}

int32_t member_table_layout(member_record** table, int32_t n, int64_t header_size) {
  int64_t offset = header_size;
  for (int32_t k = 0; k < n; ++k) {
    if (offset > INT32_MAX) return k;
    table[k]->offset = static_cast<int32_t>(offset);
    offset += table[k]->length;
  }
  return -1;
}
