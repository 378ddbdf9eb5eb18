#include "pack/write_archive.h"

#include <cerrno>
#include <cstring>

#include "common/archive_format.h"
#include "common/block_copy.h"
#include "common/print_line.h"
#include "pack/pack_exit_codes.h"
#include "pack/pack_paths.h"
#include "platform/files.h"

namespace {

enum class index_field_kind { count, name_length, name, offset, length };

struct index_field {
  index_field_kind kind;
  int32_t entry;
};

// The index field that holds the archive's byte at `position`, worked out from the table's
// layout: the last field that starts at or before it (an empty name holds no byte).
index_field index_field_at(member_record* const* table, int32_t count, int64_t position) {
  index_field found{index_field_kind::count, 0};
  int64_t start = archive_count_size;
  for (int32_t i = 0; i < count && start <= position; ++i) {
    const index_field_kind kinds[] = {index_field_kind::name_length, index_field_kind::name,
                                      index_field_kind::offset, index_field_kind::length};
    const int32_t sizes[] = {field_size, table[i]->name_length, field_size, field_size};
    for (int k = 0; k < 4 && start <= position; ++k) {
      found = {kinds[k], i};
      start += sizes[k];
    }
  }
  return found;
}

int report_index_failure(const index_field& field, FILE* err) {
  const char* const error = std::strerror(errno);
  switch (field.kind) {
    case index_field_kind::count:
      print_line(err, "Error writing number of files: %s\n", error);
      return pack_count_write_failed;
    case index_field_kind::name_length:
      print_line(err, "Error writing file #%d name length: %s\n", field.entry, error);
      return pack_name_length_write_failed;
    case index_field_kind::name:
      print_line(err, "Error writing file #%d name: %s\n", field.entry, error);
      return pack_name_write_failed;
    case index_field_kind::offset:
      print_line(err, "Error writing file #%d offset: %s\n", field.entry, error);
      return pack_offset_write_failed;
    case index_field_kind::length:
      break;
  }
  print_line(err, "Error writing file #%d length: %s\n", field.entry, error);
  return pack_length_write_failed;
}

// The count and every index entry, composed in one buffer and written each time it fills. A
// failed write is reported for the field that holds the first byte the archive did not take.
int write_index(int archive, member_record* const* table, int32_t count, FILE* err) {
  output_buffer index;
  output_buffer_start(&index, archive);
  bool written = write_i32_field(&index, count);
  for (int32_t i = 0; written && i < count; ++i) {
    const member_record& record = *table[i];
    written = write_i32_field(&index, record.name_length) &&
              output_put(&index, record.name, record.name_length) &&
              write_i32_field(&index, record.offset) && write_i32_field(&index, record.length);
  }
  if (written && output_flush(&index)) return pack_ok;
  return report_index_failure(index_field_at(table, count, index.stored), err);
}

// `folder` is the packed directory opened with directory_open, or -1.
int write_member_data(int archive, const member_record& record, const char* directory,
                      int folder, char* path_buffer, FILE* out, FILE* err) {
  if (!compose_member_path(path_buffer, directory, record.name, err)) {
    return pack_member_path_failed;
  }
  print_line(out, "Packing '%s'\n", record.name);
  const int member = file_open_in_directory(folder, record.name, path_buffer);
  if (member < 0) {
    print_line(err, "Can't open file '%s' for reading: %s\n", path_buffer, std::strerror(errno));
    return pack_member_open_failed;
  }
  const copy_result copied = block_copy(member, read_on, archive, record.length);
  int code = pack_ok;
  if (copied.status != copy_status::done) {
    report_copy_failure(err, copied, path_buffer);
    code =
        copied.status == copy_status::short_read ? pack_copy_read_failed : pack_copy_write_failed;
  }
  file_close(member);
  return code;
}

}  // namespace

int write_archive(int archive, member_record* const* table, int32_t count, const char* directory,
                  char* path_buffer, FILE* out, FILE* err) {
  const int code = write_index(archive, table, count, err);
  if (code != pack_ok) return code;
  // Members are opened by name in the directory, not by their whole path: one step of path
  // lookup each instead of one per component of the directory operand.
  const int folder = directory_open(directory);
  int member_code = pack_ok;
  for (int32_t i = 0; member_code == pack_ok && i < count; ++i) {
    member_code = write_member_data(archive, *table[i], directory, folder, path_buffer, out, err);
  }
  if (folder >= 0) file_close(folder);
  return member_code;
}
