// The trailer: what an archive may carry after its last member's data, where no reader of the
// plain format looks. It holds a CRC-32C of every member's bytes with its mode and modification
// time, the folders of the packed tree, a CRC-32C of the count and the index, and a map of every
// K-th name's place in the index. A fixed end record closes the file, so that a reader finds the
// trailer from the file's end in one read. All numbers little-endian.
//
//   body:
//     "QART"                      4 bytes
//     entry count                 u32   (the index's count)
//     folder count                u32
//     map count                   u32
//     map step K                  u32   (0 when the map is empty)
//     index CRC-32C               u32   (of the file's bytes from 0 to the end of the index)
//     entries, in index order     entry count x 20 bytes:
//       CRC-32C u32, mode u32, seconds since 1970 i64, nanoseconds u32
//     folders, in name order      folder count x (name length u32, name, mode u32,
//                                                  seconds i64, nanoseconds u32)
//     map                         map count x (name length u32, name, index position u32):
//                                 entry k * K's name and where its record starts in the file
//   end record                    24 bytes:
//     body CRC-32C u32, trailer length u64 (body and end record), version u16 (1),
//     reserved u16 (0), "QARTRAIL" 8 bytes
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t trailer_end_size = 24;
constexpr size_t trailer_head_size = 24;  // "QART" and five u32
constexpr size_t trailer_entry_size = 20;
constexpr uint16_t trailer_version = 1;

// What the last bytes of a file say.
enum class trailer_end_kind {
  none,             // no end record: an archive of the plain format
  found,            // an end record of a version this code reads
  unknown_version,  // an end record of a later version: read as if there were none
  damaged,          // the magic, with a length that cannot be
};

struct trailer_end {
  uint32_t body_crc;
  uint64_t length;  // the whole trailer's
  uint16_t version;
};

// Reads the end record from a file's last trailer_end_size bytes (`file_size` bytes in all;
// `data_end`: where the index ends, which the trailer must not reach into).
trailer_end_kind read_trailer_end(const unsigned char last[trailer_end_size], int64_t file_size,
                                  int64_t data_end, trailer_end* end);

struct trailer_entry {
  uint32_t crc;
  uint32_t mode;
  int64_t seconds;
  uint32_t nanoseconds;
};

// A trailer's body, checked: every count within its bytes, every name inside them.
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

// Checks the body (`size` bytes, without the end record) against its CRC and the index's
// count; null when it is sound, else why not (a text of its own).
const char* read_trailer_body(const unsigned char* body, size_t size, const trailer_end& end,
                              uint32_t index_count, trailer_view* view);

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

// Writing: the body's head, an entry, a folder or a map record appended to `out` (the caller
// sizes it: trailer_head_size, trailer_entry_size, 20 + name, 8 + name), then the end record.
void put_trailer_head(unsigned char* out, uint32_t entry_count, uint32_t folder_count,
                      uint32_t map_count, uint32_t map_step, uint32_t index_crc);
void put_trailer_entry(unsigned char* out, const trailer_entry& entry);
size_t put_trailer_folder(unsigned char* out, const trailer_folder& folder);
size_t put_trailer_map_point(unsigned char* out, const trailer_map_point& point);
void put_trailer_end(unsigned char out[trailer_end_size], uint32_t body_crc, uint64_t length);
