// Listing the entries of one directory, the other place where platforms differ. The packer's
// scan sits on top of this and holds all of its logic; this layer only says, per entry, its
// name, whether it is a file to pack, and its size.
#pragma once

#include <cstdint>

struct directory_listing;

struct listing_entry {
  const char* name;  // valid until the next call on the listing
  // A regular file (also one reached through a symbolic link); everything else is skipped.
  bool is_member;
  // Filled when the entry is a member.
  int64_t size;
  // Which file a member is, where the listing learns it on the way (POSIX); otherwise
  // has_identity is false and whoever needs it asks the file.
  bool has_identity;
  uint64_t volume;
  uint64_t file_index;
  // With the identity: the permission bits and the time of last change.
  uint32_t mode;
  int64_t modified_seconds;
  uint32_t modified_nanoseconds;
};

enum class listing_step { entry, end, failed };

// Opens a listing of `directory`. `path_buffer` (264 bytes) is scratch space for a platform that
// lists through a composed pattern. Null on failure, with the platform's error number in *error.
directory_listing* listing_open(const char* directory, char* path_buffer, int* error);

// The next entry, with a member's size. On `failed`, *error holds the platform's error number.
listing_step listing_next(directory_listing* listing, listing_entry* entry, int* error);

void listing_close(directory_listing* listing);

// The same listing in two steps, so that threads can look at many entries at once: the next
// entry as the directory gives it, and `needs_look` when listing_look must complete it (its
// kind, size and identity: a regular file, a link, a kind the directory does not say). Where the
// directory gives everything (Windows), `needs_look` is always false.
listing_step listing_next_unlooked(directory_listing* listing, listing_entry* entry,
                                   bool* needs_look, int* error);

// Completes an entry that listing_next_unlooked said needs a look, by its name (a copy the
// caller keeps); from any thread, while the listing is open. `failed` as listing_next fails.
listing_step listing_look(const directory_listing* listing, const char* name, listing_entry* entry,
                          int* error);

// Whether the process may read the file `name` of the listed directory; false with *error set
// (an errno value) when not. From any thread, while the listing is open.
bool listing_entry_readable(const directory_listing* listing, const char* name, int* error);
