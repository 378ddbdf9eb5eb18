#include "qar/name_pattern.h"

namespace {

// Whether `c` is in the set that starts after '[' at `set`; *end is set past its ']'. A set
// without a closing ']' is no set: false, with *end null.
bool in_set(const char* set, unsigned char c, const char** end) {
  const bool negated = *set == '!' || *set == '^';
  if (negated) ++set;
  bool found = false;
  // A ']' first is one of the set.
  for (const char* at = set;; ++at) {
    if (*at == '\0') {
      *end = nullptr;
      return false;
    }
    if (*at == ']' && at != set) {
      *end = at + 1;
      return found != negated;
    }
    const unsigned char low = static_cast<unsigned char>(*at);
    if (at[1] == '-' && at[2] != ']' && at[2] != '\0') {
      found = found || (c >= low && c <= static_cast<unsigned char>(at[2]));
      at += 2;
    } else {
      found = found || c == low;
    }
  }
}

}  // namespace

bool name_matches(const char* pattern, const char* name, size_t length) {
  // The last '*' and where its run of the name ended: on a mismatch, the run takes one more.
  const char* star = nullptr;
  size_t star_end = 0;
  size_t at = 0;
  while (at < length || *pattern != '\0') {
    if (*pattern == '*') {
      star = ++pattern;
      star_end = at;
      continue;
    }
    if (at < length) {
      const unsigned char c = static_cast<unsigned char>(name[at]);
      const char* next = nullptr;
      bool matched = false;
      if (*pattern == '?') {
        matched = true;
        next = pattern + 1;
      } else if (*pattern == '[') {
        matched = in_set(pattern + 1, c, &next);
        if (next == nullptr) {  // no closing ']': a '[' like any other byte
          matched = c == '[';
          next = pattern + 1;
        }
      } else if (*pattern == '\\' && pattern[1] != '\0') {
        matched = static_cast<unsigned char>(pattern[1]) == c;
        next = pattern + 2;
      } else if (*pattern != '\0') {
        matched = static_cast<unsigned char>(*pattern) == c;
        next = pattern + 1;
      }
      if (matched) {
        pattern = next;
        ++at;
        continue;
      }
    }
    if (star == nullptr || star_end >= length) return false;
    pattern = star;
    at = ++star_end;
  }
  return true;
}
