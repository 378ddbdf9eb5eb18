// Reading the trailer once, and checking members read whole against it: qar_read, the pieces
// and the members of the library's face are the reads of read_archive.cc and lib/remote with a
// CRC-32C taken on the way.
#include "lib/archive_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/crc32c.h"
#include "lib/archive_index.h"
#include "platform/files.h"

namespace {

// A trailer that fits here comes with the end record in one read.
constexpr int64_t end_read_size = 64 * 1024;

// Computes the CRC of the index as opened: the entry count first, then each entry's name, offset
// and length in index order. load compares it with the one the trailer holds, to tell whether the
// trailer belongs to this index.
uint32_t index_crc_of(const qar_archive& archive) {
  uint32_t crc = index_crc_of_count(archive.count);
  for (uint32_t k = 0; k < archive.count; ++k) {
    const entry_record& record = archive.records[k];
    crc = index_crc_extend_entry(crc, name_of(archive, record),
                                 static_cast<uint32_t>(record.name_length), record.offset,
                                 record.length);
  }
  return crc;
}

// A read that ends early becomes QAR_ERROR_SHORT_FILE here, so callers need no count of their own.
qar_result read_exactly(const qar_archive* archive, int64_t position, unsigned char* into,
                        size_t size) {
  size_t got = 0;
  const qar_result result = qar_read_archive(archive, position, into, size, &got);
  if (result != QAR_OK) return result;
  return got == size ? QAR_OK : QAR_ERROR_SHORT_FILE;
}

// Records a finding, not a failure: load still returns QAR_OK after it, so the state is kept and
// qar_trailer can give the reason.
void damaged(archive_checks* checks, const char* why) {
  checks->kind = QAR_TRAILER_DAMAGED;
  std::snprintf(checks->reason, sizeof checks->reason, "%s", why);
}

// Reads and checks the trailer into `checks`; QAR_OK whatever it holds, or why it could not
// be read.
qar_result load(const qar_archive* archive, archive_checks* checks) {
  // A trailer lies after every member's bytes: an archive whose last member ends at the file's
  // end (as the plain format's do) has none, and costs no read to know it.
  const int64_t data_end = members_data_end(archive);
  const int64_t after_data = archive->file_size - data_end;
  // Too few bytes for an end record: `checks` keeps its initial QAR_TRAILER_NONE.
  if (after_data < static_cast<int64_t>(trailer_end_size)) return QAR_OK;
  // The tail starts no earlier than the end of the members' data: with 200 bytes after it, 200 are
  // read; with 1 MiB, the last 65536. The test above makes it at least trailer_end_size long, so
  // the end record lies wholly inside the block.
  const int64_t tail = after_data < end_read_size ? after_data : end_read_size;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(tail)));
  if (block == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result =
      read_exactly(archive, archive->file_size - tail, block, static_cast<size_t>(tail));
  trailer_end end;
  const trailer_end_kind kind =
      result != QAR_OK ? trailer_end_kind::none
                       : read_trailer_end(block + tail - trailer_end_size, archive->file_size,
                                          data_end, &end);
  if (result != QAR_OK || kind == trailer_end_kind::none) {
    std::free(block);
    return result;
  }
  if (kind == trailer_end_kind::damaged) {
    // (What it covers is not known: the end record alone is named.)
    std::free(block);
    checks->position = archive->file_size - static_cast<int64_t>(trailer_end_size);
    checks->size = static_cast<int64_t>(trailer_end_size);
    damaged(checks, "its end record's lengths cannot be");
    return QAR_OK;
  }
  if (kind == trailer_end_kind::unknown_version) {
    // A later version keeps the length where this one has it; a length that cannot be is no
    // trailer's, and its bytes are trailing bytes.
    std::free(block);
    // When the length is out of range, `kind` stays QAR_TRAILER_NONE and the call still succeeds.
    if (end.length >= trailer_end_size && end.length <= static_cast<uint64_t>(after_data)) {
      checks->kind = QAR_TRAILER_NEWER;
      checks->position = archive->file_size - static_cast<int64_t>(end.length);
      checks->size = static_cast<int64_t>(end.length);
    }
    return QAR_OK;
  }
  checks->position = archive->file_size - static_cast<int64_t>(end.length);
  checks->size = static_cast<int64_t>(end.length);
  // A longer trailer: the rest read before what the first read holds. (Its length is bounded
  // by the bytes after the index, as the index is by the file.)
  if (static_cast<int64_t>(end.length) > tail) {
    // For a trailer of 100000 bytes and a tail of 65536, `before` is 34464: the tail is copied to
    // offset 34464 and only the first 34464 bytes are read from the archive.
    unsigned char* const whole = static_cast<unsigned char*>(std::malloc(end.length));
    if (whole == nullptr) {
      std::free(block);
      return QAR_ERROR_NO_MEMORY;
    }
    const size_t before = static_cast<size_t>(end.length) - static_cast<size_t>(tail);
    std::memcpy(whole + before, block, static_cast<size_t>(tail));
    std::free(block);
    block = whole;
    result = read_exactly(archive, checks->position, block, before);
    if (result != QAR_OK) {
      std::free(block);
      return result;
    }
  } else {
    // The trailer ends where the block ends, so it is moved to the front, where read_trailer
    // expects it: 300 bytes in a tail of 1000 go from 700 to 0. Source and destination may
    // overlap, hence memmove.
    std::memmove(block, block + tail - static_cast<int64_t>(end.length), end.length);
  }
  // From here `checks` owns the block, so the returns below do not free it: loaded_checks does
  // after a failure, release_archive_checks otherwise.
  checks->bytes = block;
  const char* const why = read_trailer(block, end, archive->count, &checks->view);
  if (why != nullptr) {
    damaged(checks, why);
    return QAR_OK;
  }
  // The extra byte keeps the size above zero when there are no folders: malloc(0) may return null,
  // which would be taken for a lack of memory.
  checks->folder_starts = static_cast<size_t*>(
      std::malloc(size_t{checks->view.folder_count} * sizeof(size_t) + 1));
  if (checks->folder_starts == nullptr) return QAR_ERROR_NO_MEMORY;
  size_t at = 0;
  trailer_folder folder;
  // Folder records follow one another and next_trailer_folder moves `at` past one at a time, so
  // one walk notes where each starts and qar_get_folder can go straight to any of them.
  for (uint32_t f = 0; f < checks->view.folder_count; ++f) {
    checks->folder_starts[f] = at;
    next_trailer_folder(checks->view, &at, &folder);
  }
  // A mismatch leaves the kind at QAR_TRAILER_FOUND; qar_check_member is what turns it into an
  // error.
  checks->index_matches = index_crc_of(*archive) == checks->view.index_crc;
  checks->kind = QAR_TRAILER_FOUND;
  return QAR_OK;
}

// Extends a CRC over the pieces a read hands over, on their way to the caller's handler.
struct crc_pass {
  qar_piece_handler handler;
  void* context;
  uint32_t crc;
};

// Returns the handler's own result, so a handler that fails or stops is seen by the read as if it
// had been called directly.
qar_result pass_piece(void* context, const void* bytes, size_t size) {
  crc_pass* const pass = static_cast<crc_pass*>(context);
  pass->crc = crc32c_extend(pass->crc, bytes, size);
  return pass->handler(pass->context, bytes, size);
}

}  // namespace

// (Made in memory of malloc's: the programs load no C++ runtime.)
int64_t members_data_end(const qar_archive* archive) {
  int64_t data_end = archive->data_start;
  for (uint32_t k = 0; k < archive->count; ++k) {
    const entry_record& record = archive->records[k];
    // Takes the furthest end of all records, so it does not depend on their order. The offset is
    // widened to 64 bits before the length is added, and a member without bytes cannot move the
    // end, whatever its offset.
    const int64_t end = int64_t{record.offset} + record.length;
    if (record.length > 0 && end > data_end) data_end = end;
  }
  return data_end;
}

qar_result extend_crc(void* context, const void* bytes, size_t size) {
  uint32_t* const crc = static_cast<uint32_t*>(context);
  *crc = crc32c_extend(*crc, bytes, size);
  return QAR_OK;
}

archive_checks* new_archive_checks() {
  void* const memory = std::malloc(sizeof(archive_checks));
  // Placement new runs the member initialisers, which set the state to 0 and the checks to on.
  // release_archive_checks must therefore call the destructor and free, not delete.
  return memory != nullptr ? new (memory) archive_checks() : nullptr;
}

void release_archive_checks(archive_checks* checks) {
  if (checks == nullptr) return;
  std::free(checks->bytes);
  std::free(checks->folder_starts);
  checks->~archive_checks();
  std::free(checks);
}

void preload_checks(archive_checks* checks, unsigned char* entries, uint32_t count,
                    int64_t position, int64_t size) {
  checks->bytes = entries;
  // Clearing the view leaves a folder count of 0, so qar_get_folder refuses every number and the
  // null `folder_starts` is not used.
  checks->view = trailer_view{};
  checks->view.entry_count = count;
  checks->view.entries = entries;
  checks->kind = QAR_TRAILER_FOUND;
  checks->index_matches = true;
  checks->position = position;
  checks->size = size;
  // Stored last: a thread that sees state 2 also sees every field set above, and does not try to
  // read the trailer itself.
  checks->state.store(2, std::memory_order_release);
}

const archive_checks* loaded_checks(const qar_archive* archive, qar_result* result) {
  archive_checks* const checks = archive->checks;
  *result = QAR_OK;
  // One thread reads the trailer; the others wait for it (a read, rarely and briefly).
  for (;;) {
    int state = checks->state.load(std::memory_order_acquire);
    if (state == 2) return checks;
    // The exchange from 0 to 1 succeeds for one thread, which leaves the loop to load. A thread
    // that loses it, or finds 1, pauses and looks again; it may become the loader itself if the
    // first one fails and puts the state back to 0.
    if (state == 0 && checks->state.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
      break;
    }
    pause_briefly();
  }
  *result = load(archive, checks);
  if (*result != QAR_OK) {
    // (Tried again by the next caller: a source's failure may pass.)
    std::free(checks->bytes);
    std::free(checks->folder_starts);
    // Cleared before the state is released, so that neither a second failed try nor
    // release_archive_checks frees the same memory twice.
    checks->bytes = nullptr;
    checks->folder_starts = nullptr;
    checks->kind = QAR_TRAILER_NONE;
    checks->reason[0] = '\0';
    checks->state.store(0, std::memory_order_release);
    return nullptr;
  }
  // Pairs with the acquire load above: whoever reads 2 sees all that load wrote and may use it
  // without a lock.
  checks->state.store(2, std::memory_order_release);
  return checks;
}

bool checks_wanted(const qar_archive* archive) {
  // Relaxed order is enough, since the flag announces no other data.
  return archive->checks->on.load(std::memory_order_relaxed);
}

bool checks_loaded(const qar_archive* archive) {
  return archive->checks->state.load(std::memory_order_acquire) == 2;
}

extern "C" {

uint32_t qar_crc32c(uint32_t crc, const void* bytes, size_t size) {
  return crc32c_extend(crc, bytes, size);
}

qar_result qar_set_checks(qar_archive* archive, int on) {
  if (archive == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  archive->checks->on.store(on != 0, std::memory_order_relaxed);
  return QAR_OK;
}

qar_result qar_trailer(const qar_archive* archive, qar_trailer_info* info) {
  if (archive == nullptr || info == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  std::memset(info, 0, sizeof *info);
  qar_result result;
  const archive_checks* const checks = loaded_checks(archive, &result);
  // Only a failed read gives an error here. A damaged or newer trailer is a successful answer,
  // told by `kind`.
  if (checks == nullptr) return result;
  info->kind = checks->kind;
  // The field starts as true, so it is reported only for a trailer that was found; otherwise the
  // caller would see a match that was not tested.
  info->index_matches = checks->kind == QAR_TRAILER_FOUND && checks->index_matches ? 1 : 0;
  info->folder_count = checks->kind == QAR_TRAILER_FOUND ? checks->view.folder_count : 0;
  info->position = checks->position;
  info->size = checks->size;
  std::snprintf(info->reason, sizeof info->reason, "%s", checks->reason);
  return QAR_OK;
}

qar_result qar_get_attributes(const qar_archive* archive, uint32_t index,
                              qar_attributes* attributes) {
  if (archive == nullptr || attributes == nullptr || index >= archive->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  std::memset(attributes, 0, sizeof *attributes);
  qar_result result;
  const archive_checks* const checks = loaded_checks(archive, &result);
  if (checks == nullptr) return result;
  // Without a usable trailer the call succeeds with everything zero, and `has_checksum` 0 tells
  // the caller so.
  if (checks->kind != QAR_TRAILER_FOUND) return QAR_OK;
  const trailer_entry entry = trailer_entry_at(checks->view, index);
  attributes->has_checksum = 1;
  attributes->checksum = entry.crc;
  attributes->mode = entry.mode;
  // With mode 0 both times are given as 0, whatever the entry holds.
  attributes->seconds = entry.mode != 0 ? entry.seconds : 0;
  attributes->nanoseconds = entry.mode != 0 ? entry.nanoseconds : 0;
  return QAR_OK;
}

qar_result qar_get_folder(const qar_archive* archive, uint32_t folder, qar_folder* out) {
  if (archive == nullptr || out == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  qar_result result;
  const archive_checks* const checks = loaded_checks(archive, &result);
  if (checks == nullptr) return result;
  if (checks->kind != QAR_TRAILER_FOUND || folder >= checks->view.folder_count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  size_t at = checks->folder_starts[folder];
  trailer_folder record;
  next_trailer_folder(checks->view, &at, &record);
  *out = qar_folder{record.name, record.name_length, record.mode, record.seconds,
                    record.nanoseconds};
  return QAR_OK;
}

qar_result qar_check_member(const qar_archive* archive, uint32_t index, uint32_t crc) {
  if (archive == nullptr || index >= archive->count) return QAR_ERROR_INVALID_ARGUMENT;
  // Asked first, so that with checks off no trailer is read for this.
  if (!checks_wanted(archive)) return QAR_OK;
  qar_result result;
  const archive_checks* const checks = loaded_checks(archive, &result);
  if (checks == nullptr) return result;
  // A damaged trailer, or one whose index CRC differs, fails the check even though the member's
  // own bytes may be right: its checksums cannot be relied on for this index.
  if (checks->kind == QAR_TRAILER_DAMAGED ||
      (checks->kind == QAR_TRAILER_FOUND && !checks->index_matches)) {
    return QAR_ERROR_DAMAGED_TRAILER;
  }
  // No trailer, or one of a newer version, gives nothing to compare with, so the member passes
  // unchecked.
  if (checks->kind != QAR_TRAILER_FOUND) return QAR_OK;
  return trailer_entry_at(checks->view, index).crc == crc ? QAR_OK : QAR_ERROR_CHECKSUM;
}

qar_result qar_read(const qar_archive* archive, uint32_t index, uint64_t position, void* buffer,
                    size_t size, size_t* read) {
  // The trailer is fetched alongside only when this call can return the whole member, since a
  // partial read is not checked and would not need it.
  const bool whole = archive != nullptr && index < archive->count && position == 0 &&
                     size >= static_cast<size_t>(archive->records[index].length);
  void* const beside = whole ? start_trailer_beside(archive) : nullptr;
  const qar_result result = read_unchecked(archive, index, position, buffer, size, read);
  // Joined before the result is looked at, so the thread is ended on the error path too; `beside`
  // is null when none was started.
  end_trailer_beside(beside);
  // The CRC covers a whole member, so only a read from 0 that got its full length is checked. For
  // a member of 1000 bytes, a buffer of 400 returns unchecked and one of 1000 or more is checked.
  // `result` is tested first, so `archive` and `index` are used only after read_unchecked accepted
  // them.
  if (result != QAR_OK || position != 0 || !checks_wanted(archive) ||
      *read != static_cast<size_t>(archive->records[index].length)) {
    return result;
  }
  return qar_check_member(archive, index, crc32c_extend(0, buffer, *read));
}

qar_result qar_read_pieces(const qar_archive* archive, uint32_t index, uint64_t position,
                           qar_piece_handler handler, void* context) {
  if (archive == nullptr || position != 0 || !checks_wanted(archive)) {
    return read_pieces_unchecked(archive, index, position, handler, context);
  }
  crc_pass pass{handler, context, 0};
  void* const beside = start_trailer_beside(archive);
  const qar_result result = read_pieces_unchecked(archive, index, 0, pass_piece, &pass);
  end_trailer_beside(beside);
  // The CRC is complete only after the last piece, so by the time QAR_ERROR_CHECKSUM is returned
  // the handler has already had all the bytes. What it did with them is provisional until this
  // call returns QAR_OK.
  return result != QAR_OK ? result : qar_check_member(archive, index, pass.crc);
}

qar_result qar_read_members(const qar_archive* archive, const uint32_t* indexes, size_t count,
                            void* const* buffers, size_t* failed) {
  void* const beside = archive != nullptr && count > 0 ? start_trailer_beside(archive) : nullptr;
  qar_result result = read_members_unchecked(archive, indexes, count, buffers, failed);
  end_trailer_beside(beside);
  if (result != QAR_OK || !checks_wanted(archive)) return result;
  // Checked only once all members are read, in the caller's order, stopping at the first that
  // fails. `*failed` is a place in `indexes`, not a member's number: for indexes 7 and 3 with
  // member 3 wrong, it is 1.
  for (size_t k = 0; k < count; ++k) {
    const uint32_t index = indexes[k];
    const size_t length = static_cast<size_t>(archive->records[index].length);
    result = qar_check_member(archive, index, crc32c_extend(0, buffers[k], length));
    if (result != QAR_OK) {
      if (failed != nullptr) *failed = k;
      return result;
    }
  }
  return QAR_OK;
}

}  // extern "C"
