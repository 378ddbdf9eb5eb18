// Opening an archive: the index is read once, front to back, through one 64 KiB buffer, checked
// field by field, and kept in one block.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/archive_format.h"
#include "common/buffered_io.h"
#include "lib/archive_checks.h"
#include "lib/archive_index.h"
#include "platform/files.h"
#include "platform/memory_blocks.h"

namespace {

// The archive is built in one block: the handle, the records, then the names. The records are
// as many as the count, which the file's size bounds (an entry takes at least 12 bytes of it);
// the names' room starts at a guess and grows by doubling, so a hostile name length costs no
// more than the names actually there.
struct index_reading {
  input_buffer input;
  int64_t file_size;
  qar_archive* archive = nullptr;
  uint32_t count = 0;
  size_t names_used = 0;
  size_t names_room = 0;
  size_t block_size = 0;
  int64_t failing_entry = -1;
  // The name taken last, for the check of the order: where it lies in the buffer when it was
  // taken there (nothing moves before the next entry taken in place), else its copy.
  const char* previous_name = nullptr;
  size_t previous_length = 0;
};

size_t records_size(uint32_t count) { return size_t{count} * sizeof(entry_record); }

char* names_of(const index_reading& reading) {
  return reinterpret_cast<char*>(reading.archive->records) + records_size(reading.count);
}

// Moves the block to one with `names_room` bytes for names; false when no memory is left.
bool resize_block(index_reading* reading, size_t names_room) {
  const size_t size = sizeof(qar_archive) + records_size(reading->count) + names_room;
  void* const block = memory_block_resize(reading->archive, reading->block_size, size);
  if (block == nullptr) return false;
  reading->archive = static_cast<qar_archive*>(block);
  reading->block_size = size;
  reading->archive->records =
      reinterpret_cast<entry_record*>(static_cast<char*>(block) + sizeof(qar_archive));
  reading->names_room = names_room;
  return true;
}

bool make_name_room(index_reading* reading, size_t more) {
  if (reading->names_room - reading->names_used >= more) return true;
  size_t room = reading->names_room * 2;
  if (room < reading->names_used + more) room = reading->names_used + more;
  return resize_block(reading, room);
}

qar_result read_failure(const input_buffer& input) {
  return input.ended == transfer_end::end_of_file ? QAR_ERROR_TRUNCATED : QAR_ERROR_SYSTEM;
}

// The checks of an entry's three numbers, wherever its bytes came from. Data that runs past the
// end of the file is no fault of the index: such an entry is kept and marked cut.
qar_result check_entry(int32_t offset, int32_t length) {
  return offset < 0 || length < 0 ? QAR_ERROR_BAD_FIELD : QAR_OK;
}

// Stores a checked entry whose name lies at `name` (in the buffer, or already copied to its place
// among the names when `copied`), and checks the order against the name before it.
void store_entry(index_reading* reading, uint32_t entry, const char* name, size_t length,
                 bool copied, int32_t offset, int32_t member_length) {
  qar_archive* const archive = reading->archive;
  char* const names = names_of(*reading);
  // Compared where the names lie in the buffer when they were taken there: reading back bytes
  // just stored, still on their way to memory, stalls the processor.
  if (archive->sorted && entry > 0) {
    archive->sorted =
        compare_names(reading->previous_name, reading->previous_length, name, length) <= 0;
  }
  if (!copied) std::memcpy(names + reading->names_used, name, length);
  // An empty member lacks nothing, wherever its offset points.
  const bool cut = member_length > 0 && int64_t{offset} + member_length > reading->file_size;
  archive->cut_count += cut ? 1 : 0;
  archive->records[entry] = entry_record{reading->names_used, static_cast<int32_t>(length), offset,
                                         member_length, cut ? 1u : 0u};
  reading->previous_name = name;
  reading->previous_length = length;
  reading->names_used += length;
}

// Takes entry `entry`: decoded where it lies when the buffer holds it whole and its name fits the
// names' room (the common case: no field is copied out on its own), read field by field through
// refills and growth otherwise. Both ways end in the same checks and the same store.
qar_result take_entry(index_reading* reading, uint32_t entry) {
  input_buffer* const input = &reading->input;
  reading->failing_entry = entry;
  const int32_t held = input->end - input->begin;
  const unsigned char* const fields =
      reinterpret_cast<const unsigned char*>(input->bytes) + input->begin;
  if (held >= index_entry_fixed_size) {
    const int32_t name_length = decode_i32(fields);
    if (name_length >= 0 && name_length <= held - index_entry_fixed_size &&
        reading->names_room - reading->names_used >= static_cast<size_t>(name_length)) {
      const size_t length = static_cast<size_t>(name_length);
      const int32_t offset = decode_i32(fields + field_size + length);
      const int32_t member_length = decode_i32(fields + 2 * field_size + length);
      const qar_result checked = check_entry(offset, member_length);
      if (checked != QAR_OK) return checked;
      input->begin += index_entry_fixed_size + name_length;
      input->taken += index_entry_fixed_size + name_length;
      store_entry(reading, entry, reinterpret_cast<const char*>(fields) + field_size, length, false,
                  offset, member_length);
      reading->failing_entry = -1;
      return QAR_OK;
    }
  }
  int32_t name_length;
  if (!read_i32_field(input, &name_length)) return read_failure(*input);
  if (name_length < 0) return QAR_ERROR_BAD_NAME_LENGTH;
  // The name and the two fields after it must lie inside the file.
  if (name_length > reading->file_size - input->taken - 2 * field_size) return QAR_ERROR_TRUNCATED;
  const size_t length = static_cast<size_t>(name_length);
  if (!make_name_room(reading, length)) return QAR_ERROR_NO_MEMORY;
  char* const name = names_of(*reading) + reading->names_used;
  if (!input_take(input, name, name_length)) return read_failure(*input);
  int32_t offset;
  int32_t member_length;
  if (!read_i32_field(input, &offset) || !read_i32_field(input, &member_length)) {
    return read_failure(*input);
  }
  const qar_result checked = check_entry(offset, member_length);
  if (checked != QAR_OK) return checked;
  // The refill and the growth above may have moved the name before: its copy is compared.
  if (entry > 0) {
    reading->previous_name = names_of(*reading) + reading->archive->records[entry - 1].name_start;
  }
  store_entry(reading, entry, name, length, true, offset, member_length);
  reading->failing_entry = -1;
  return QAR_OK;
}

// For an index out of order: the entries by name, equal names in index order.
bool sort_by_name(qar_archive* archive) {
  const uint32_t count = archive->count;
  uint32_t* const order = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (order == nullptr) return false;
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order, order + count, [archive](uint32_t a, uint32_t b) {
    const int by_name = compare_entry_names(*archive, a, b);
    return by_name != 0 ? by_name < 0 : a < b;
  });
  archive->by_name = order;
  return true;
}

qar_result read_index(int descriptor, positional_source* source, index_reading* reading) {
  input_buffer* const input = &reading->input;
  input_buffer_start_at(input, descriptor, 0);
  input->source = source;
  int32_t claimed;
  if (!read_i32_field(input, &claimed)) return read_failure(*input);
  // Every entry takes at least its three fields.
  if (claimed < 0 || claimed > (reading->file_size - archive_count_size) / index_entry_fixed_size) {
    return QAR_ERROR_BAD_COUNT;
  }
  reading->count = static_cast<uint32_t>(claimed);
  // Room for names of 16 bytes on average, and never more than the file could hold.
  const int64_t names_bound =
      reading->file_size - archive_count_size - int64_t{index_entry_fixed_size} * claimed;
  int64_t guess = 16 * int64_t{claimed} + 4096;
  if (guess > names_bound) guess = names_bound;
  if (!resize_block(reading, static_cast<size_t>(guess))) return QAR_ERROR_NO_MEMORY;
  *reading->archive = qar_archive{};
  reading->archive->records = reinterpret_cast<entry_record*>(
      reinterpret_cast<char*>(reading->archive) + sizeof(qar_archive));
  reading->archive->count = reading->count;
  reading->archive->sorted = true;
  for (uint32_t entry = 0; entry < reading->count; ++entry) {
    const qar_result result = take_entry(reading, entry);
    if (result != QAR_OK) return result;
    // In an archive that qar wrote, the first member's data starts where the index ends: a
    // source that fetches ahead may fetch the rest of the index in one go.
    const int32_t first_offset = reading->archive->records[0].offset;
    if (entry == 0 && source != nullptr && first_offset > input->taken &&
        first_offset < source->limit) {
      source->limit = first_offset;
    }
  }
  // What the guess left over goes back.
  if (reading->names_room > reading->names_used + 4096) resize_block(reading, reading->names_used);
  return QAR_OK;
}

// The index read through a reader: its failures come back as -1 with the result kept here.
struct reader_source {
  const qar_reader* reader;
  qar_result failure;
};

int32_t read_through_reader(void* context, char* buffer, int32_t size, int64_t position,
                            int64_t limit) {
  reader_source* const source = static_cast<reader_source*>(context);
  const qar_reader& reader = *source->reader;
  if (position >= reader.size) return 0;
  // (A refill near the end asks for no byte past the source, whatever limit it was given.)
  if (size > reader.size - position) size = static_cast<int32_t>(reader.size - position);
  if (limit > reader.size) limit = reader.size;
  // Where the index is known to end, a refill stops: the bytes after it are members'.
  if (limit > position && limit < position + size) size = static_cast<int32_t>(limit - position);
  if (limit < position + size) limit = position + size;
  size_t got = 0;
  const qar_result result =
      reader.read_at(reader.context, buffer, static_cast<size_t>(size), position, limit, &got);
  if (result != QAR_OK) {
    source->failure = result;
    return -1;
  }
  return static_cast<int32_t>(got);
}

// Opens over a descriptor, or over `reader` when it is not null.
qar_result open_over(int descriptor, const qar_reader* reader, qar_archive** archive,
                     qar_open_problem* problem) {
  if (problem != nullptr) problem->entry = -1;
  file_facts facts;
  if (reader != nullptr) {
    facts.size = reader->size;
  } else {
    if (!file_facts_of_descriptor(descriptor, &facts)) return QAR_ERROR_SYSTEM;
    if (facts.kind != file_kind::regular) return QAR_ERROR_NOT_A_FILE;
  }
  // The buffer the index is read through lives only while it is read.
  index_reading reading;
  reading.file_size = facts.size;
  reader_source through{reader, QAR_OK};
  positional_source source{read_through_reader, &through, facts.size};
  qar_result result = read_index(descriptor, reader != nullptr ? &source : nullptr, &reading);
  if (result == QAR_ERROR_SYSTEM && through.failure != QAR_OK) result = through.failure;
  if (result != QAR_OK) {
    if (problem != nullptr) problem->entry = reading.failing_entry;
    // errno of a failed read survives the release.
    const int error = errno;
    memory_block_release(reading.archive, reading.block_size);
    errno = error;
    return result;
  }
  qar_archive* const opened = reading.archive;
  opened->descriptor = descriptor;
  if (reader != nullptr) opened->reader = *reader;
  opened->file_size = facts.size;
  opened->data_start = reading.input.taken;
  opened->names = names_of(reading);
  opened->block_size = reading.block_size;
  opened->checks = new_archive_checks();
  if (opened->checks == nullptr || (!opened->sorted && !sort_by_name(opened))) {
    release_archive_checks(opened->checks);
    std::free(opened->by_name);
    memory_block_release(opened, opened->block_size);
    return QAR_ERROR_NO_MEMORY;
  }
  *archive = opened;
  return QAR_OK;
}

}  // namespace

extern "C" {

qar_result qar_open_descriptor(int descriptor, qar_archive** archive, qar_open_problem* problem) {
  if (problem != nullptr) problem->entry = -1;
  if (archive == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *archive = nullptr;
  return open_over(descriptor, nullptr, archive, problem);
}

qar_result qar_open_reader(const qar_reader* reader, qar_archive** archive,
                           qar_open_problem* problem) {
  if (problem != nullptr) problem->entry = -1;
  if (archive == nullptr || reader == nullptr || reader->read_at == nullptr || reader->size < 0) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  *archive = nullptr;
  return open_over(-1, reader, archive, problem);
}

qar_result qar_open_path(const char* path, qar_archive** archive, qar_open_problem* problem) {
  if (problem != nullptr) problem->entry = -1;
  if (archive == nullptr || path == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *archive = nullptr;
  // A FIFO or a device is refused by open_over without waiting for a writer.
  const int descriptor = file_open_for_reading_no_wait(path);
  if (descriptor < 0) return QAR_ERROR_SYSTEM;
  const qar_result result = open_over(descriptor, nullptr, archive, problem);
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
  if (archive->reader.close != nullptr) archive->reader.close(archive->reader.context);
  std::free(archive->by_name);
  release_archive_checks(archive->checks);
  memory_block_release(archive, archive->block_size);
}

}  // extern "C"
