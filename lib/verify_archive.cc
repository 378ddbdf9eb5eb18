// Verifying an open archive: its entries one by one, then how the members' data covers the
// file after the index.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/member_name_safety.h"
#include "lib/archive_index.h"
#include "platform/files.h"

namespace {

struct reporter {
  qar_finding_callback callback;
  void* context;
  bool stopped = false;

  void report(qar_finding_kind kind, int64_t entry, int64_t other, int64_t position,
              int64_t size) {
    if (stopped) return;
    const qar_finding finding{kind, entry, other, position, size};
    stopped = callback(context, &finding) != 0;
  }
};

// How extraction takes the name: 0, or the finding that says it refuses it.
int name_refusal(const char* name, size_t length, char* terminated) {
  if (length == 0 || length > static_cast<size_t>(longest_extracted_name) ||
      std::memchr(name, '\0', length) != nullptr) {
    return QAR_FINDING_NAME_REFUSED;
  }
  std::memcpy(terminated, name, length);
  terminated[length] = '\0';
  if (!member_name_is_safe(terminated, name_rules::posix)) return QAR_FINDING_NAME_REFUSED;
  if (!member_name_is_safe(terminated, name_rules::windows)) {
    return QAR_FINDING_NAME_REFUSED_ON_WINDOWS;
  }
  return 0;
}

bool name_less(const qar_archive& archive, uint32_t a, uint32_t b) {
  const entry_record& x = archive.records[a];
  const entry_record& y = archive.records[b];
  const int order = compare_names(name_of(archive, x), static_cast<size_t>(x.name_length),
                                  name_of(archive, y), static_cast<size_t>(y.name_length));
  return order != 0 ? order < 0 : a < b;
}

// For each entry, the first earlier entry of the same name, or -1. `order` has room for the
// count; a sorted index needs no sorting.
void find_earlier_of_same_name(const qar_archive& archive, uint32_t* order, int32_t* earlier) {
  for (uint32_t k = 0; k < archive.count; ++k) {
    order[k] = k;
    earlier[k] = -1;
  }
  if (!archive.sorted) {
    std::sort(order, order + archive.count,
              [&](uint32_t a, uint32_t b) { return name_less(archive, a, b); });
  }
  for (uint32_t k = 1; k < archive.count; ++k) {
    const entry_record& x = archive.records[order[k - 1]];
    const entry_record& y = archive.records[order[k]];
    if (compare_names(name_of(archive, x), static_cast<size_t>(x.name_length), name_of(archive, y),
                      static_cast<size_t>(y.name_length)) == 0) {
      const int32_t before = static_cast<int32_t>(order[k - 1]);
      earlier[order[k]] = earlier[before] >= 0 ? earlier[before] : before;
    }
  }
}

void verify_entries(const qar_archive& archive, int64_t file_size, const int32_t* earlier,
                    char* terminated, reporter* out) {
  for (uint32_t k = 0; k < archive.count && !out->stopped; ++k) {
    const entry_record& record = archive.records[k];
    const int64_t end = int64_t{record.offset} + record.length;
    if (end > file_size) out->report(QAR_FINDING_OUTSIDE_FILE, k, -1, -1, -1);
    if (record.length > 0 && record.offset < archive.data_start) {
      out->report(QAR_FINDING_INSIDE_INDEX, k, -1, -1, -1);
    }
    const char* const name = name_of(archive, record);
    const size_t length = static_cast<size_t>(record.name_length);
    if (k > 0) {
      const entry_record& previous = archive.records[k - 1];
      if (compare_names(name_of(archive, previous), static_cast<size_t>(previous.name_length),
                        name, length) > 0) {
        out->report(QAR_FINDING_OUT_OF_ORDER, k, -1, -1, -1);
      }
    }
    if (earlier[k] >= 0) out->report(QAR_FINDING_REPEATED_NAME, k, earlier[k], -1, -1);
    if (const int refusal = name_refusal(name, length, terminated)) {
      out->report(static_cast<qar_finding_kind>(refusal), k, -1, -1, -1);
    }
  }
}

// Walks the members' data in order of offset over [data start, file size): what two members
// share, and what none covers.
void verify_coverage(const qar_archive& archive, int64_t file_size, uint32_t* by_offset,
                     reporter* out) {
  uint32_t members = 0;
  for (uint32_t k = 0; k < archive.count; ++k) {
    if (archive.records[k].length > 0) by_offset[members++] = k;
  }
  std::sort(by_offset, by_offset + members, [&](uint32_t a, uint32_t b) {
    const int32_t x = archive.records[a].offset;
    const int32_t y = archive.records[b].offset;
    return x != y ? x < y : a < b;
  });
  int64_t reach = archive.data_start;
  int64_t reach_entry = -1;
  for (uint32_t n = 0; n < members; ++n) {
    if (out->stopped) return;
    const uint32_t k = by_offset[n];
    const entry_record& record = archive.records[k];
    const int64_t start = std::max<int64_t>(record.offset, archive.data_start);
    const int64_t end = std::min<int64_t>(int64_t{record.offset} + record.length, file_size);
    if (start >= end) continue;
    if (start > reach) {
      out->report(QAR_FINDING_GAP, -1, -1, reach, start - reach);
    } else if (start < reach && reach_entry >= 0) {
      out->report(QAR_FINDING_OVERLAP, k, reach_entry, -1, -1);
    }
    if (end > reach) {
      reach = end;
      reach_entry = k;
    }
  }
  if (reach < file_size) out->report(QAR_FINDING_TRAILING_BYTES, -1, -1, reach, file_size - reach);
}

}  // namespace

extern "C" {

qar_result qar_verify(const qar_archive* archive, qar_finding_callback callback, void* context) {
  if (archive == nullptr || callback == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  // The file as it is now: it may have shrunk since it was opened.
  file_facts facts;
  if (!file_facts_of_descriptor(archive->descriptor, &facts)) return QAR_ERROR_SYSTEM;
  // Work space for the checks: the entries in another order, earlier names, one name with a NUL.
  const size_t count = archive->count;
  uint32_t* const order = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  int32_t* const earlier = static_cast<int32_t*>(std::malloc(count * sizeof(int32_t) + 1));
  char* const terminated = static_cast<char*>(std::malloc(longest_extracted_name + 1));
  qar_result result = QAR_ERROR_NO_MEMORY;
  if (order != nullptr && earlier != nullptr && terminated != nullptr) {
    reporter out{callback, context};
    find_earlier_of_same_name(*archive, order, earlier);
    verify_entries(*archive, facts.size, earlier, terminated, &out);
    verify_coverage(*archive, facts.size, order, &out);
    result = QAR_OK;
  }
  std::free(order);
  std::free(earlier);
  std::free(terminated);
  return result;
}

const char* qar_finding_text(qar_finding_kind kind) {
  switch (kind) {
    case QAR_FINDING_OUTSIDE_FILE:
      return "data runs past the end of the file";
    case QAR_FINDING_INSIDE_INDEX:
      return "data lies inside the index";
    case QAR_FINDING_OVERLAP:
      return "data overlaps another member's";
    case QAR_FINDING_GAP:
      return "bytes that no member covers";
    case QAR_FINDING_TRAILING_BYTES:
      return "bytes after the last member";
    case QAR_FINDING_OUT_OF_ORDER:
      return "name out of order";
    case QAR_FINDING_REPEATED_NAME:
      return "name repeated";
    case QAR_FINDING_NAME_REFUSED:
      return "name that extraction refuses";
    case QAR_FINDING_NAME_REFUSED_ON_WINDOWS:
      return "name that extraction refuses on Windows";
  }
  return "unknown finding";
}

}  // extern "C"
