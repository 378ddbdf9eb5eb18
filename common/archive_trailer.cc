#include "common/archive_trailer.h"

#include <cstring>

#include "common/crc32c.h"

namespace {

constexpr char body_magic[4] = {'Q', 'A', 'R', 'T'};
constexpr char end_magic[8] = {'Q', 'A', 'R', 'T', 'R', 'A', 'I', 'L'};

uint16_t get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t get32(const unsigned char* at) {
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

// Walks `count` records of a name and `fixed` bytes after it from `at`; the bytes they take, or
// SIZE_MAX when they run past `size`.
size_t named_records_size(const unsigned char* at, size_t size, uint32_t count, size_t fixed) {
  size_t used = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (size - used < 4) return SIZE_MAX;
    const uint32_t length = get32(at + used);
    if (size - used - 4 < length || size - used - 4 - length < fixed) return SIZE_MAX;
    used += 4 + length + fixed;
  }
  return used;
}

}  // namespace

trailer_end_kind read_trailer_end(const unsigned char last[trailer_end_size], int64_t file_size,
                                  int64_t data_end, trailer_end* end) {
  if (file_size < static_cast<int64_t>(trailer_end_size) ||
      std::memcmp(last + 16, end_magic, sizeof end_magic) != 0) {
    return trailer_end_kind::none;
  }
  end->body_crc = get32(last);
  end->length = get64(last + 4);
  end->version = get16(last + 12);
  if (end->version != trailer_version) return trailer_end_kind::unknown_version;
  if (end->length < trailer_end_size + trailer_head_size ||
      end->length > static_cast<uint64_t>(file_size - data_end)) {
    return trailer_end_kind::damaged;
  }
  return trailer_end_kind::found;
}

const char* read_trailer_body(const unsigned char* body, size_t size, const trailer_end& end,
                              uint32_t index_count, trailer_view* view) {
  if (crc32c_extend(0, body, size) != end.body_crc) return "its checksum does not match its bytes";
  if (size < trailer_head_size || std::memcmp(body, body_magic, sizeof body_magic) != 0) {
    return "it does not start as a trailer does";
  }
  view->entry_count = get32(body + 4);
  view->folder_count = get32(body + 8);
  view->map_count = get32(body + 12);
  view->map_step = get32(body + 16);
  view->index_crc = get32(body + 20);
  if (view->entry_count != index_count) return "its count of members is not the index's";
  size_t used = trailer_head_size;
  if ((size - used) / trailer_entry_size < view->entry_count) {
    return "its members' records run past its end";
  }
  view->entries = body + used;
  used += size_t{view->entry_count} * trailer_entry_size;
  view->folders = body + used;
  view->folder_bytes = named_records_size(body + used, size - used, view->folder_count, 16);
  if (view->folder_bytes == SIZE_MAX) return "its folders run past its end";
  used += view->folder_bytes;
  view->map = body + used;
  view->map_bytes = named_records_size(body + used, size - used, view->map_count, 4);
  if (view->map_bytes == SIZE_MAX) return "its map runs past its end";
  used += view->map_bytes;
  // The map names entries 0, K, 2K...: as many as that takes, none without a step.
  const uint64_t points =
      view->map_step == 0 ? 0 : (uint64_t{view->entry_count} + view->map_step - 1) / view->map_step;
  if (view->map_count != points) return "its map does not fit the index";
  if (used != size) return "it holds bytes after its map";
  return nullptr;
}

trailer_entry trailer_entry_at(const trailer_view& view, uint32_t entry) {
  const unsigned char* const at = view.entries + size_t{entry} * trailer_entry_size;
  return trailer_entry{get32(at), get32(at + 4), static_cast<int64_t>(get64(at + 8)),
                       get32(at + 16)};
}

bool next_trailer_folder(const trailer_view& view, size_t* at, trailer_folder* folder) {
  if (*at >= view.folder_bytes) return false;
  const unsigned char* const record = view.folders + *at;
  folder->name_length = get32(record);
  folder->name = reinterpret_cast<const char*>(record + 4);
  const unsigned char* const after = record + 4 + folder->name_length;
  folder->mode = get32(after);
  folder->seconds = static_cast<int64_t>(get64(after + 4));
  folder->nanoseconds = get32(after + 12);
  *at += 4 + folder->name_length + 16;
  return true;
}

bool next_trailer_map_point(const trailer_view& view, size_t* at, trailer_map_point* point) {
  if (*at >= view.map_bytes) return false;
  const unsigned char* const record = view.map + *at;
  point->name_length = get32(record);
  point->name = reinterpret_cast<const char*>(record + 4);
  point->index_position = get32(record + 4 + point->name_length);
  *at += 4 + point->name_length + 4;
  return true;
}

void put_trailer_head(unsigned char* out, uint32_t entry_count, uint32_t folder_count,
                      uint32_t map_count, uint32_t map_step, uint32_t index_crc) {
  std::memcpy(out, body_magic, sizeof body_magic);
  put32(out + 4, entry_count);
  put32(out + 8, folder_count);
  put32(out + 12, map_count);
  put32(out + 16, map_step);
  put32(out + 20, index_crc);
}

void put_trailer_entry(unsigned char* out, const trailer_entry& entry) {
  put32(out, entry.crc);
  put32(out + 4, entry.mode);
  put64(out + 8, static_cast<uint64_t>(entry.seconds));
  put32(out + 16, entry.nanoseconds);
}

size_t put_trailer_folder(unsigned char* out, const trailer_folder& folder) {
  put32(out, folder.name_length);
  std::memcpy(out + 4, folder.name, folder.name_length);
  unsigned char* const after = out + 4 + folder.name_length;
  put32(after, folder.mode);
  put64(after + 4, static_cast<uint64_t>(folder.seconds));
  put32(after + 12, folder.nanoseconds);
  return 4 + size_t{folder.name_length} + 16;
}

size_t put_trailer_map_point(unsigned char* out, const trailer_map_point& point) {
  put32(out, point.name_length);
  std::memcpy(out + 4, point.name, point.name_length);
  put32(out + 4 + point.name_length, point.index_position);
  return 4 + size_t{point.name_length} + 4;
}

void put_trailer_end(unsigned char out[trailer_end_size], uint32_t body_crc, uint64_t length) {
  put32(out, body_crc);
  put64(out + 4, length);
  put16(out + 12, trailer_version);
  put16(out + 14, 0);
  std::memcpy(out + 16, end_magic, sizeof end_magic);
}
