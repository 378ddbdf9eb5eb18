// Member names come from the archive, which can come from anyone. A name is used as a path
// relative to the destination, so it must name a plain file in that directory and nothing else.
#pragma once

#include <cstdint>

#include "platform/files.h"

// The longest name that extraction takes: a longer one is never held in memory, and no file
// system takes such a name anyway.
constexpr int32_t longest_extracted_name = 64 * 1024;

// False for a name that would leave the destination or name something other than a file in
// it: everywhere ".", ".." and any '/'; under Windows rules also '\' and ':', a trailing dot or
// space, the characters Windows forbids, and the reserved device names.
bool member_name_is_safe(const char* name, name_rules rules = platform_name_rules);
