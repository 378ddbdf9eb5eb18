// Verifying an open archive: its entries one by one, then how the members' data covers the
// file after the index.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/member_name_safety.h"
#include "common/crc32c.h"
#include "common/work_pool.h"
#include "lib/archive_checks.h"
#include "lib/archive_index.h"
#include "platform/files.h"

namespace {

struct reporter {
  qar_finding_callback callback;
  void* context;
  bool stopped = false;

  void report(qar_finding_kind kind, int64_t entry, int64_t other, int64_t position, int64_t size) {
    if (stopped) return;
    const qar_finding finding{kind, entry, other, position, size};
    stopped = callback(context, &finding) != 0;
  }
};

// How extraction takes the name: 0, or the finding that says it refuses it.
int name_finding(const char* name, size_t length) {
  const name_refusal refusal = member_path_refusal(name, length, name_rules::windows);
  if (refusal.reason == nullptr) return 0;
  return refusal.windows_only ? QAR_FINDING_NAME_REFUSED_ON_WINDOWS : QAR_FINDING_NAME_REFUSED;
}

// How the name `other` (`length` bytes) sorts against `folder` followed by a '/'.
int compare_with_folder(const char* other, size_t length, const char* folder, size_t folder_length) {
  const size_t shared = length < folder_length ? length : folder_length;
  const int head = compare_names(other, shared, folder, shared);
  if (head != 0) return head;
  if (length <= folder_length) return -1;  // a prefix of the folder's path sorts first
  return static_cast<unsigned char>(other[folder_length]) - static_cast<unsigned char>('/');
}

// An entry whose name lies inside the folder that `record`'s name would be ("a/b" for "a"), found
// by halves in name order; -1 when none does.
int64_t member_inside(const qar_archive& archive, const entry_record& record) {
  const char* const folder = name_of(archive, record);
  const size_t folder_length = static_cast<size_t>(record.name_length);
  uint32_t low = 0;
  uint32_t high = archive.count;
  while (low < high) {  // the first name not before folder + "/"
    const uint32_t middle = low + (high - low) / 2;
    uint32_t index = 0;
    qar_name_order(&archive, middle, &index);
    const entry_record& other = archive.records[index];
    if (compare_with_folder(name_of(archive, other), static_cast<size_t>(other.name_length),
                            folder, folder_length) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == archive.count) return -1;
  uint32_t index = 0;
  qar_name_order(&archive, low, &index);
  const entry_record& other = archive.records[index];
  const char* const name = name_of(archive, other);
  const bool inside = static_cast<size_t>(other.name_length) > folder_length &&
                      std::memcmp(name, folder, folder_length) == 0 && name[folder_length] == '/';
  return inside ? static_cast<int64_t>(index) : -1;
}

void verify_entries(const qar_archive& archive, int64_t file_size, reporter* out) {
  for (uint32_t k = 0; k < archive.count && !out->stopped; ++k) {
    const entry_record& record = archive.records[k];
    const int64_t end = int64_t{record.offset} + record.length;
    if (end > file_size) out->report(QAR_FINDING_OUTSIDE_FILE, k, -1, -1, -1);
    if (record.length > 0 && record.offset < archive.data_start) {
      out->report(QAR_FINDING_INSIDE_INDEX, k, -1, -1, -1);
    }
    if (k > 0 && compare_entry_names(archive, k - 1, k) > 0) {
      out->report(QAR_FINDING_OUT_OF_ORDER, k, -1, -1, -1);
    }
    uint32_t first;
    qar_first_with_name(&archive, k, &first);
    if (first != k) out->report(QAR_FINDING_REPEATED_NAME, k, first, -1, -1);
    const int refusal =
        name_finding(name_of(archive, record), static_cast<size_t>(record.name_length));
    if (refusal != 0) out->report(static_cast<qar_finding_kind>(refusal), k, -1, -1, -1);
    // (A name refused everywhere is never written, as a file or a folder.)
    const int64_t inside =
        refusal == QAR_FINDING_NAME_REFUSED ? -1 : member_inside(archive, record);
    if (inside >= 0) out->report(QAR_FINDING_FILE_AS_FOLDER, k, inside, -1, -1);
  }
}

// Walks the members' data in order of offset over [data start, data end): what two members
// share, and what none covers. `by_offset` is left holding the members that have bytes, in order
// of offset; how many, returned.
uint32_t verify_coverage(const qar_archive& archive, int64_t file_size, int64_t data_end,
                         uint32_t* by_offset, reporter* out) {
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
    if (out->stopped) return members;
    const uint32_t k = by_offset[n];
    const entry_record& record = archive.records[k];
    const int64_t start = std::max<int64_t>(record.offset, archive.data_start);
    const int64_t end = std::min<int64_t>(int64_t{record.offset} + record.length, file_size);
    if (start >= end) continue;
    const entry_record* const reaching = reach_entry >= 0 ? &archive.records[reach_entry] : nullptr;
    if (start > reach) {
      out->report(QAR_FINDING_GAP, -1, -1, reach, start - reach);
    } else if (reaching != nullptr && reaching->offset == record.offset &&
               reaching->length == record.length) {
      out->report(QAR_FINDING_SHARED, k, reach_entry, -1, -1);
    } else if (start < reach && reach_entry >= 0) {
      out->report(QAR_FINDING_OVERLAP, k, reach_entry, -1, -1);
    }
    if (end > reach) {
      reach = end;
      reach_entry = k;
    }
  }
  if (reach < data_end) out->report(QAR_FINDING_TRAILING_BYTES, -1, -1, reach, data_end - reach);
  return members;
}

// Whether the n-th member in the order of bytes has the same bytes as the one before it.
bool same_as_before(const qar_archive& archive, const uint32_t* by_offset, uint32_t n) {
  if (n == 0) return false;
  const entry_record& record = archive.records[by_offset[n]];
  const entry_record& before = archive.records[by_offset[n - 1]];
  return before.offset == record.offset && before.length == record.length;
}

// A stretch [begin, end) of the members in the order of their bytes, whose CRC-32C one thread
// takes into crcs[n] (1 MiB reads through its own buffer).
struct crc_batch {
  uint32_t begin;
  uint32_t end;
  qar_result result;
};

struct crc_work {
  const qar_archive* archive;
  const uint32_t* by_offset;
  uint32_t* crcs;
  char* buffers[8];  // one a thread
};

constexpr size_t crc_piece = size_t{1} << 20;

void crc_of_batch(void* context, void* item, int worker) {
  const crc_work& work = *static_cast<const crc_work*>(context);
  crc_batch& batch = *static_cast<crc_batch*>(item);
  batch.result = QAR_OK;
  for (uint32_t n = batch.begin; n < batch.end; ++n) {
    const entry_record& record = work.archive->records[work.by_offset[n]];
    if (record.cut || same_as_before(*work.archive, work.by_offset, n)) continue;
    uint32_t crc = 0;
    for (int64_t done = 0; done < record.length;) {
      const int64_t left = record.length - done;
      const size_t piece = left < static_cast<int64_t>(crc_piece) ? static_cast<size_t>(left) : crc_piece;
      size_t got = 0;
      batch.result = read_unchecked(work.archive, work.by_offset[n], static_cast<uint64_t>(done),
                                    work.buffers[worker], piece, &got);
      if (batch.result != QAR_OK) return;
      crc = crc32c_extend(crc, work.buffers[worker], got);
      done += static_cast<int64_t>(got);
    }
    work.crcs[n] = crc;
  }
}

// The CRC-32C of every member that has bytes, into crcs[n] by its place in the order of bytes:
// for an archive in a file, stretches of members on up to as many threads as processors
// (reading and checksumming side by side); else one member after another, an archive on a
// server reading a large one in parts side by side.
qar_result crcs_of_members(const qar_archive& archive, const uint32_t* by_offset,
                           uint32_t members, uint32_t* crcs) {
  crc_work work{&archive, by_offset, crcs, {}};
  int threads = processor_count();
  if (threads > 8) threads = 8;
  work_pool* pool = nullptr;
  if (archive.reader.read_at == nullptr && threads > 1) {
    for (int t = 0; t < threads; ++t) {
      work.buffers[t] = static_cast<char*>(std::malloc(crc_piece));
      if (work.buffers[t] == nullptr) threads = t;
    }
    if (threads > 1) pool = work_pool_start(threads, 2 * threads, crc_of_batch, &work);
  }
  qar_result result = QAR_OK;
  if (pool == nullptr) {
    for (uint32_t n = 0; n < members && result == QAR_OK; ++n) {
      const entry_record& record = archive.records[by_offset[n]];
      if (record.cut || same_as_before(archive, by_offset, n)) continue;
      crcs[n] = 0;
      result = read_pieces_unchecked(&archive, by_offset[n], 0, extend_crc, &crcs[n]);
    }
  } else {
    // Batches of 16 MiB or 4,096 members, whichever comes first, taken back in order.
    constexpr int64_t batch_bytes = int64_t{16} << 20;
    crc_batch batches[16];
    int handed = 0;
    int taken = 0;
    for (uint32_t begin = 0; begin < members || taken < handed;) {
      if (begin < members && handed - taken < 16 && work_pool_out(pool) < 2 * threads) {
        uint32_t end = begin;
        int64_t bytes = 0;
        while (end < members && end - begin < 4096 && bytes < batch_bytes) {
          bytes += archive.records[by_offset[end++]].length;
        }
        crc_batch& batch = batches[handed++ % 16];
        batch = crc_batch{begin, end, QAR_OK};
        work_pool_hand(pool, &batch);
        begin = end;
        continue;
      }
      const crc_batch* const done = static_cast<const crc_batch*>(work_pool_take(pool));
      ++taken;
      if (done != nullptr && done->result != QAR_OK && result == QAR_OK) result = done->result;
    }
    work_pool_stop(pool);
  }
  for (char* buffer : work.buffers) std::free(buffer);
  return result;
}

// Every member's bytes against its CRC-32C, in the order of their bytes (`by_offset`, the
// `members` that have bytes), each stretch of bytes read once for all the names it has. A read
// that fails stops the check with its result.
qar_result verify_checksums(const qar_archive& archive, const archive_checks& checks,
                            const uint32_t* by_offset, uint32_t members, reporter* out) {
  for (uint32_t k = 0; k < archive.count && !out->stopped; ++k) {
    if (archive.records[k].length == 0 && trailer_entry_at(checks.view, k).crc != 0) {
      out->report(QAR_FINDING_CHECKSUM, k, -1, -1, -1);
    }
  }
  uint32_t* const crcs = static_cast<uint32_t*>(std::malloc(size_t{members} * sizeof(uint32_t) + 1));
  if (crcs == nullptr) return QAR_ERROR_NO_MEMORY;
  const qar_result result = crcs_of_members(archive, by_offset, members, crcs);
  uint32_t crc = 0;
  for (uint32_t n = 0; result == QAR_OK && n < members && !out->stopped; ++n) {
    const uint32_t k = by_offset[n];
    if (archive.records[k].cut) continue;  // (found as outside the file)
    if (!same_as_before(archive, by_offset, n)) crc = crcs[n];
    if (trailer_entry_at(checks.view, k).crc != crc) {
      out->report(QAR_FINDING_CHECKSUM, k, -1, -1, -1);
    }
  }
  std::free(crcs);
  return result;
}

}  // namespace

extern "C" {

qar_result qar_verify(const qar_archive* archive, qar_finding_callback callback, void* context) {
  // (Part of an index cannot be checked against the whole file.)
  if (archive == nullptr || callback == nullptr || archive->partial) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  // The file as it is now: it may have shrunk since it was opened.
  // (A source read through a reader keeps the size it was opened with.)
  file_facts facts;
  facts.size = archive->file_size;
  if (archive->reader.read_at == nullptr &&
      !file_facts_of_descriptor(archive->descriptor, &facts)) {
    return QAR_ERROR_SYSTEM;
  }
  // Work space for the coverage: the entries in order of offset.
  uint32_t* const order =
      static_cast<uint32_t*>(std::malloc(size_t{archive->count} * sizeof(uint32_t) + 1));
  if (order == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result;
  const archive_checks* const checks = loaded_checks(archive, &result);
  if (checks == nullptr) {
    std::free(order);
    return result;
  }
  // The trailer's bytes are no member's, nor trailing bytes.
  const int64_t data_end = checks->size > 0 && checks->position <= facts.size
                               ? checks->position
                               : facts.size;
  reporter out{callback, context};
  verify_entries(*archive, facts.size, &out);
  const uint32_t members = verify_coverage(*archive, facts.size, data_end, order, &out);
  if (checks->kind == QAR_TRAILER_DAMAGED) {
    out.report(QAR_FINDING_TRAILER_DAMAGED, -1, -1, checks->position, checks->size);
  } else if (checks->kind == QAR_TRAILER_NEWER) {
    out.report(QAR_FINDING_TRAILER_NEWER, -1, -1, checks->position, checks->size);
  } else if (checks->kind == QAR_TRAILER_FOUND) {
    if (!checks->index_matches) {
      out.report(QAR_FINDING_INDEX_CHECKSUM, -1, -1, 0, archive->data_start);
    }
    result = verify_checksums(*archive, *checks, order, members, &out);
  }
  std::free(order);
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
    case QAR_FINDING_SHARED:
      return "data shared with another member";
    case QAR_FINDING_FILE_AS_FOLDER:
      return "a file where a folder is needed";
    case QAR_FINDING_CHECKSUM:
      return "bytes that do not match their checksum";
    case QAR_FINDING_INDEX_CHECKSUM:
      return "an index that does not match its checksum";
    case QAR_FINDING_TRAILER_DAMAGED:
      return "a damaged trailer";
    case QAR_FINDING_TRAILER_NEWER:
      return "a trailer of a later version, not read";
  }
  return "unknown finding";
}

}  // extern "C"
