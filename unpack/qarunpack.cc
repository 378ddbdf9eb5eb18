#include "unpack/qarunpack.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/archive_format.h"
#include "common/print_line.h"
#include "common/program_run.h"
#include "unpack/archive_reader.h"
#include "unpack/extract_member.h"
#include "unpack/unpack_exit_codes.h"

namespace {

// Where the archive's size cannot be known (a pipe), a name longer than this is taken for
// damage rather than allocated.
constexpr int32_t unsized_archive_name_limit = 1 << 20;

// Names shorter than this, which is every name a file system takes, need no allocation.
constexpr int32_t short_name_size = 4096;

enum class unpack_mode { list, extract };

const char* const usage_text =
    "qarunpack: Crude .qar file unpacker.\n"
    "usage: qarunpack -l file.qar (only lists the archive contents)\n"
    "usage: qarunpack file.qar [destdir]\n";

int print_usage(FILE* out) {
  std::fputs(usage_text, out);
  return unpack_usage_or_open_failed;
}

// The error text of a failed index read: an archive that simply ended set no error number.
const char* index_read_error_text(const archive_reader& archive) {
  return archive.index.ended == transfer_end::end_of_file ? unexpected_end_text
                                                          : std::strerror(errno);
}

// A name length is refused before it sizes a buffer when no archive could hold that many name
// bytes after this point. Null for a length that may be read, else the text that says why not.
const char* name_length_refusal(const archive_reader& archive, int32_t name_length) {
  if (name_length < 0) return std::strerror(EINVAL);
  if (!archive.facts_known || archive.facts.kind != file_kind::regular) {
    return name_length <= unsized_archive_name_limit ? nullptr : std::strerror(ENAMETOOLONG);
  }
  return name_length <= archive.facts.size - archive.index.taken ? nullptr : unexpected_end_text;
}

// Reads the fields after the name and lists or extracts the entry; `name` is already read.
int finish_entry(archive_reader* archive, unpack_mode mode, int32_t entry, const char* name,
                 FILE* out, FILE* err) {
  int32_t offset;
  if (!read_i32_field(&archive->index, &offset)) {
    print_line(err, "Error reading file #%d offset: %s\n", entry, index_read_error_text(*archive));
    return unpack_offset_read_failed;
  }
  int32_t length;
  if (!read_i32_field(&archive->index, &length)) {
    print_line(err, "Error reading file #%d length: %s\n", entry, index_read_error_text(*archive));
    return unpack_length_read_failed;
  }
  if (mode == unpack_mode::list) {
    print_line_gathered(out, "File %d: '%s'\n", entry + 1, name);
    return unpack_ok;
  }
  return extract_member(archive, entry, name, offset, length, out, err);
}

// Handles one index entry; the name lives only while its entry is handled.
int unpack_entry(archive_reader* archive, unpack_mode mode, int32_t entry, FILE* out, FILE* err) {
  int32_t name_length;
  if (!read_i32_field(&archive->index, &name_length)) {
    print_line(err, "Error reading file #%d name length: %s\n", entry,
               index_read_error_text(*archive));
    return unpack_name_length_read_failed;
  }
  // An implausible length is reported as the name read that it would make fail.
  const char* const refusal = name_length_refusal(*archive, name_length);
  if (refusal != nullptr) {
    print_line(err, "Error reading file #%d name: %s\n", entry, refusal);
    return unpack_name_read_failed;
  }
  // Names of ordinary length are read into a fixed buffer; only a longer one is allocated.
  char short_name[short_name_size];
  char* const name = name_length < short_name_size
                         ? short_name
                         : static_cast<char*>(std::malloc(static_cast<size_t>(name_length) + 1));
  if (name == nullptr) {
    print_line(err, "Out of memory for file #%d name: %s\n", entry, std::strerror(errno));
    return unpack_name_allocation_failed;
  }
  int code;
  if (input_take(&archive->index, name, name_length)) {
    name[name_length] = '\0';
    code = finish_entry(archive, mode, entry, name, out, err);
  } else {
    print_line(err, "Error reading file #%d name: %s\n", entry, index_read_error_text(*archive));
    code = unpack_name_read_failed;
  }
  if (name != short_name) std::free(name);
  return code;
}

// Everything after the archive is open; the caller closes it.
int unpack_archive(int descriptor, unpack_mode mode, const char* destination, FILE* out,
                   FILE* err) {
  if (destination != nullptr) {
    // It may exist already; only entering it has to succeed.
    directory_create(destination);
    if (directory_enter(destination) != 0) {
      print_line(err, "Can't chdir '%s': %s\n", destination, std::strerror(errno));
      return unpack_destination_failed;
    }
  }
  archive_reader archive;
  input_buffer_start(&archive.index, descriptor);
  archive.facts_known = file_facts_of_descriptor(descriptor, &archive.facts);
  archive.positionable = false;

  int32_t count;
  if (!read_i32_field(&archive.index, &count)) {
    print_line(err, "Error reading number of files: %s\n", index_read_error_text(archive));
    return unpack_count_read_failed;
  }
  for (int32_t entry = 0; entry < count; ++entry) {
    const int code = unpack_entry(&archive, mode, entry, out, err);
    if (code != unpack_ok) return code;
  }
  return unpack_ok;
}

// The command line, and the run it asks for.
int run_command(int argc, const char* const argv[], FILE* out, FILE* err) {
  if (ran_standard_switch(argc, argv, out, "qarunpack", usage_text)) return unpack_ok;
  if (argc < 2) return print_usage(out);
  unpack_mode mode = unpack_mode::extract;
  int first = 1;
  if (std::strcmp(argv[1], "-l") == 0) {
    if (argc < 3) return print_usage(out);
    mode = unpack_mode::list;
    first = 2;
  }
  const char* const archive_path = argv[first];
  const char* const destination = first + 1 < argc ? argv[first + 1] : nullptr;

  const int descriptor = file_open_for_reading(archive_path);
  if (descriptor < 0) {
    print_line(err, "Can't open qar file '%s': %s\n", archive_path, std::strerror(errno));
    return unpack_usage_or_open_failed;
  }
  const int code = unpack_archive(descriptor, mode, destination, out, err);
  file_close(descriptor);
  return code;
}
}  // namespace

int qarunpack_run(int argc, const char* const argv[], FILE* out, FILE* err) {
  return finish_standard_output(out, err, run_command(argc, argv, out, err), unpack_output_failed);
}
