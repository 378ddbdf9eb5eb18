/*
 * Recognises and builds the names of split parts by comparing bytes alone, without looking at the
 * file system. is_split_part finds the stem by scanning back from the end, then leaves the number
 * to is_split_part_of.
 */
#include "common/split_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* first_part_ending = ".part0001.qar";

}  // namespace

bool is_split_first_part(const char* name, size_t* stem_length) {
  const size_t length = std::strlen(name);
  const size_t ending = std::strlen(first_part_ending);
  // `<=` refuses a name that is the ending alone, since its stem would be empty.
  if (length <= ending || std::strcmp(name + length - ending, first_part_ending) != 0) return false;
  *stem_length = length - ending;
  return true;
}

bool is_split_part_of(const char* name, const char* stem, size_t stem_length, uint64_t* number) {
  if (std::strncmp(name, stem, stem_length) != 0 || std::strncmp(name + stem_length, ".part", 5) != 0) {
    return false;
  }
  const char* const digits = name + stem_length + 5;
  const char* at = digits;
  *number = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    // Stops at UINT64_MAX instead of wrapping, so a long run of digits cannot pass for a small
    // part number.
    const uint64_t digit = static_cast<uint64_t>(*at - '0');
    *number = *number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : *number * 10 + digit;
  }
  return at - digits >= 4 && std::strcmp(at, ".qar") == 0;
}

bool is_split_part(const char* name, size_t* stem_length, uint64_t* number) {
  const size_t length = std::strlen(name);
  // 14 is one stem byte, ".part", four digits and ".qar".
  if (length < 14 || std::strcmp(name + length - 4, ".qar") != 0) return false;
  // In "data.part0012.qar" (17 bytes) `digits` goes from 13 back to 9, so the stem is 4 bytes.
  size_t digits = length - 4;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (length - 4 - digits < 4 || digits < 6 || std::strncmp(name + digits - 5, ".part", 5) != 0) {
    return false;
  }
  *stem_length = digits - 5;
  return is_split_part_of(name, name, *stem_length, number);
}

bool format_split_part_name(char* made, size_t room, const char* stem, size_t stem_length,
                            uint64_t number) {
  const int written = std::snprintf(made, room, "%.*s.part%04llu.qar", static_cast<int>(stem_length),
                                    stem, static_cast<unsigned long long>(number));
  // snprintf returns the length without the terminator, so a result equal to `room` was cut short.
  return written > 0 && static_cast<size_t>(written) < room;
}

char* new_split_part_name(const char* stem, size_t stem_length, uint64_t number) {
  const size_t room = stem_length + 32;  // ".part", 20 digits at most, ".qar", the terminator
  char* const name = static_cast<char*>(std::malloc(room));
  if (name != nullptr) format_split_part_name(name, room, stem, stem_length, number);
  return name;
}
