// Member names come from the archive, which can come from anyone. A name is used as a path
// relative to the destination, so it must name a plain file in that directory and nothing else.
#pragma once

#include <cstdint>

#include "platform/files.h"

// The longest name that extraction takes: a longer one is never held in memory, and no file
// system takes such a name anyway.
constexpr int32_t longest_extracted_name = 64 * 1024;

// The longest name that qar takes as a file name: the bound of the file systems it writes to.
constexpr size_t longest_file_name = 255;

// Why a name cannot be a file of its own in the destination, for the message that refuses it.
struct name_refusal {
  const char* reason;  // "empty name", "name holds '/'", ...; null when the name is taken
  bool windows_only;   // refused by the Windows rules alone
};

// The one table of what qar takes as a file name: not empty, no NUL, at most longest_file_name
// bytes, and what member_name_is_safe takes under `rules`. Extraction, verify and the mount all
// ask it.
name_refusal member_name_refusal(const char* name, size_t length,
                                 name_rules rules = platform_name_rules);

// The same for a name that may be a relative path (folders, then the file): components separated
// by single '/', no '/' at either end, and each component a name that member_name_refusal takes.
name_refusal member_path_refusal(const char* name, size_t length,
                                 name_rules rules = platform_name_rules);

// False for a name that would leave the destination or name something other than a file in
// it: everywhere ".", ".." and any '/'; under Windows rules also '\' and ':', a trailing dot or
// space, the characters Windows forbids, and the reserved device names.
bool member_name_is_safe(const char* name, name_rules rules = platform_name_rules);
