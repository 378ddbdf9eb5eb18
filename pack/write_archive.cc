#include "pack/write_archive.h"

#include <cerrno>
#include <cstring>

#include "common/archive_format.h"
#include "common/print_line.h"
#include "pack/member_data.h"
#include "pack/pack_exit_codes.h"

namespace {

enum class index_field_kind { count, name_length, name, offset, length };

struct index_field {
  index_field_kind kind;
  int32_t entry;
};

// The index field that holds the archive's byte at `position`: the last field that starts at or
// before it (an empty name holds no byte). The writer knows where the entry it was writing,
// `entry`, starts; a failed write can only have stopped in that entry or in one of the few
// before it that still sat in the buffer, so the search steps back from there.
index_field index_field_at(member_record* const* table, int32_t entry, int64_t entry_start,
                           int64_t position) {
  while (entry > 0 && entry_start > position) {  // never below entry 0: the count comes first
    --entry;
    entry_start -= index_entry_fixed_size + table[entry]->name_length;
  }
  if (entry < 0 || entry_start > position) return {index_field_kind::count, 0};
  const index_field_kind kinds[] = {index_field_kind::name_length, index_field_kind::name,
                                    index_field_kind::offset, index_field_kind::length};
  const int32_t sizes[] = {field_size, table[entry]->name_length, field_size, field_size};
  index_field found{kinds[0], entry};
  int64_t start = entry_start;
  for (int k = 0; k < 4 && start <= position; ++k) {
    found.kind = kinds[k];
    start += sizes[k];
  }
  return found;
}

int report_index_failure(const index_field& field, run_output* run) {
  const char* const error = std::strerror(errno);
  switch (field.kind) {
    case index_field_kind::count:
      print_line(run, run->err, "Error writing number of files: %s\n", error);
      return pack_count_write_failed;
    case index_field_kind::name_length:
      print_line(run, run->err, "Error writing file #%d name length: %s\n", field.entry, error);
      return pack_name_length_write_failed;
    case index_field_kind::name:
      print_line(run, run->err, "Error writing file #%d name: %s\n", field.entry, error);
      return pack_name_write_failed;
    case index_field_kind::offset:
      print_line(run, run->err, "Error writing file #%d offset: %s\n", field.entry, error);
      return pack_offset_write_failed;
    case index_field_kind::length:
      break;
  }
  print_line(run, run->err, "Error writing file #%d length: %s\n", field.entry, error);
  return pack_length_write_failed;
}

// The count and every index entry, composed in one buffer and written each time it fills. A
// failed write is reported for the field that holds the first byte the archive did not take.
int write_index(int archive, member_record* const* table, int32_t count, run_output* run) {
  output_buffer index;
  output_buffer_start(&index, archive);
  bool written = write_i32_field(&index, count);
  // The entry being written and where it starts; past the last entry, the end of the index.
  int32_t i = 0;
  int64_t entry_start = archive_count_size;
  for (; written && i < count; ++i) {
    const member_record& record = *table[i];
    written = write_i32_field(&index, record.name_length) &&
              output_put(&index, record.name, record.name_length) &&
              write_i32_field(&index, record.offset) && write_i32_field(&index, record.length);
    if (written) entry_start += index_entry_fixed_size + record.name_length;
  }
  if (written && output_flush(&index)) return pack_ok;
  // After a failed final flush the search starts at the end of the index, past the last entry.
  const int32_t reached = written ? count : i - 1;
  return report_index_failure(index_field_at(table, reached, entry_start, index.stored), run);
}

}  // namespace

int write_archive(int archive, member_record* const* table, int32_t count, const char* directory,
                  char* path_buffer, run_output* run) {
  const int code = write_index(archive, table, count, run);
  if (code != pack_ok) return code;
  return write_member_data(archive, table, count, directory, path_buffer, run);
}
