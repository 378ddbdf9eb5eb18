// Opening a large archive on a server for a few names: the trailer's map says which stretch of
// the index holds each name, and only those stretches (with their entries' checksums) are
// read, side by side, never the whole index. For 1,000,000 members that is some 32 KB of index
// and 20 KB of checksums a name, against 32 MB.
//
// The map is not covered by a checksum that can be checked without the whole trailer, so what
// it says is checked against the index itself: a stretch starts with the map's name, holds its
// entries in order and ends where the next one starts. Anything else, and the archive is
// opened whole, as if there were no map.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/archive_format.h"
#include "common/archive_trailer.h"
#include "lib/archive_checks.h"
#include "lib/archive_index.h"
#include "lib/remote/side_by_side.h"
#include "platform/memory_blocks.h"

namespace {

// An index the first read holds is read whole anyway.
constexpr uint32_t whole_below = 64 * 1024;
// The most a stretch of index may take; an archive whose stretches are larger (names of many
// KiB) is opened whole, in a buffer that grows with what is read.
constexpr int64_t most_stretch_bytes = 16 << 20;
constexpr size_t most_reads_at_once = 8;

struct map_point {
  const char* name;
  uint32_t name_length;
  int64_t position;
};

// One read of the plan: a stretch of index or of checksums.
struct planned_read {
  int64_t position;
  size_t size;
  unsigned char* bytes;
  size_t got;
  qar_result result;
};

struct reads_side_by_side {
  const qar_reader* reader;
  planned_read* reads;
  size_t count;
  size_t next;  // atomic
};

void* take_reads(void* context) {
  reads_side_by_side* const job = static_cast<reads_side_by_side*>(context);
  for (;;) {
    const size_t k = __atomic_fetch_add(&job->next, 1, __ATOMIC_RELAXED);
    if (k >= job->count) return nullptr;
    planned_read& read = job->reads[k];
    read.result = job->reader->read_at(job->reader->context, read.bytes, read.size, read.position,
                                       read.position + static_cast<int64_t>(read.size), &read.got);
  }
}

qar_result read_exactly(const qar_reader* reader, int64_t position, void* into, size_t size) {
  size_t got = 0;
  const qar_result result =
      reader->read_at(reader->context, into, size, position, position + static_cast<int64_t>(size), &got);
  if (result != QAR_OK) return result;
  return got == size ? QAR_OK : QAR_ERROR_SHORT_FILE;
}

// A stretch of the index: the entries from `first_entry` on, `entries` of them, whose bytes
// start at `position`; `end` is where the next stretch starts (-1 for the last, whose end is
// known only from its entries).
struct stretch {
  uint32_t point;
  uint32_t first_entry;
  uint32_t entries;
  int64_t position;
  int64_t end;
  planned_read* index_read;
  planned_read* checks_read;
};

struct found_entry {
  const char* name;  // in its stretch's bytes
  uint32_t name_length;
  int32_t offset;
  int32_t length;
  const unsigned char* check;  // its 20 bytes of the trailer
};

// Walks the stretch's entries, checked as the open checks them and against the map; calls
// `each(k, name, length, offset, member_length)` for each. False when they do not hold together
// (or the bytes read end before the last entry: *short_by_bytes then says so).
template <typename Each>
bool walk_stretch(const stretch& s, const map_point& point, const unsigned char* bytes,
                  size_t size, bool* short_by_bytes, Each each) {
  *short_by_bytes = false;
  size_t at = 0;
  const char* previous = nullptr;
  uint32_t previous_length = 0;
  for (uint32_t k = 0; k < s.entries; ++k) {
    if (size - at < static_cast<size_t>(index_entry_fixed_size)) {
      *short_by_bytes = true;
      return false;
    }
    const int32_t name_length = decode_i32(bytes + at);
    if (name_length < 0) return false;
    if (size - at - index_entry_fixed_size < static_cast<size_t>(name_length)) {
      *short_by_bytes = true;
      return false;
    }
    const char* const name = reinterpret_cast<const char*>(bytes + at + field_size);
    const size_t length = static_cast<size_t>(name_length);
    const int32_t offset = decode_i32(bytes + at + field_size + length);
    const int32_t member_length = decode_i32(bytes + at + 2 * field_size + length);
    if (offset < 0 || member_length < 0) return false;
    if (k == 0 && compare_names(name, length, point.name, point.name_length) != 0) return false;
    if (previous != nullptr && compare_names(previous, previous_length, name, length) > 0) {
      return false;
    }
    each(k, name, static_cast<uint32_t>(length), offset, member_length);
    previous = name;
    previous_length = static_cast<uint32_t>(length);
    at += index_entry_fixed_size + length;
  }
  return s.end < 0 || static_cast<int64_t>(at) == s.end - s.position;
}

// The points of the map, checked to be where a writer puts them: entry 0 first, one every
// `step` entries, names in order, places rising within the index's room.
map_point* points_of(const trailer_view& view, uint32_t count, int64_t file_size) {
  const uint64_t expected = (uint64_t{count} + view.map_step - 1) / view.map_step;
  if (view.map_count == 0 || view.map_count != expected) return nullptr;
  map_point* const points =
      static_cast<map_point*>(std::malloc(size_t{view.map_count} * sizeof(map_point)));
  if (points == nullptr) return nullptr;
  size_t at = 0;
  trailer_map_point point;
  for (uint32_t k = 0; k < view.map_count; ++k) {
    if (!next_trailer_map_point(view, &at, &point)) break;
    points[k] = map_point{point.name, point.name_length, point.index_position};
    const bool in_place =
        k == 0 ? points[k].position == archive_count_size
               : points[k].position > points[k - 1].position &&
                     compare_names(points[k - 1].name, points[k - 1].name_length, point.name,
                                   point.name_length) <= 0;
    if (!in_place || points[k].position >= file_size) {
      std::free(points);
      return nullptr;
    }
  }
  return points;
}

// The point whose stretch holds `name`, if any stretch does: the last point before it, or the
// point that is the name itself.
int64_t point_for(const map_point* points, uint32_t point_count, const char* name, size_t length) {
  const map_point* const after = std::upper_bound(
      points, points + point_count, 0, [&](int, const map_point& p) {
        return compare_names(name, length, p.name, p.name_length) < 0;
      });
  return static_cast<int64_t>(after - points) - 1;
}

// Everything the open by map holds while it works; released at its end.
struct map_open {
  map_point* points = nullptr;
  // Each name's point (-1: before every point), then the same sorted, each once.
  int64_t* wanted = nullptr;
  stretch* stretches = nullptr;
  size_t stretch_count = 0;
  planned_read* reads = nullptr;
  found_entry* found = nullptr;
  size_t found_count = 0;
};

void release(map_open* open) {
  for (size_t k = 0; open->reads != nullptr && k < 2 * open->stretch_count; ++k) {
    std::free(open->reads[k].bytes);
  }
  std::free(open->reads);
  std::free(open->stretches);
  std::free(open->wanted);
  std::free(open->points);
  std::free(open->found);
}

// Makes the handle: the found entries in name order, each once, with their checksums as a
// trailer already read.
qar_result make_handle(const qar_reader* reader, map_open* open, const trailer_end& end,
                       uint32_t count, qar_archive** archive) {
  found_entry* const found = open->found;
  std::sort(found, found + open->found_count, [](const found_entry& a, const found_entry& b) {
    return compare_names(a.name, a.name_length, b.name, b.name_length) < 0;
  });
  size_t kept = 0;
  size_t name_bytes = 0;
  for (size_t k = 0; k < open->found_count; ++k) {
    if (kept > 0 && compare_names(found[kept - 1].name, found[kept - 1].name_length, found[k].name,
                                  found[k].name_length) == 0) {
      continue;
    }
    found[kept++] = found[k];
    name_bytes += found[k].name_length;
  }
  const size_t block_size = sizeof(qar_archive) + kept * sizeof(entry_record) + name_bytes;
  void* const block = memory_block_resize(nullptr, 0, block_size);
  archive_checks* const checks = new_archive_checks();
  unsigned char* const check_bytes =
      static_cast<unsigned char*>(std::malloc(kept * trailer_entry_size + 1));
  if (block == nullptr || checks == nullptr || check_bytes == nullptr) {
    memory_block_release(block, block_size);
    release_archive_checks(checks);
    std::free(check_bytes);
    return QAR_ERROR_NO_MEMORY;
  }
  qar_archive* const opened = static_cast<qar_archive*>(block);
  *opened = qar_archive{};
  opened->records = reinterpret_cast<entry_record*>(static_cast<char*>(block) + sizeof(qar_archive));
  char* const names = reinterpret_cast<char*>(opened->records + kept);
  size_t names_used = 0;
  for (size_t k = 0; k < kept; ++k) {
    const found_entry& f = found[k];
    std::memcpy(names + names_used, f.name, f.name_length);
    const bool cut = f.length > 0 && int64_t{f.offset} + f.length > reader->size;
    opened->cut_count += cut ? 1 : 0;
    opened->records[k] = entry_record{names_used, static_cast<int32_t>(f.name_length), f.offset,
                                      f.length, cut ? 1u : 0u};
    names_used += f.name_length;
    std::memcpy(check_bytes + k * trailer_entry_size, f.check, trailer_entry_size);
  }
  opened->descriptor = -1;
  opened->reader = *reader;
  opened->file_size = reader->size;
  // (Where the index ends is not known without its last stretch: the least it takes.)
  opened->data_start = archive_count_size + int64_t{index_entry_fixed_size} * count;
  opened->count = static_cast<uint32_t>(kept);
  opened->sorted = true;
  opened->partial = true;
  opened->names = names;
  opened->block_size = block_size;
  opened->checks = checks;
  preload_checks(checks, check_bytes, static_cast<uint32_t>(kept),
                 reader->size - static_cast<int64_t>(end.length), static_cast<int64_t>(end.length));
  *archive = opened;
  return QAR_OK;
}

// Plans, reads and walks the stretches that hold `names`; QAR_OK with open->found set, or
// *declined when the map and the index do not hold together.
qar_result find_in_stretches(const qar_reader* reader, map_open* open, const trailer_view& view,
                             const trailer_end& end, uint32_t count, const qar_name* names,
                             size_t name_count, bool* declined) {
  const uint32_t step = view.map_step;
  const uint32_t point_count = view.map_count;
  const map_point* const points = open->points;
  // Each name's stretch, each stretch once.
  open->wanted = static_cast<int64_t*>(std::malloc(2 * name_count * sizeof(int64_t) + 1));
  open->stretches = static_cast<stretch*>(std::malloc(name_count * sizeof(stretch) + 1));
  if (open->wanted == nullptr || open->stretches == nullptr) return QAR_ERROR_NO_MEMORY;
  int64_t* const wanted = open->wanted;
  for (size_t k = 0; k < name_count; ++k) {
    wanted[k] = point_for(points, point_count, names[k].name, names[k].length);
  }
  int64_t* const distinct = wanted + name_count;
  std::copy(wanted, wanted + name_count, distinct);
  std::sort(distinct, distinct + name_count);
  int64_t* const distinct_end = std::unique(distinct, distinct + name_count);
  // (Names before entry 0's are in no stretch.)
  const int64_t* const chosen = std::lower_bound(distinct, distinct_end, 0);
  const size_t stretch_count = static_cast<size_t>(distinct_end - chosen);
  const int64_t data_end = reader->size - static_cast<int64_t>(end.length);
  for (size_t k = 0; k < stretch_count; ++k) {
    const uint32_t p = static_cast<uint32_t>(chosen[k]);
    const uint32_t first_entry = p * step;
    const uint32_t entries = std::min(step, count - first_entry);
    const int64_t position = points[p].position;
    open->stretches[k] = stretch{p, first_entry, entries, position,
                                 p + 1 < point_count ? points[p + 1].position : -1, nullptr, nullptr};
  }
  open->stretch_count = stretch_count;
  open->reads = static_cast<planned_read*>(std::calloc(2 * stretch_count + 1, sizeof(planned_read)));
  if (open->reads == nullptr) return QAR_ERROR_NO_MEMORY;
  for (size_t k = 0; k < stretch_count; ++k) {
    stretch& s = open->stretches[k];
    // The last stretch's end is guessed from the one before it, twice over.
    int64_t size = s.end >= 0 ? s.end - s.position
                   : s.point > 0 ? 2 * (s.position - points[s.point - 1].position)
                                 : int64_t{whole_below};
    if (s.end < 0 && size > reader->size - s.position) size = reader->size - s.position;
    const int64_t checks_position = data_end + int64_t{trailer_entry_size} * s.first_entry;
    if (size <= 0 || size > most_stretch_bytes) *declined = true;
    s.index_read = &open->reads[2 * k];
    s.checks_read = &open->reads[2 * k + 1];
    *s.index_read = planned_read{s.position, static_cast<size_t>(size), nullptr, 0, QAR_OK};
    *s.checks_read = planned_read{checks_position, size_t{s.entries} * trailer_entry_size,
                                  nullptr, 0, QAR_OK};
  }
  for (size_t k = 0; !*declined && k < 2 * stretch_count; ++k) {
    open->reads[k].bytes = static_cast<unsigned char*>(std::malloc(open->reads[k].size));
    if (open->reads[k].bytes == nullptr) return QAR_ERROR_NO_MEMORY;
  }
  if (*declined) return QAR_OK;
  reads_side_by_side job{reader, open->reads, 2 * stretch_count, 0};
  run_side_by_side(take_reads, &job, 2 * stretch_count, most_reads_at_once);
  for (size_t k = 0; k < 2 * stretch_count; ++k) {
    const planned_read& read = open->reads[k];
    if (read.result != QAR_OK) return read.result;
    if (read.got != read.size) *declined = true;
  }
  open->found = static_cast<found_entry*>(std::malloc(name_count * sizeof(found_entry) + 1));
  if (open->found == nullptr) return QAR_ERROR_NO_MEMORY;
  for (size_t k = 0; !*declined && k < stretch_count; ++k) {
    stretch& s = open->stretches[k];
    bool short_by_bytes = false;
    auto walk = [&](const unsigned char* bytes, size_t size) {
      return walk_stretch(s, points[s.point], bytes, size, &short_by_bytes,
                          [](uint32_t, const char*, uint32_t, int32_t, int32_t) {});
    };
    bool sound = walk(s.index_read->bytes, s.index_read->got);
    // A last stretch longer than guessed: read again, as long as the rest of the file.
    if (!sound && short_by_bytes && s.end < 0 &&
        s.position + static_cast<int64_t>(s.index_read->size) < reader->size) {
      const int64_t size = std::min<int64_t>(reader->size - s.position, most_stretch_bytes);
      unsigned char* const longer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
      if (longer == nullptr) return QAR_ERROR_NO_MEMORY;
      std::free(s.index_read->bytes);
      s.index_read->bytes = longer;
      s.index_read->size = s.index_read->got = static_cast<size_t>(size);
      const qar_result result = read_exactly(reader, s.position, longer, static_cast<size_t>(size));
      if (result != QAR_OK) return result;
      sound = walk(longer, static_cast<size_t>(size));
    }
    if (!sound) *declined = true;
  }
  // Each name looked up in its stretch: the first entry of its name.
  for (size_t n = 0; !*declined && n < name_count; ++n) {
    if (wanted[n] < 0) continue;
    const stretch* const s = std::lower_bound(
        open->stretches, open->stretches + stretch_count, static_cast<uint32_t>(wanted[n]),
        [](const stretch& x, uint32_t p) { return x.point < p; });
    bool short_by_bytes = false;
    bool taken = false;
    walk_stretch(*s, points[s->point], s->index_read->bytes, s->index_read->got, &short_by_bytes,
                 [&](uint32_t k, const char* name, uint32_t length, int32_t offset, int32_t size) {
                   if (taken || compare_names(name, length, names[n].name, names[n].length) != 0) {
                     return;
                   }
                   taken = true;
                   open->found[open->found_count++] = found_entry{
                       name, length, offset, size, s->checks_read->bytes + k * trailer_entry_size};
                 });
  }
  return QAR_OK;
}

}  // namespace

qar_result open_reader_by_map(const qar_reader* reader, const void* tail, size_t tail_length,
                              const qar_name* names, size_t name_count, qar_archive** archive,
                              bool* declined) {
  *declined = true;
  *archive = nullptr;
  const int64_t size = reader->size;
  const unsigned char* const last = static_cast<const unsigned char*>(tail) + tail_length;
  unsigned char head[archive_count_size];
  if (tail_length < trailer_end_size || size < archive_count_size + int64_t{trailer_end_size}) {
    return QAR_OK;
  }
  qar_result result = read_exactly(reader, 0, head, sizeof head);
  if (result != QAR_OK) return result;
  const int32_t claimed = decode_i32(head);
  if (claimed <= 0 || claimed > (size - archive_count_size) / index_entry_fixed_size) return QAR_OK;
  const uint32_t count = static_cast<uint32_t>(claimed);
  trailer_end end;
  const int64_t least_index_end = archive_count_size + int64_t{index_entry_fixed_size} * count;
  if (read_trailer_end(last - trailer_end_size, size, least_index_end, &end) !=
          trailer_end_kind::found ||
      end.entry_count != count || end.map_step == 0 ||
      end.map_bytes > tail_length - trailer_end_size) {
    return QAR_OK;
  }
  map_open open;
  trailer_view view{};
  if (read_trailer_map(last - trailer_end_size - end.map_bytes, end, &view) == nullptr) {
    open.points = points_of(view, count, size);
    if (open.points != nullptr && open.points[view.map_count - 1].position >= whole_below) {
      *declined = false;
      result = find_in_stretches(reader, &open, view, end, count, names, name_count, declined);
      if (result == QAR_OK && !*declined) result = make_handle(reader, &open, end, count, archive);
    }
  }
  release(&open);
  return result;
}
