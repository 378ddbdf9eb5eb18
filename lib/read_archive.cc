// Entries, look-ups and reads of an open archive. Nothing here changes the archive, so every
// function may run in several threads at once.
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "lib/archive_index.h"
#include "platform/files.h"

namespace {

// The sign is that of the entry's name against the searched one: below zero when the entry sorts
// earlier. `index` is a place in `records`, not a rank in the name order, so callers with a rank
// pass it through entry_at first.
int compare_with(const qar_archive& archive, uint32_t index, const char* name, size_t length) {
  const entry_record& record = archive.records[index];
  return compare_names(name_of(archive, record), static_cast<size_t>(record.name_length), name,
                       length);
}

// The entry at place `at` of the name order: the index itself when it is sorted.
uint32_t entry_at(const qar_archive& archive, uint32_t at) {
  return archive.by_name != nullptr ? archive.by_name[at] : at;
}

// The first entry in index order named `name`, by halves over the name order; false for none.
bool find_first(const qar_archive& archive, const char* name, size_t length, uint32_t* found) {
  // What is left to search is [low, high): ranks before `low` hold smaller names, ranks from
  // `high` on hold equal or larger ones. Looking for "b" among a, b, b, c: middle 2 is equal, so
  // high = 2; middle 1 is equal, so high = 1; middle 0 is smaller, so low = 1, the first "b".
  uint32_t low = 0;
  uint32_t high = archive.count;
  while (low < high) {
    // Written this way because low + high could wrap in 32 bits with a very large count.
    const uint32_t middle = low + (high - low) / 2;
    if (compare_with(archive, entry_at(archive, middle), name, length) < 0) {
      low = middle + 1;
    } else {
      // An equal name also moves `high` down, which is what leads to the first of several equal
      // names rather than to just one of them.
      high = middle;
    }
  }
  // The end must be tested first: when every name is smaller, or the archive is empty, `low`
  // equals the count and has no entry to compare.
  if (low == archive.count || compare_with(archive, entry_at(archive, low), name, length) != 0) {
    return false;
  }
  *found = entry_at(archive, low);
  return true;
}

// The largest single read: a member's range is read in pieces of at most this.
constexpr size_t read_piece = size_t{1} << 30;

}  // namespace

extern "C" {

const char* qar_version(void) { return QAR_VERSION; }

// The texts are string literals: they stay valid for the whole run and must not be freed.
const char* qar_result_text(qar_result result) {
  switch (result) {
    case QAR_OK:
      return "success";
    case QAR_ERROR_SYSTEM:
      return "a system call failed";
    case QAR_ERROR_NO_MEMORY:
      return "out of memory";
    case QAR_ERROR_NOT_A_FILE:
      return "not a regular file";
    case QAR_ERROR_TRUNCATED:
      return "the archive ends inside its index";
    case QAR_ERROR_BAD_COUNT:
      return "the member count is negative or larger than the file can hold";
    case QAR_ERROR_BAD_NAME_LENGTH:
      return "a name length is negative";
    case QAR_ERROR_BAD_FIELD:
      return "an offset or length is negative";
    case QAR_ERROR_MEMBER_OUTSIDE:
      return "a member's data runs past the end of the file";
    case QAR_ERROR_NOT_FOUND:
      return "no member of that name";
    case QAR_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case QAR_ERROR_SHORT_FILE:
      return "the file ends before the member does";
    case QAR_ERROR_BAD_NAME:
      return "a name that cannot be a member's";
    case QAR_ERROR_REPEATED_NAME:
      return "a member of that name was added already";
    case QAR_ERROR_TOO_LARGE:
      return "over the 2 GiB that an archive can hold";
    case QAR_ERROR_CHANGED:
      return "the file changed size while it was packed";
    case QAR_ERROR_SELF:
      return "the file is the archive being written";
    case QAR_ERROR_SOURCE:
      return "the archive's source failed";
    case QAR_ERROR_NOT_SUPPORTED:
      return "this build cannot open URLs";
    case QAR_ERROR_REPLACED:
      return "the file was replaced by another while it was packed";
    case QAR_ERROR_FOLDER_CLASH:
      return "a file where a folder is needed";
    case QAR_ERROR_CHECKSUM:
      return "the bytes do not match their checksum";
    case QAR_ERROR_DAMAGED_TRAILER:
      return "the archive's checksums are damaged";
  }
  // Reached by a value outside the cases above, such as a number a C caller converted.
  return "unknown result";
}

uint32_t qar_count(const qar_archive* archive) { return archive->count; }

void qar_source_failure(const qar_archive* archive, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  // Emptied first, so the caller gets a terminated string even when the archive has no source that
  // can describe a failure.
  text[0] = '\0';
  if (archive != nullptr && archive->reader.failure != nullptr) {
    archive->reader.failure(archive->reader.context, text, size);
    // Ends the text whatever the callback wrote; one that filled the buffer loses its last byte.
    text[size - 1] = '\0';
  }
}

int qar_is_sorted(const qar_archive* archive) { return archive->sorted ? 1 : 0; }

int qar_is_partial(const qar_archive* archive) { return archive->partial ? 1 : 0; }

int64_t qar_file_size(const qar_archive* archive) { return archive->file_size; }

int64_t qar_data_start(const qar_archive* archive) { return archive->data_start; }

qar_result qar_get_entry(const qar_archive* archive, uint32_t index, qar_entry* entry) {
  if (archive == nullptr || entry == nullptr || index >= archive->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const entry_record& record = archive->records[index];
  *entry = qar_entry{name_of(*archive, record), static_cast<size_t>(record.name_length),
                     record.offset, record.length};
  return QAR_OK;
}

// A null name is accepted with length zero and stands for the empty name. `index` is written only
// when an entry is found.
qar_result qar_find(const qar_archive* archive, const void* name, size_t name_length,
                    uint32_t* index) {
  if (archive == nullptr || index == nullptr || (name == nullptr && name_length > 0)) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  return find_first(*archive, static_cast<const char*>(name), name_length, index)
             ? QAR_OK
             : QAR_ERROR_NOT_FOUND;
}

qar_result qar_first_with_name(const qar_archive* archive, uint32_t index, uint32_t* first) {
  if (archive == nullptr || first == nullptr || index >= archive->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const entry_record& record = archive->records[index];
  // A sorted index has equal names side by side: a name unlike the one before is the first.
  if (archive->by_name == nullptr &&
      (index == 0 || compare_entry_names(*archive, index - 1, index) != 0)) {
    *first = index;
    return QAR_OK;
  }
  // The result can be ignored: the name comes from the archive itself, so the search meets at
  // least this entry. With sorted names a, b, b and index 2, the neighbour is equal and the search
  // gives 1.
  find_first(*archive, name_of(*archive, record), static_cast<size_t>(record.name_length), first);
  return QAR_OK;
}

qar_result qar_name_order(const qar_archive* archive, uint32_t rank, uint32_t* index) {
  if (archive == nullptr || index == nullptr || rank >= archive->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  *index = entry_at(*archive, rank);
  return QAR_OK;
}

// A null archive or an index out of range also gives 0, so the answer does not show that the index
// was valid.
int qar_is_cut(const qar_archive* archive, uint32_t index) {
  return archive != nullptr && index < archive->count && archive->records[index].cut != 0 ? 1 : 0;
}

uint32_t qar_cut_count(const qar_archive* archive) { return archive->cut_count; }

// Reaching the end of the file is no error: the result is QAR_OK and `read` tells how much came,
// zero for a position at or past the end. After a failure `read` still counts the bytes that
// arrived before it.
qar_result qar_read_archive(const qar_archive* archive, int64_t position, void* buffer,
                            size_t size, size_t* read) {
  if (archive == nullptr || read == nullptr || position < 0 || (buffer == nullptr && size > 0)) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  *read = 0;
  char* target = static_cast<char*>(buffer);
  while (*read < size && position < archive->file_size) {
    size_t piece = size - *read < read_piece ? size - *read : read_piece;
    // Trimmed to the recorded size: with 100 bytes in the file, position 90 and 64 wanted, the
    // piece is 10.
    if (static_cast<int64_t>(piece) > archive->file_size - position) {
      piece = static_cast<size_t>(archive->file_size - position);
    }
    size_t got = 0;
    if (archive->reader.read_at != nullptr) {
      const qar_result result = archive->reader.read_at(archive->reader.context, target, piece,
                                                        position, position + piece, &got);
      if (result != QAR_OK) return result;
    } else {
      // The cast keeps its value because a piece is at most 1 GiB, which fits in 32 signed bits.
      const int32_t taken =
          file_read_shared(archive->descriptor, target, static_cast<int32_t>(piece), position);
      if (taken < 0) return QAR_ERROR_SYSTEM;
      got = static_cast<size_t>(taken);
    }
    if (got == 0) break;  // the file is shorter now than when it was opened
    *read += got;
    target += got;
    position += static_cast<int64_t>(got);
  }
  return QAR_OK;
}

}  // extern "C"

// The handler gets the pieces in order, all in one buffer that is overwritten by the next read and
// freed at the end, so it must use or copy the bytes before it returns. Any result of its own but
// QAR_OK stops the reading and is returned.
qar_result read_pieces_in_turn(const qar_archive* archive, uint32_t index, uint64_t position,
                               qar_piece_handler handler, void* context) {
  constexpr size_t piece = size_t{1} << 20;
  char* const buffer = static_cast<char*>(std::malloc(piece));
  if (buffer == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result = QAR_OK;
  for (;;) {
    size_t got = 0;
    result = read_unchecked(archive, index, position, buffer, piece, &got);
    // Bytes that arrived before a failed read are still handed on; the read's failure is returned
    // afterwards, unless the handler fails too.
    if (got > 0) {
      const qar_result handled = handler(context, buffer, got);
      if (handled != QAR_OK) {
        result = handled;
        break;
      }
    }
    // A successful read falls short of a full piece only at the member's end. A member of exactly
    // 1 MiB therefore takes a second round, which gets nothing and ends the loop.
    if (result != QAR_OK || got < piece) break;
    position += got;
  }
  std::free(buffer);
  return result;
}

// Fills `order`, which needs room for `count` values, with places in `indexes`, not with entry
// indexes. On false it may be partly filled.
bool members_by_offset(const qar_archive* archive, const uint32_t* indexes, size_t count,
                       size_t* order) {
  for (size_t k = 0; k < count; ++k) {
    if (indexes[k] >= archive->count) return false;
    order[k] = k;
  }
  std::sort(order, order + count, [&](size_t a, size_t b) {
    const int32_t at_a = archive->records[indexes[a]].offset;
    const int32_t at_b = archive->records[indexes[b]].offset;
    // Equal offsets fall back to the place, since std::sort does not keep the order of equals.
    // Offsets 300, 100, 100 give the order 1, 2, 0.
    return at_a != at_b ? at_a < at_b : a < b;
  });
  return true;
}

// Members are read by rising offset, but the failure reported is the one earliest in the caller's
// list. A failed member does not stop the rest, so the other buffers are still filled. Each buffer
// must hold its member's whole length.
qar_result read_members_in_turn(const qar_archive* archive, const uint32_t* indexes, size_t count,
                                void* const* buffers, size_t* failed) {
  // The extra byte keeps a count of zero from asking malloc for nothing, which may return null and
  // would pass for a lack of memory.
  size_t* const order = static_cast<size_t*>(std::malloc(count * sizeof(size_t) + 1));
  if (order == nullptr) return QAR_ERROR_NO_MEMORY;
  if (!members_by_offset(archive, indexes, count, order)) {
    std::free(order);
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  qar_result first = QAR_OK;
  size_t first_place = count;
  for (size_t k = 0; k < count; ++k) {
    const size_t place = order[k];
    const uint32_t index = indexes[place];
    const size_t length = static_cast<size_t>(archive->records[index].length);
    size_t got = 0;
    qar_result result = read_unchecked(archive, index, 0, buffers[place], length, &got);
    if (result == QAR_OK && got < length) result = QAR_ERROR_SHORT_FILE;
    // Reads run in offset order, so a later failure can have an earlier place: if place 2 fails
    // and then place 0, place 0 is reported.
    if (result != QAR_OK && place < first_place) {
      first = result;
      first_place = place;
    }
  }
  std::free(order);
  // Written only when a member's read failed; the early returns above leave it untouched.
  if (first != QAR_OK && failed != nullptr) *failed = first_place;
  return first;
}

// Stopping at the member's end is QAR_OK with a smaller `read`; running out of archive before that
// is QAR_ERROR_SHORT_FILE, with `read` counting what did arrive.
qar_result read_unchecked(const qar_archive* archive, uint32_t index, uint64_t position,
                          void* buffer, size_t size, size_t* read) {
  if (archive == nullptr || read == nullptr || index >= archive->count ||
      (buffer == nullptr && size > 0)) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  *read = 0;
  const entry_record& record = archive->records[index];
  const uint64_t length = static_cast<uint64_t>(record.length);
  // Covers empty members too, and keeps the subtraction below from wrapping.
  if (position >= length) return QAR_OK;
  // A member of 10 bytes read from position 7 into 8 bytes of room gives 3.
  size_t wanted = length - position < size ? static_cast<size_t>(length - position) : size;
  char* target = static_cast<char*>(buffer);
  int64_t at = record.offset + static_cast<int64_t>(position);
  while (wanted > 0) {
    const size_t piece = wanted < read_piece ? wanted : read_piece;
    int32_t got = 0;
    if (archive->reader.read_at != nullptr) {
      // A member is read on to its end: a source may fetch up to there at once. A source is
      // never asked past its size: a cut member ends there.
      const int64_t source_size = archive->file_size;
      // Ends the read of a cut member after its present bytes were delivered. With a source of 100
      // bytes and a member at 80 of length 50, the first round asks for 20 with limit 100; the
      // next starts at 100 and stops here.
      if (at >= source_size) return QAR_ERROR_SHORT_FILE;
      const size_t asked = static_cast<int64_t>(piece) > source_size - at
                               ? static_cast<size_t>(source_size - at)
                               : piece;
      // Added in 64 bits, as the sum of two 32-bit values could overflow.
      int64_t limit = int64_t{record.offset} + record.length;
      if (limit > source_size) limit = source_size;
      size_t taken = 0;
      const qar_result result =
          archive->reader.read_at(archive->reader.context, target, asked, at, limit, &taken);
      if (result != QAR_OK) return result;
      got = static_cast<int32_t>(taken);
    } else {
      got = file_read_shared(archive->descriptor, target, static_cast<int32_t>(piece), at);
    }
    if (got < 0) return QAR_ERROR_SYSTEM;
    // Bytes are still wanted here, so going on after an empty read could loop without end.
    if (got == 0) return QAR_ERROR_SHORT_FILE;
    *read += static_cast<size_t>(got);
    target += got;
    at += got;
    wanted -= static_cast<size_t>(got);
  }
  return QAR_OK;
}
