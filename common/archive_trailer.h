// The trailer: what an archive may carry after its last member's data, where no reader of the
// plain format looks. It holds a CRC-32C of every member's bytes with its mode and modification
// time, the folders of the packed tree, a CRC-32C of the count and the index, and a map of every
// K-th name's place in the index. Its fixed part closes the file, with the map just before it,
// so that one read of the file's end finds the trailer and the map. All numbers little-endian.
//
//   entries, in index order     entry count x 20 bytes:
//                               CRC-32C u32, mode u32, seconds since 1970 i64, nanoseconds u32
//                               (mode 0: no mode or time recorded for that entry)
//   folders, in name order      name length u32, name, mode u32, seconds i64, nanoseconds u32
//   map                         name length u32, name, index position u32: entry k * K's name
//                               and where its record starts in the file, k = 0, 1, ...
//   end record                  52 bytes:
//     0  entry count u32 (the index's)   4  folder count u32    8  folders' bytes u32
//     12 map count u32                   16 map step K u32 (0: no map)   20 map's bytes u32
//     24 index CRC-32C u32 (of the file's bytes from 0 to the end of the index)
//     28 trailer CRC-32C u32 (of every trailer byte before this field)
//     32 trailer length u64 (all of it, end record included)
//     40 version u16 (1)   42 reserved u16 (0)   44 "QARTRAIL"
//
// A reader takes the last 52 bytes: without "QARTRAIL" the archive has no trailer; with another
// version it reads the archive as if there were none (a later version may add what this one
// cannot check, never change what the plain format means).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t trailer_end_size = 52;
constexpr size_t trailer_entry_size = 20;
constexpr size_t trailer_folder_fixed_size = 20;  // besides the name
constexpr size_t trailer_map_fixed_size = 8;      // besides the name
constexpr uint16_t trailer_version = 1;

// What the last bytes of a file say.
enum class trailer_end_kind {
  none,             // no end record: an archive of the plain format
  found,            // an end record of a version this code reads
  unknown_version,  // an end record of a later version: read as if there were none
  damaged,          // the magic, with lengths that cannot be
};

struct trailer_end {
  uint32_t entry_count;
  uint32_t folder_count;
  uint32_t folder_bytes;
  uint32_t map_count;
  uint32_t map_step;
  uint32_t map_bytes;
  uint32_t index_crc;
  uint32_t trailer_crc;
  uint64_t length;  // the whole trailer's
  uint16_t version;
};

// Reads the end record from a file's last trailer_end_size bytes (`file_size` bytes in all;
// `data_end`: where the index ends, which the trailer must not reach into). `found` promises
// that the sections' sizes add up to the length.
trailer_end_kind read_trailer_end(const unsigned char last[trailer_end_size], int64_t file_size,
                                  int64_t data_end, trailer_end* end);

struct trailer_entry {
  uint32_t crc;
  uint32_t mode;
  int64_t seconds;
  uint32_t nanoseconds;
};

// A trailer, checked: every count within its bytes, every name inside them.
struct trailer_view {
  uint32_t entry_count;
  uint32_t folder_count;
  uint32_t map_count;
  uint32_t map_step;
  uint32_t index_crc;
  const unsigned char* entries;  // entry_count x trailer_entry_size
  const unsigned char* folders;  // folder_count records
  size_t folder_bytes;
  const unsigned char* map;  // map_count records
  size_t map_bytes;
};

// Checks the whole trailer (`end.length` bytes at `trailer`, end record included) against its
// CRC and the index's count; null when it is sound, else why not (a text of its own).
const char* read_trailer(const unsigned char* trailer, const trailer_end& end,
                         uint32_t index_count, trailer_view* view);

// The map alone, from the end.map_bytes bytes before the end record (a reader that fetched the
// file's end): its records walked and bounded, not checked against the trailer's CRC (that
// takes the whole trailer). Null when they hold together, else why not.
const char* read_trailer_map(const unsigned char* map, const trailer_end& end, trailer_view* view);

trailer_entry trailer_entry_at(const trailer_view& view, uint32_t entry);

// One folder or one map record, taken in turn from `*at` (the view's folders or map); false at
// the end.
struct trailer_folder {
  const char* name;
  uint32_t name_length;
  uint32_t mode;
  int64_t seconds;
  uint32_t nanoseconds;
};
bool next_trailer_folder(const trailer_view& view, size_t* at, trailer_folder* folder);

struct trailer_map_point {
  const char* name;
  uint32_t name_length;
  uint32_t index_position;
};
bool next_trailer_map_point(const trailer_view& view, size_t* at, trailer_map_point* point);

// Writing: an entry, a folder or a map record into `out` (the caller sizes it:
// trailer_entry_size, or the fixed size and the name), then the end record, whose CRC extends
// `crc_so_far` (of every trailer byte before it) over its own first 28 bytes.
void put_trailer_entry(unsigned char* out, const trailer_entry& entry);
size_t put_trailer_folder(unsigned char* out, const trailer_folder& folder);
size_t put_trailer_map_point(unsigned char* out, const trailer_map_point& point);
void put_trailer_end(unsigned char out[trailer_end_size], const trailer_end& end,
                     uint32_t crc_so_far);

// The index's CRC-32C as its bytes would give it, from its fields: the count's, then each
// entry's in index order. For whoever holds the index parsed (a reader) or about to be written.
uint32_t index_crc_of_count(uint32_t count);
uint32_t index_crc_extend_entry(uint32_t crc, const char* name, uint32_t name_length,
                                int32_t offset, int32_t length);

// The map's step for an index of `count` entries: none for an index a reader takes in one or two
// reads anyway, else every 1,024th entry (for 1,000,000 members of 25-byte names, 977 points
// and some 32 KB; a name is then found in a stretch of 1,024 entries).
uint32_t trailer_map_step_for(uint32_t count);
