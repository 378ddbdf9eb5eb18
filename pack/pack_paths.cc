/*
 * Joins strings into the caller's fixed buffer, measuring each result before the first byte is
 * copied, so a path that is too long leaves the buffer untouched. The test for an empty operand
 * and the default archive name strip trailing separators through the same helper, so they agree on
 * what is left of the directory.
 */
#include "pack/pack_paths.h"

#include <cerrno>
#include <cstring>

#include "common/print_line.h"
#include "platform/files.h"

namespace {

// The backslash separates paths on Windows as the slash does.
bool is_separator(char c, name_rules rules) {
  return c == '/' || (rules == name_rules::windows && c == '\\');
}

// Length of the directory operand without its trailing separators.
size_t stem_length(const char* directory, name_rules rules) {
  size_t length = std::strlen(directory);
  while (length > 0 && is_separator(directory[length - 1], rules)) --length;
  return length;
}

}  // namespace

bool format_member_path(char* buffer, const char* directory, const char* name) {
  // Joined by hand: this runs once per member, where a formatted print costs more than the rest.
  const size_t directory_length = std::strlen(directory);
  const size_t name_length = std::strlen(name);
  // The 1 is the separator, and >= keeps a byte for the NUL: 200 + 1 + 58 = 259 fits, 260 does
  // not.
  if (directory_length + 1 + name_length >= member_path_limit) return false;
  std::memcpy(buffer, directory, directory_length);
  buffer[directory_length] = path_separator;
  std::memcpy(buffer + directory_length + 1, name, name_length + 1);
  return true;
}

bool compose_member_path(char* buffer, const char* directory, const char* name, run_output* run) {
  if (format_member_path(buffer, directory, name)) return true;
  errno = ENAMETOOLONG;
  print_line(run, run->err, "Error making path %s/%s: %s\n", directory, name, std::strerror(errno));
  return false;
}

bool directory_operand_is_empty(const char* directory, name_rules rules) {
  return stem_length(directory, rules) == 0;
}

bool choose_archive_name(char* buffer, const char* directory, const char* named, run_output* run,
                         name_rules rules) {
  static const char extension[] = ".qar";
  const char* stem = named;
  size_t length = 0;
  const char* suffix = "";
  if (named != nullptr) {
    length = std::strlen(named);
  } else {
    stem = directory;
    // "data//" has a stem of 4 bytes and gives "data.qar"; a name from the command line keeps its
    // separators.
    length = stem_length(directory, rules);
    suffix = extension;
  }
  const size_t needed = length + std::strlen(suffix) + 1;
  // The NUL is already counted, so a 259-byte stem with its extension needs exactly 264 and fits.
  if (needed > path_buffer_size) {
    errno = ENAMETOOLONG;
    // The stem still points into the unstripped operand, so the precision cuts the printed name at
    // length.
    print_line(run, run->err, "Error opening file '%.*s%s' for writing: %s\n", static_cast<int>(length), stem,
               suffix, std::strerror(errno));
    return false;
  }
  std::memcpy(buffer, stem, length);
  std::memcpy(buffer + length, suffix, std::strlen(suffix) + 1);
  return true;
}
