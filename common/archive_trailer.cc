/*
 * Checks, walks and composes trailers in bytes the caller holds, without allocating.
 * read_trailer_end comes first: its `found` vouches for the lengths that read_trailer and
 * read_trailer_map then subtract and walk. Those two fill a view whose pointers, like the names
 * later taken from it, lead into the caller's bytes and last no longer than they do. Taking
 * entries, folders and map points from a view repeats none of the checks, so it must have passed
 * them. A writer puts its records in layout order, carries a CRC across them and puts the end
 * record last.
 */
#include "common/archive_trailer.h"

#include <cstring>

#include "common/crc32c.h"

namespace {

// Eight characters without a closing zero, so sizeof gives exactly the 8 bytes compared and
// copied.
constexpr char end_magic[8] = {'Q', 'A', 'R', 'T', 'R', 'A', 'I', 'L'};

uint16_t get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t get32(const unsigned char* at) {
  // Each byte is widened before its shift: as an int, 0x80 or more shifted by 24 would run into
  // the sign bit.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint64_t get64(const unsigned char* at) { return get32(at) | uint64_t{get32(at + 4)} << 32; }

void put16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* at, uint32_t value) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(value >> (8 * k));
}

void put64(unsigned char* at, uint64_t value) {
  put32(at, static_cast<uint32_t>(value));
  put32(at + 4, static_cast<uint32_t>(value >> 32));
}

// Walks `count` records of a name and `fixed` bytes besides it (its length's four among them)
// from `at`; the bytes they take, or SIZE_MAX when they run past `size`.
size_t named_records_size(const unsigned char* at, size_t size, uint32_t count, size_t fixed) {
  size_t used = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (size - used < 4) return SIZE_MAX;
    const uint32_t length = get32(at + used);
    // Subtracting from what is left keeps a huge stored length from wrapping a sum. With `fixed` 8
    // and 12 bytes left, a name of 4 just fits: 12 - 4 - 4 leaves the 4 bytes that follow the
    // name.
    if (size - used - 4 < length || size - used - 4 - length < fixed - 4) return SIZE_MAX;
    used += length + fixed;
  }
  // This may be less than `size`; the callers ask for equality, so leftover bytes are refused too.
  return used;
}

// Walks the map's records (as named_records_size) and checks they are as many as step K asks.
const char* check_map(const unsigned char* map, size_t size, uint32_t entry_count,
                      trailer_view* view) {
  view->map = map;
  view->map_bytes = named_records_size(map, size, view->map_count, trailer_map_fixed_size);
  if (view->map_bytes != size) return "its map is not the size it says";
  // The map names entries 0, K, 2K...: as many as that takes, none without a step.
  const uint64_t points =
      view->map_step == 0 ? 0 : (uint64_t{entry_count} + view->map_step - 1) / view->map_step;
  // With K = 1024, 4,096 entries take 4 points and 4,097 take 5.
  if (view->map_count != points) return "its map does not fit the index";
  return nullptr;
}

// Runs before check_map, which reads the map's count and step from the view.
void view_counts(const trailer_end& end, trailer_view* view) {
  view->entry_count = end.entry_count;
  view->folder_count = end.folder_count;
  view->map_count = end.map_count;
  view->map_step = end.map_step;
  view->index_crc = end.index_crc;
}

}  // namespace

trailer_end_kind read_trailer_end(const unsigned char last[trailer_end_size], int64_t file_size,
                                  int64_t data_end, trailer_end* end) {
  // The size is tested first, so that `last` is not looked at for a file too short to hold an end
  // record.
  if (file_size < static_cast<int64_t>(trailer_end_size) ||
      std::memcmp(last + 44, end_magic, sizeof end_magic) != 0) {
    return trailer_end_kind::none;
  }
  end->entry_count = get32(last);
  end->folder_count = get32(last + 4);
  end->folder_bytes = get32(last + 8);
  end->map_count = get32(last + 12);
  end->map_step = get32(last + 16);
  end->map_bytes = get32(last + 20);
  end->index_crc = get32(last + 24);
  end->trailer_crc = get32(last + 28);
  end->length = get64(last + 32);
  end->version = get16(last + 40);
  // Decided before the lengths are judged: another version may have sections this sum does not
  // know.
  if (end->version != trailer_version) return trailer_end_kind::unknown_version;
  // Added in 64 bits, since the entries alone can pass 32: 300,000,000 of them take 6,000,000,000
  // bytes.
  const uint64_t sections = uint64_t{end->entry_count} * trailer_entry_size + end->folder_bytes +
                            end->map_bytes + trailer_end_size;
  // A file shorter than data_end is ruled out first; the negative difference would otherwise turn
  // into a huge unsigned one.
  if (end->length != sections || file_size < data_end ||
      end->length > static_cast<uint64_t>(file_size - data_end)) {
    return trailer_end_kind::damaged;
  }
  return trailer_end_kind::found;
}

const char* read_trailer(const unsigned char* trailer, const trailer_end& end,
                         uint32_t index_count, trailer_view* view) {
  // The CRC stops at its own field, 28 bytes into the end record: of a 152-byte trailer it covers
  // the first 128.
  const size_t crc_at = end.length - trailer_end_size + 28;
  if (crc32c_extend(0, trailer, crc_at) != end.trailer_crc) {
    return "its checksum does not match its bytes";
  }
  if (end.entry_count != index_count) return "its count of members is not the index's";
  view_counts(end, view);
  view->entries = trailer;
  const size_t entries = size_t{end.entry_count} * trailer_entry_size;
  view->folders = trailer + entries;
  view->folder_bytes =
      named_records_size(view->folders, end.folder_bytes, end.folder_count, trailer_folder_fixed_size);
  if (view->folder_bytes != end.folder_bytes) return "its folders are not the size they say";
  return check_map(view->folders + end.folder_bytes, end.map_bytes, end.entry_count, view);
}

// Leaves no entries to look up, so trailer_entry_at must not be used on this view;
// next_trailer_folder ends at once, although folder_count still holds the recorded number.
const char* read_trailer_map(const unsigned char* map, const trailer_end& end, trailer_view* view) {
  view_counts(end, view);
  view->entries = nullptr;
  view->folders = nullptr;
  view->folder_bytes = 0;
  return check_map(map, end.map_bytes, end.entry_count, view);
}

// `entry` must be below entry_count; nothing here checks it.
trailer_entry trailer_entry_at(const trailer_view& view, uint32_t entry) {
  const unsigned char* const at = view.entries + size_t{entry} * trailer_entry_size;
  return trailer_entry{get32(at), get32(at + 4), static_cast<int64_t>(get64(at + 8)),
                       get32(at + 16)};
}

// `*at` is a byte offset, not a record number: start it at 0 and leave it to this function to
// advance. The name has no closing zero, so use name_length.
bool next_trailer_folder(const trailer_view& view, size_t* at, trailer_folder* folder) {
  if (*at >= view.folder_bytes) return false;
  const unsigned char* const record = view.folders + *at;
  folder->name_length = get32(record);
  folder->name = reinterpret_cast<const char*>(record + 4);
  const unsigned char* const after = record + 4 + folder->name_length;
  folder->mode = get32(after);
  folder->seconds = static_cast<int64_t>(get64(after + 4));
  folder->nanoseconds = get32(after + 12);
  *at += trailer_folder_fixed_size + folder->name_length;
  return true;
}

bool next_trailer_map_point(const trailer_view& view, size_t* at, trailer_map_point* point) {
  if (*at >= view.map_bytes) return false;
  const unsigned char* const record = view.map + *at;
  point->name_length = get32(record);
  point->name = reinterpret_cast<const char*>(record + 4);
  point->index_position = get32(record + 4 + point->name_length);
  *at += trailer_map_fixed_size + point->name_length;
  return true;
}

// Times before 1970 survive the unsigned cast: it keeps the bits, and trailer_entry_at casts them
// back.
void put_trailer_entry(unsigned char* out, const trailer_entry& entry) {
  put32(out, entry.crc);
  put32(out + 4, entry.mode);
  put64(out + 8, static_cast<uint64_t>(entry.seconds));
  put32(out + 16, entry.nanoseconds);
}

// Returns the bytes written, for the caller to advance by: a 5-byte name makes a 25-byte record.
size_t put_trailer_folder(unsigned char* out, const trailer_folder& folder) {
  put32(out, folder.name_length);
  std::memcpy(out + 4, folder.name, folder.name_length);
  unsigned char* const after = out + 4 + folder.name_length;
  put32(after, folder.mode);
  put64(after + 4, static_cast<uint64_t>(folder.seconds));
  put32(after + 12, folder.nanoseconds);
  return trailer_folder_fixed_size + folder.name_length;
}

size_t put_trailer_map_point(unsigned char* out, const trailer_map_point& point) {
  put32(out, point.name_length);
  std::memcpy(out + 4, point.name, point.name_length);
  put32(out + 4 + point.name_length, point.index_position);
  return trailer_map_fixed_size + point.name_length;
}

void put_trailer_end(unsigned char out[trailer_end_size], const trailer_end& end,
                     uint32_t crc_so_far) {
  put32(out, end.entry_count);
  put32(out + 4, end.folder_count);
  put32(out + 8, end.folder_bytes);
  put32(out + 12, end.map_count);
  put32(out + 16, end.map_step);
  put32(out + 20, end.map_bytes);
  put32(out + 24, end.index_crc);
  // The first 28 bytes must already be in `out`, as the CRC is taken from there. The trailer_crc
  // and version in `end` are not used.
  put32(out + 28, crc32c_extend(crc_so_far, out, 28));
  put64(out + 32, end.length);
  put16(out + 40, trailer_version);
  put16(out + 42, 0);
  std::memcpy(out + 44, end_magic, sizeof end_magic);
}

// Starts the chain: its result goes to index_crc_extend_entry for the first entry, and each result
// on to the next.
uint32_t index_crc_of_count(uint32_t count) {
  unsigned char bytes[4];
  put32(bytes, count);
  return crc32c_extend(0, bytes, 4);
}

// Feeds the fields in the order the index stores them: name length, name, offset, length. Another
// order would give another CRC.
uint32_t index_crc_extend_entry(uint32_t crc, const char* name, uint32_t name_length,
                                int32_t offset, int32_t length) {
  unsigned char fields[8];
  put32(fields, name_length);
  crc = crc32c_extend(crc, fields, 4);
  crc = crc32c_extend(crc, name, name_length);
  put32(fields, static_cast<uint32_t>(offset));
  put32(fields + 4, static_cast<uint32_t>(length));
  return crc32c_extend(crc, fields, 8);
}

// The smallest index with a map, 4,096 entries, gets 4 points: entries 0, 1,024, 2,048 and 3,072.
uint32_t trailer_map_step_for(uint32_t count) { return count < 4096 ? 0 : 1024; }
