#include "common/member_name_safety.h"

#include <cctype>
#include <cstring>

#include "platform/files.h"

namespace {

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool has_slash(const char* name) { return std::strchr(name, '/') != nullptr; }

bool is_dot_or_dot_dot_component(const char* name, size_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// A drive ("C:x" is relative to another folder of drive C) or an alternate data stream.
bool has_backslash_or_colon(const char* name) { return std::strpbrk(name, "\\:") != nullptr; }

// Windows drops them when it opens the file, so "a." would land on "a".
bool has_trailing_dot_or_space(const char* name) {
  const size_t length = std::strlen(name);
  return length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ');
}

bool has_forbidden_character(const char* name) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    if (*c < 32 || std::strchr("<>\"|?*", *c) != nullptr) return true;
  }
  return false;
}

// The length of the digit that makes COM and LPT device names at `digit`, or 0: 0 to 9 and the
// superscripts 1, 2 and 3, as one byte in the ANSI code page or as two in UTF-8, where the
// process code page is UTF-8.
size_t device_digit_length(const unsigned char* digit) {
  const auto is_superscript = [](unsigned char c) { return c == 0xb9 || c == 0xb2 || c == 0xb3; };
  if ((digit[0] >= '0' && digit[0] <= '9') || is_superscript(digit[0])) return 1;
  return digit[0] == 0xc2 && is_superscript(digit[1]) ? 2 : 0;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 name devices in every folder, in any
// case and whatever extension follows; spaces before the extension do not count.
bool is_device_name(const char* name) {
  size_t base = std::strcspn(name, ".");
  while (base > 0 && name[base - 1] == ' ') --base;
  char upper[8] = {};
  if (base >= sizeof upper) return false;
  for (size_t k = 0; k < base; ++k) {
    upper[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[k])));
  }
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : devices) {
    if (std::strcmp(upper, device) == 0) return true;
  }
  if (base < 4 || (std::strncmp(upper, "COM", 3) != 0 && std::strncmp(upper, "LPT", 3) != 0)) {
    return false;
  }
  return device_digit_length(reinterpret_cast<const unsigned char*>(upper) + 3) == base - 3;
}

struct name_rule {
  bool windows_only;
  bool (*refuses)(const char* name);
  const char* reason;
};

const name_rule rules[] = {
    {false, is_dot_or_dot_dot, "name is '.' or '..'"},
    {false, has_slash, "name holds '/'"},
    {true, has_backslash_or_colon, "name holds '\\' or ':'"},
    {true, has_trailing_dot_or_space, "name ends in a dot or a space"},
    {true, has_forbidden_character, "name holds a character that Windows forbids"},
    {true, is_device_name, "name is a Windows device name"},
};

const name_rule* first_refusing_rule(const char* name, name_rules which) {
  for (const name_rule& rule : rules) {
    if (rule.windows_only && which != name_rules::windows) continue;
    if (rule.refuses(name)) return &rule;
  }
  return nullptr;
}

}  // namespace

bool member_name_is_safe(const char* name, name_rules which) {
  return first_refusing_rule(name, which) == nullptr;
}

name_refusal member_name_refusal(const char* name, size_t length, name_rules which) {
  if (length == 0) return {"empty name", false};
  if (std::memchr(name, '\0', length) != nullptr) return {"name holds a NUL byte", false};
  if (length > longest_file_name) return {"name longer than 255 bytes", false};
  char terminated[longest_file_name + 1];
  std::memcpy(terminated, name, length);
  terminated[length] = '\0';
  const name_rule* const rule = first_refusing_rule(terminated, which);
  if (rule == nullptr) return {nullptr, false};
  return {rule->reason, rule->windows_only};
}

name_refusal member_path_refusal(const char* name, size_t length, name_rules which) {
  if (length == 0) return {"empty name", false};
  if (std::memchr(name, '\0', length) != nullptr) return {"name holds a NUL byte", false};
  if (name[0] == '/') return {"name starts with '/'", false};
  if (name[length - 1] == '/') return {"name ends with '/'", false};
  for (size_t start = 0; start < length;) {
    const char* const slash =
        static_cast<const char*>(std::memchr(name + start, '/', length - start));
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - name) : length;
    if (end == start) return {"name holds '//'", false};
    const name_refusal refusal = member_name_refusal(name + start, end - start, which);
    if (refusal.reason != nullptr) {
      // Said of the component, where the name has several.
      if (end - start == length) return refusal;
      if (end - start > longest_file_name) return {"a component is longer than 255 bytes", false};
      if (is_dot_or_dot_dot_component(name + start, end - start)) {
        return {"a component is '.' or '..'", false};
      }
      return refusal;
    }
    start = end + 1;
  }
  return {nullptr, false};
}
