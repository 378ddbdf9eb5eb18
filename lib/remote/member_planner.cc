// Many members read at once: neighbours merged into one range, the ranges asked for side by side.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/archive_index.h"
#include "lib/remote/side_by_side.h"
#include "lib/remote/url_source.h"

namespace {

// Members read side by side: planned as ranges of neighbouring members (a gap of at most
// merge_gap between them, merge_limit in all), each range asked for exactly on a connection of
// its own, taken in turn by up to `connections` threads.
constexpr int64_t merge_gap = 64 * 1024;
constexpr int64_t merge_limit = part_size;

struct member_ranges {
  url_source* source;
  const qar_archive* archive;
  const uint32_t* indexes;
  void* const* buffers;
  const size_t* order;  // the places of `indexes` by their members' offsets
  size_t* starts;       // range k is order[starts[k] .. starts[k + 1])
  size_t range_count;
  size_t next_range;  // atomic
  qar_result* results;  // by place
  int* errors;          // by place: errno of a failure
};

void read_member_range(member_ranges& job, size_t k, char** scratch) {
  const entry_record* const records = job.archive->records;
  const size_t first = job.starts[k];
  const size_t end = job.starts[k + 1];
  const entry_record& lead = records[job.indexes[job.order[first]]];
  const int64_t start = lead.offset;
  int64_t stop = start;
  for (size_t m = first; m < end; ++m) {
    const entry_record& r = records[job.indexes[job.order[m]]];
    if (r.offset + static_cast<int64_t>(r.length) > stop) stop = r.offset + r.length;
  }
  const size_t length = static_cast<size_t>(stop - start);
  qar_result result = QAR_OK;
  size_t got = 0;
  if (end - first == 1) {
    // One member: straight into its buffer (in parts side by side when it is large).
    void* const into = job.buffers[job.order[first]];
    result = length > static_cast<size_t>(merge_limit)
                 ? url_read_at(job.source, into, length, start, stop, &got)
                 : read_range(job.source, into, length, start, stop, true, &got);
  } else {
    if (*scratch == nullptr) *scratch = static_cast<char*>(std::malloc(merge_limit));
    result = *scratch == nullptr
                 ? QAR_ERROR_NO_MEMORY
                 : read_range(job.source, *scratch, length, start, stop, true, &got);
    for (size_t m = first; result == QAR_OK && got == length && m < end; ++m) {
      const entry_record& r = records[job.indexes[job.order[m]]];
      std::memcpy(job.buffers[job.order[m]], *scratch + (r.offset - start),
                  static_cast<size_t>(r.length));
    }
  }
  if (result == QAR_OK && got < length) {
    note_failure(job.source, "the reply ended before the range asked");
    result = QAR_ERROR_SOURCE;
  }
  const int error = errno;
  for (size_t m = first; m < end; ++m) {
    job.results[job.order[m]] = result;
    job.errors[job.order[m]] = error;
  }
}

void* read_member_ranges(void* context) {
  member_ranges& job = *static_cast<member_ranges*>(context);
  char* scratch = nullptr;
  for (;;) {
    const size_t k = __atomic_fetch_add(&job.next_range, 1, __ATOMIC_RELAXED);
    if (k >= job.range_count) break;
    read_member_range(job, k, &scratch);
  }
  std::free(scratch);
  return nullptr;
}

qar_result read_members_side_by_side(const qar_archive* archive, url_source* source,
                                     const uint32_t* indexes, size_t count, void* const* buffers,
                                     size_t* failed) {
  size_t* const order = static_cast<size_t*>(std::malloc(count * sizeof(size_t) + 1));
  size_t* const starts = static_cast<size_t*>(std::malloc((count + 1) * sizeof(size_t)));
  qar_result* const results = static_cast<qar_result*>(std::calloc(count + 1, sizeof(qar_result)));
  int* const errors = static_cast<int*>(std::calloc(count + 1, sizeof(int)));
  qar_result outcome = QAR_OK;
  if (order == nullptr || starts == nullptr || results == nullptr || errors == nullptr) {
    outcome = QAR_ERROR_NO_MEMORY;
  } else if (!members_by_offset(archive, indexes, count, order)) {
    outcome = QAR_ERROR_INVALID_ARGUMENT;
  }
  if (outcome == QAR_OK) {
    // The plan: empty and cut members are done with at once; the rest in ranges, in order.
    size_t kept = 0;  // members to read, moved to the front of `order`
    size_t ranges = 0;
    int64_t range_start = 0;
    int64_t range_end = 0;
    bool alone = false;
    for (size_t k = 0; k < count; ++k) {
      const size_t place = order[k];
      const entry_record& r = archive->records[indexes[place]];
      results[place] = r.cut ? QAR_ERROR_SHORT_FILE : QAR_OK;
      if (r.cut || r.length == 0) continue;
      const int64_t end = r.offset + static_cast<int64_t>(r.length);
      const bool large = r.length > merge_limit;
      const bool joins = ranges > 0 && !alone && !large && r.offset - range_end <= merge_gap &&
                         (end > range_end ? end : range_end) - range_start <= merge_limit;
      if (!joins) {
        starts[ranges++] = kept;
        range_start = r.offset;
        range_end = end;
        alone = large;
      } else if (end > range_end) {
        range_end = end;
      }
      order[kept++] = place;
    }
    starts[ranges] = kept;
    member_ranges job{source, archive, indexes, buffers, order, starts, ranges, 0, results, errors};
    const int connections = __atomic_load_n(&source->connections, __ATOMIC_RELAXED);
    run_side_by_side(read_member_ranges, &job, ranges, static_cast<size_t>(connections));
    for (size_t place = 0; place < count && outcome == QAR_OK; ++place) {
      if (results[place] != QAR_OK) {
        outcome = results[place];
        errno = errors[place];
        if (failed != nullptr) *failed = place;
      }
    }
  }
  std::free(order);
  std::free(starts);
  std::free(results);
  std::free(errors);
  return outcome;
}

}  // namespace

qar_result read_members_unchecked(const qar_archive* archive, const uint32_t* indexes,
                                  size_t count, void* const* buffers, size_t* failed) {
  if (archive == nullptr || (count > 0 && (indexes == nullptr || buffers == nullptr))) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  if (archive->reader.read_at != url_read_at) {
    return read_members_in_turn(archive, indexes, count, buffers, failed);
  }
  return read_members_side_by_side(archive, static_cast<url_source*>(archive->reader.context),
                                   indexes, count, buffers, failed);
}
