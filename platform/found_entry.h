// What an entry of a Win32 directory listing stands for. Kept apart from the Win32 calls so
// that its rules build, and are tested, on every platform.
#pragma once

#include <cstdint>

#include "platform/directory_listing.h"
#include "platform/files.h"

// The attribute bits that decide: FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_REPARSE_POINT.
constexpr uint32_t found_directory_bit = 0x10;
constexpr uint32_t found_reparse_point_bit = 0x400;

// One entry as the listing hands it over.
struct found_entry {
  const char* name;
  uint32_t attributes;
  int64_t size;  // the entry's own: for a symbolic link, the link's, not its target's
};

// Fills the facts of what the entry `name` leads to; false when it leads nowhere (a dangling
// link, a loop, a target that is gone).
using target_lookup = bool (*)(void* context, const char* name, file_facts* target);

// The error a listing fails with for an entry whose name cannot be its real one:
// ERROR_INVALID_NAME.
constexpr int found_invalid_name_error = 123;

// True for a listed name holding a character that Windows forbids in a file name (\ / : * ? " <
// > | or a byte below 32). The ANSI listing maps a character that its code page lacks to a
// look-alike ("best fit": the fullwidth reverse solidus to \) or to ?, so such a name is not
// the file's name; opened, it would reach another path, outside the folder even.
bool found_name_is_lossy(const char* name);

// What the listing hands on for a found entry: the entry, or a failure (with *error set) for
// a file or link whose name is lossy. A folder is skipped whatever its name, as it is never
// opened.
listing_step step_of_found(const found_entry& found, target_lookup look_up, void* context,
                           listing_entry* entry, int* error);

// A folder is skipped. A reparse point (a symbolic link to a file) is taken for what it leads
// to, asked of `look_up`: a regular file is a member with the target's size; a link that leads
// to a folder or nowhere is skipped. Every other entry is a member with its listed size:
// hidden, system and read-only files too.
listing_entry entry_of_found(const found_entry& found, target_lookup look_up, void* context);
