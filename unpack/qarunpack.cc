#include "unpack/qarunpack.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/archive_format.h"
#include "common/print_line.h"
#include "common/program_run.h"
#include "unpack/archive_reader.h"
#include "unpack/extract_member.h"
#include "unpack/member_data.h"
#include "unpack/unpack_exit_codes.h"

namespace {

enum class unpack_mode { list, extract };

const char* const usage_text =
    "qarunpack: Crude .qar file unpacker.\n"
    "usage: qarunpack -l file.qar (only lists the archive contents)\n"
    "usage: qarunpack file.qar [destdir]\n";

int print_usage(run_output* run) {
  std::fputs(usage_text, run->out);
  return unpack_usage_or_open_failed;
}

// The error text of a failed index read: an archive that simply ended set no error number.
const char* index_read_error_text(const archive_reader& archive) {
  return archive.index.ended == transfer_end::end_of_file ? unexpected_end_text
                                                          : std::strerror(errno);
}

// A name length is refused before anything is read for it when no archive could hold that many
// name bytes after this point. Null for a length that may be read, else the text that says why
// not. A name that is not held is passed over and read again where it lies, which only a
// regular file allows.
const char* name_length_refusal(const archive_reader& archive, int32_t name_length) {
  if (name_length < 0) return std::strerror(EINVAL);
  if (!archive.facts_known || archive.facts.kind != file_kind::regular) {
    return name_length <= held_name_limit ? nullptr : std::strerror(ENAMETOOLONG);
  }
  return name_length <= archive.facts.size - archive.index.taken ? nullptr : unexpected_end_text;
}

// Reads the fields after the name and lists or extracts the entry; `name` is already read.
int finish_entry(archive_reader* archive, unpack_mode mode, int32_t entry, const name_view& name,
                 run_output* run) {
  int32_t offset;
  if (!read_i32_field(&archive->index, &offset)) {
    print_line(run, run->err, "Error reading file #%d offset: %s\n", entry, index_read_error_text(*archive));
    return unpack_offset_read_failed;
  }
  int32_t length;
  if (!read_i32_field(&archive->index, &length)) {
    print_line(run, run->err, "Error reading file #%d length: %s\n", entry, index_read_error_text(*archive));
    return unpack_length_read_failed;
  }
  if (mode == unpack_mode::list) {
    print_line_gathered(run, run->out, "File %d: '%N'\n", entry + 1, &name);
    return unpack_ok;
  }
  return extract_member(archive, entry, name, offset, length, run);
}

// Handles one index entry; the name lives only while its entry is handled.
int unpack_entry(archive_reader* archive, unpack_mode mode, int32_t entry, run_output* run) {
  int32_t name_length;
  if (!read_i32_field(&archive->index, &name_length)) {
    print_line(run, run->err, "Error reading file #%d name length: %s\n", entry,
               index_read_error_text(*archive));
    return unpack_name_length_read_failed;
  }
  // An implausible length is reported as the name read that it would make fail.
  const char* const refusal = name_length_refusal(*archive, name_length);
  if (refusal != nullptr) {
    print_line(run, run->err, "Error reading file #%d name: %s\n", entry, refusal);
    return unpack_name_read_failed;
  }
  name_view name;
  bool read;
  if (name_length <= held_name_limit) {
    name = held_name(archive->name, name_length);
    read = input_take(&archive->index, archive->name, name_length);
    archive->name[read ? name_length : 0] = '\0';
  } else {
    name = name_view{nullptr, name_length, archive->index.descriptor, archive->index.taken};
    read = input_skip(&archive->index, name_length);
  }
  if (!read) {
    print_line(run, run->err, "Error reading file #%d name: %s\n", entry, index_read_error_text(*archive));
    return unpack_name_read_failed;
  }
  return finish_entry(archive, mode, entry, name, run);
}

// Everything after the archive is open; the caller closes it.
int unpack_archive(int descriptor, unpack_mode mode, const char* destination, run_output* run) {
  if (destination != nullptr) {
    // It may exist already; only entering it has to succeed.
    directory_create(destination);
    if (directory_enter(destination) != 0) {
      print_line(run, run->err, "Can't chdir '%s': %s\n", destination, std::strerror(errno));
      return unpack_destination_failed;
    }
  }
  archive_reader archive;
  input_buffer_start(&archive.index, descriptor);
  archive.facts_known = file_facts_of_descriptor(descriptor, &archive.facts);
  archive.positionable = false;
  archive.index_origin = 0;
  archive.window = nullptr;
  archive.window_start = 0;
  archive.window_length = 0;
  member_file_rules_start(&archive.files, archive.facts_known ? &archive.facts : nullptr, run->out,
                          run->err);

  int32_t count;
  if (!read_i32_field(&archive.index, &count)) {
    print_line(run, run->err, "Error reading number of files: %s\n", index_read_error_text(archive));
    return unpack_count_read_failed;
  }
  int code = unpack_ok;
  for (int32_t entry = 0; entry < count && code == unpack_ok; ++entry) {
    code = unpack_entry(&archive, mode, entry, run);
  }
  release_member_window(&archive);
  return code;
}

// The command line, and the run it asks for.
int run_command(int argc, const char* const argv[], run_output* run) {
  if (ran_standard_switch(argc, argv, run, "qarunpack", usage_text)) return unpack_ok;
  if (argc < 2) return print_usage(run);
  unpack_mode mode = unpack_mode::extract;
  int first = 1;
  if (std::strcmp(argv[1], "-l") == 0) {
    if (argc < 3) return print_usage(run);
    mode = unpack_mode::list;
    first = 2;
  }
  const char* const archive_path = argv[first];
  const char* const destination = first + 1 < argc ? argv[first + 1] : nullptr;

  const int descriptor = file_open_for_reading(archive_path);
  if (descriptor < 0) {
    print_line(run, run->err, "Can't open qar file '%s': %s\n", archive_path, std::strerror(errno));
    return unpack_usage_or_open_failed;
  }
  const int code = unpack_archive(descriptor, mode, destination, run);
  file_close(descriptor);
  return code;
}
}  // namespace

int qarunpack_run(int argc, const char* const argv[], FILE* out, FILE* err) {
  run_output run;
  run_output_start(&run, out, err);
  return finish_standard_output(&run, run_command(argc, argv, &run), unpack_output_failed);
}
