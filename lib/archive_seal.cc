// Sealing: an archive of the plain format gains a trailer in place. Its bytes are read once for
// their checksums; the trailer is written after them, and nothing before them changes. A write
// that fails cuts the file back to what it was.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/archive_format.h"
#include "common/archive_trailer.h"
#include "common/buffered_io.h"
#include "common/crc32c.h"
#include "lib/archive_checks.h"
#include "lib/archive_index.h"
#include "platform/files.h"

namespace {

// The trailer of `archive` (its members' CRC-32C read now; no mode, time or folder is known),
// into a block of its own; null when no memory was left, with *result set.
unsigned char* build_trailer(const qar_archive* archive, size_t* size, qar_result* result) {
  const uint32_t count = archive->count;
  trailer_end end{};
  end.entry_count = count;
  // A map serves a search by halves: an index in order only.
  end.map_step = archive->sorted ? trailer_map_step_for(count) : 0;
  int64_t position = archive_count_size;
  for (uint32_t k = 0; k < count; ++k) {
    const entry_record& record = archive->records[k];
    if (end.map_step > 0 && k % end.map_step == 0) {
      ++end.map_count;
      end.map_bytes += static_cast<uint32_t>(trailer_map_fixed_size + record.name_length);
    }
    position += index_entry_fixed_size + record.name_length;
  }
  end.length = uint64_t{count} * trailer_entry_size + end.map_bytes + trailer_end_size;
  unsigned char* const block = static_cast<unsigned char*>(std::malloc(end.length));
  if (block == nullptr) {
    *result = QAR_ERROR_NO_MEMORY;
    return nullptr;
  }
  uint32_t index_crc = index_crc_of_count(count);
  unsigned char* map = block + size_t{count} * trailer_entry_size;
  position = archive_count_size;
  uint32_t previous_crc = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const entry_record& record = archive->records[k];
    const char* const name = name_of(*archive, record);
    index_crc = index_crc_extend_entry(index_crc, name, static_cast<uint32_t>(record.name_length),
                                       record.offset, record.length);
    uint32_t crc = 0;
    // (Two names of one stretch of bytes: read once.)
    const entry_record* const before = k > 0 ? &archive->records[k - 1] : nullptr;
    if (before != nullptr && before->offset == record.offset && before->length == record.length) {
      crc = previous_crc;
    } else if (record.length > 0) {
      *result = read_pieces_unchecked(archive, k, 0, extend_crc, &crc);
      if (*result != QAR_OK) {
        std::free(block);
        return nullptr;
      }
    }
    put_trailer_entry(block + size_t{k} * trailer_entry_size, trailer_entry{crc, 0, 0, 0});
    previous_crc = crc;
    if (end.map_step > 0 && k % end.map_step == 0) {
      map += put_trailer_map_point(
          map, trailer_map_point{name, static_cast<uint32_t>(record.name_length),
                                 static_cast<uint32_t>(position)});
    }
    position += index_entry_fixed_size + record.name_length;
  }
  end.index_crc = index_crc;
  const size_t body = static_cast<size_t>(end.length) - trailer_end_size;
  put_trailer_end(block + body, end, crc32c_extend(0, block, body));
  *size = static_cast<size_t>(end.length);
  *result = QAR_OK;
  return block;
}

}  // namespace

extern "C" {

qar_result qar_seal_path(const char* path, qar_seal_outcome* outcome) {
  if (path == nullptr || outcome == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *outcome = QAR_SEAL_SEALED;
  qar_archive* archive = nullptr;
  qar_result result = qar_open_path(path, &archive, nullptr);
  if (result != QAR_OK) return result;
  qar_trailer_info trailer;
  result = qar_trailer(archive, &trailer);
  const int64_t data_end = members_data_end(archive);
  if (result == QAR_OK && trailer.kind != QAR_TRAILER_NONE) {
    *outcome = trailer.kind == QAR_TRAILER_FOUND ? QAR_SEAL_ALREADY : QAR_SEAL_HAS_TRAILER;
  } else if (result == QAR_OK && (archive->cut_count > 0 || data_end != archive->file_size)) {
    // Bytes after the last member are someone's: nothing is written after them.
    *outcome = QAR_SEAL_NOT_PLAIN;
  }
  if (result != QAR_OK || *outcome != QAR_SEAL_SEALED) {
    qar_close(archive);
    return result;
  }
  size_t size = 0;
  unsigned char* const block = build_trailer(archive, &size, &result);
  const int64_t original = archive->file_size;
  file_facts opened;
  const bool known = file_facts_of_descriptor(archive->descriptor, &opened);
  qar_close(archive);
  if (block == nullptr) return result;
  // Written through a descriptor of its own, to the file that was read and of the size it had.
  const int descriptor = file_open_for_rewriting(path);
  file_facts now;
  if (descriptor < 0) result = QAR_ERROR_SYSTEM;
  if (result == QAR_OK && (!known || !file_facts_of_descriptor(descriptor, &now) ||
                           !same_file(now, opened) || now.size != original)) {
    result = QAR_ERROR_CHANGED;
  }
  if (result == QAR_OK && file_skip(descriptor, original) != original) result = QAR_ERROR_SYSTEM;
  if (result == QAR_OK) {
    size_t done = 0;
    while (result == QAR_OK && done < size) {
      const size_t left = size - done;
      const int32_t piece = left < (size_t{1} << 30) ? static_cast<int32_t>(left) : (1 << 30);
      const transfer_result wrote =
          write_fully(descriptor, reinterpret_cast<const char*>(block) + done, piece);
      if (wrote.count < piece) {
        if (wrote.end != transfer_end::failed) errno = ENOSPC;
        result = QAR_ERROR_SYSTEM;
      }
      done += static_cast<size_t>(wrote.count);
    }
    if (result == QAR_OK && file_sync(descriptor) != 0) result = QAR_ERROR_SYSTEM;
    if (result != QAR_OK) {
      const int error = errno;
      file_truncate(descriptor, original);
      errno = error;
    }
  }
  std::free(block);
  if (descriptor >= 0) {
    const int error = errno;
    if (file_close(descriptor) != 0 && result == QAR_OK) result = QAR_ERROR_SYSTEM;
    if (result != QAR_OK) errno = error;
  }
  return result;
}

}  // extern "C"
