// Feeds arbitrary bytes to the trailer's reader as the end of an archive whose index holds as
// many entries as the first four bytes say: the end record, then the map alone, then the whole
// trailer, then every entry, folder and map record it claims. Each must lie inside the bytes given; anything else is
// a clean refusal, never a read outside them (the sanitizers watch) or a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/archive_trailer.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "trailer_fuzzer: %s\n", what);
  std::abort();
}

void inside(const unsigned char* at, size_t size, const unsigned char* body, size_t body_size) {
  if (at < body || at + size > body + body_size) fail("a record lies outside the body");
}

// Walks the records that `next` gives (a name and `fixed` bytes each); how many there were.
template <typename Record, typename Next>
uint32_t walk(const trailer_view& view, Next next, size_t fixed, const unsigned char* body,
              size_t body_size) {
  size_t at = 0;
  Record record;
  uint32_t count = 0;
  while (next(view, &at, &record)) {
    inside(reinterpret_cast<const unsigned char*>(record.name), record.name_length + fixed, body,
           body_size);
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 + trailer_end_size) return 0;
  uint32_t index_count;
  std::memcpy(&index_count, data, 4);
  index_count %= 4096;
  trailer_end end;
  const trailer_end_kind kind =
      read_trailer_end(data + size - trailer_end_size, static_cast<int64_t>(size), 4, &end);
  if (kind != trailer_end_kind::found) return 0;
  if (end.length > size - 4) fail("a trailer longer than the bytes after the index was taken");
  const unsigned char* const body = data + size - end.length;
  const size_t body_size = end.length - trailer_end_size;
  // The map alone, as a reader that fetched the file's end takes it.
  trailer_view map_view;
  if (read_trailer_map(body + body_size - end.map_bytes, end, &map_view) == nullptr &&
      walk<trailer_map_point>(map_view, next_trailer_map_point, 4, body, body_size) !=
          map_view.map_count) {
    fail("the map points walked are not the count");
  }
  trailer_view view;
  if (read_trailer(body, end, index_count, &view) != nullptr) return 0;
  for (uint32_t k = 0; k < view.entry_count; ++k) {
    inside(view.entries + size_t{k} * trailer_entry_size, trailer_entry_size, body, body_size);
    trailer_entry_at(view, k);
  }
  if (walk<trailer_folder>(view, next_trailer_folder, 16, body, body_size) != view.folder_count) {
    fail("the folders walked are not the count");
  }
  if (walk<trailer_map_point>(view, next_trailer_map_point, 4, body, body_size) != view.map_count) {
    fail("the map points walked are not the count");
  }
  return 0;
}
