// Opening an archive: the index is read once, front to back, through one 64 KiB buffer, checked
// field by field, and kept in one block.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/archive_format.h"
#include "common/buffered_io.h"
#include "lib/archive_index.h"
#include "platform/files.h"

namespace {

// Space that grows by doubling while the index is read: the count an archive claims sizes
// nothing, so a hostile count costs no more than the entries actually there.
struct growing_block {
  char* bytes = nullptr;
  size_t used = 0;
  size_t capacity = 0;
};

bool make_room(growing_block* block, size_t more) {
  if (block->capacity - block->used >= more) return true;
  size_t capacity = block->capacity == 0 ? 64 * 1024 : block->capacity;
  while (capacity - block->used < more) capacity *= 2;
  char* const bytes = static_cast<char*>(std::realloc(block->bytes, capacity));
  if (bytes == nullptr) return false;
  block->bytes = bytes;
  block->capacity = capacity;
  return true;
}

struct index_reading {
  input_buffer* input;
  int64_t file_size;
  growing_block records;
  growing_block names;
  bool sorted = true;
  int64_t failing_entry = -1;
};

qar_result read_failure(const input_buffer& input) {
  return input.ended == transfer_end::end_of_file ? QAR_ERROR_TRUNCATED : QAR_ERROR_SYSTEM;
}

qar_result read_entry(index_reading* reading, int64_t entry) {
  input_buffer* const input = reading->input;
  reading->failing_entry = entry;
  int32_t name_length;
  if (!read_i32_field(input, &name_length)) return read_failure(*input);
  if (name_length < 0) return QAR_ERROR_BAD_NAME_LENGTH;
  // The name and the two fields after it must lie inside the file.
  if (name_length > reading->file_size - input->taken - 2 * field_size) return QAR_ERROR_TRUNCATED;
  const size_t length = static_cast<size_t>(name_length);
  if (!make_room(&reading->names, length) || !make_room(&reading->records, sizeof(entry_record))) {
    return QAR_ERROR_NO_MEMORY;
  }
  char* const name = reading->names.bytes + reading->names.used;
  if (!input_take(input, name, name_length)) return read_failure(*input);
  entry_record record{reading->names.used, name_length, 0, 0};
  if (!read_i32_field(input, &record.offset) || !read_i32_field(input, &record.length)) {
    return read_failure(*input);
  }
  if (record.offset < 0 || record.length < 0) return QAR_ERROR_BAD_FIELD;
  if (int64_t{record.offset} + record.length > reading->file_size) return QAR_ERROR_MEMBER_OUTSIDE;
  if (reading->sorted && entry > 0) {
    const entry_record& previous =
        reinterpret_cast<const entry_record*>(reading->records.bytes)[entry - 1];
    reading->sorted = compare_names(reading->names.bytes + previous.name_start,
                                    static_cast<size_t>(previous.name_length), name, length) <= 0;
  }
  reading->names.used += length;
  std::memcpy(reading->records.bytes + reading->records.used, &record, sizeof record);
  reading->records.used += sizeof record;
  reading->failing_entry = -1;
  return QAR_OK;
}

qar_result read_index(int descriptor, index_reading* reading, uint32_t* count) {
  input_buffer* const input = reading->input;
  input_buffer_start_at(input, descriptor, 0);
  int32_t claimed;
  if (!read_i32_field(input, &claimed)) return read_failure(*input);
  // Every entry takes at least its three fields.
  if (claimed < 0 || claimed > (reading->file_size - archive_count_size) / index_entry_fixed_size) {
    return QAR_ERROR_BAD_COUNT;
  }
  for (int32_t entry = 0; entry < claimed; ++entry) {
    const qar_result result = read_entry(reading, entry);
    if (result != QAR_OK) return result;
  }
  *count = static_cast<uint32_t>(claimed);
  return QAR_OK;
}

// The records and the names, moved into one block of exactly their size.
qar_archive* archive_of(const index_reading& reading, int descriptor, uint32_t count) {
  const size_t size = sizeof(qar_archive) + reading.records.used + reading.names.used;
  char* const block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) return nullptr;
  qar_archive* const archive = new (block) qar_archive{};
  archive->descriptor = descriptor;
  archive->file_size = reading.file_size;
  archive->data_start = reading.input->taken;
  archive->count = count;
  archive->sorted = reading.sorted;
  archive->records = reinterpret_cast<entry_record*>(block + sizeof(qar_archive));
  char* const names = block + sizeof(qar_archive) + reading.records.used;
  if (reading.records.used > 0) std::memcpy(archive->records, reading.records.bytes, reading.records.used);
  if (reading.names.used > 0) std::memcpy(names, reading.names.bytes, reading.names.used);
  archive->names = names;
  return archive;
}

qar_result open_over(int descriptor, qar_archive** archive, qar_open_problem* problem) {
  if (problem != nullptr) problem->entry = -1;
  file_facts facts;
  if (!file_facts_of_descriptor(descriptor, &facts)) return QAR_ERROR_SYSTEM;
  if (facts.kind != file_kind::regular) return QAR_ERROR_NOT_A_FILE;
  index_reading reading;
  reading.input = static_cast<input_buffer*>(std::malloc(sizeof(input_buffer)));
  if (reading.input == nullptr) return QAR_ERROR_NO_MEMORY;
  reading.file_size = facts.size;
  uint32_t count = 0;
  qar_result result = read_index(descriptor, &reading, &count);
  if (result == QAR_OK) {
    *archive = archive_of(reading, descriptor, count);
    if (*archive == nullptr) result = QAR_ERROR_NO_MEMORY;
  }
  if (result != QAR_OK && problem != nullptr) problem->entry = reading.failing_entry;
  // errno of a failed read survives the releases.
  const int error = errno;
  std::free(reading.records.bytes);
  std::free(reading.names.bytes);
  std::free(reading.input);
  errno = error;
  return result;
}

}  // namespace

extern "C" {

qar_result qar_open_descriptor(int descriptor, qar_archive** archive, qar_open_problem* problem) {
  if (archive == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *archive = nullptr;
  return open_over(descriptor, archive, problem);
}

qar_result qar_open_path(const char* path, qar_archive** archive, qar_open_problem* problem) {
  if (archive == nullptr || path == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *archive = nullptr;
  if (problem != nullptr) problem->entry = -1;
  const int descriptor = file_open_for_reading(path);
  if (descriptor < 0) return QAR_ERROR_SYSTEM;
  const qar_result result = open_over(descriptor, archive, problem);
  if (result != QAR_OK) {
    const int error = errno;
    file_close(descriptor);
    errno = error;
    return result;
  }
  (*archive)->owns_descriptor = true;
  return QAR_OK;
}

void qar_close(qar_archive* archive) {
  if (archive == nullptr) return;
  if (archive->owns_descriptor) file_close(archive->descriptor);
  archive->~qar_archive();
  std::free(archive);
}

}  // extern "C"
