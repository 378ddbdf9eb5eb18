#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/directory_listing.h"
#include "platform/found_entry.h"

static_assert(found_directory_bit == FILE_ATTRIBUTE_DIRECTORY);
static_assert(found_reparse_point_bit == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(found_invalid_name_error == ERROR_INVALID_NAME);

namespace {
constexpr size_t pattern_limit = 264;
}  // namespace

struct directory_listing {
  HANDLE handle;
  WIN32_FIND_DATAA found;
  // FindFirstFileA hands over the first entry with the handle; it is given out by the first
  // listing_next.
  bool first_pending;
  const char* directory;
  // A directory that fits the pattern and any name a listing gives (MAX_PATH) fit here.
  char target_path[pattern_limit + MAX_PATH];
};

namespace {

// Follows the link `name` in the listed directory to what it leads to.
bool look_up_target(void* context, const char* name, file_facts* target) {
  directory_listing* const listing = static_cast<directory_listing*>(context);
  const int written = std::snprintf(listing->target_path, sizeof listing->target_path, "%s\\%s",
                                    listing->directory, name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof listing->target_path) return false;
  return file_facts_of_path(listing->target_path, true, target);
}

}  // namespace

directory_listing* listing_open(const char* directory, char* path_buffer, int* error) {
  const int written = std::snprintf(path_buffer, pattern_limit, "%s\\*", directory);
  if (written < 0 || static_cast<size_t>(written) >= pattern_limit) {
    // A truncated pattern would list some other directory.
    *error = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  directory_listing* const listing = new (std::nothrow) directory_listing{};
  if (listing == nullptr) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  listing->handle = FindFirstFileA(path_buffer, &listing->found);
  if (listing->handle == INVALID_HANDLE_VALUE) {
    *error = static_cast<int>(GetLastError());
    delete listing;
    return nullptr;
  }
  listing->first_pending = true;
  listing->directory = directory;
  return listing;
}

listing_step listing_next(directory_listing* listing, listing_entry* entry, int* error) {
  if (listing->first_pending) {
    listing->first_pending = false;
  } else if (!FindNextFileA(listing->handle, &listing->found)) {
    const DWORD last = GetLastError();
    if (last == ERROR_NO_MORE_FILES) return listing_step::end;
    *error = static_cast<int>(last);
    return listing_step::failed;
  }
  const WIN32_FIND_DATAA& found = listing->found;
  const found_entry listed{found.cFileName, found.dwFileAttributes,
                           static_cast<int64_t>((static_cast<uint64_t>(found.nFileSizeHigh) << 32) |
                                                found.nFileSizeLow)};
  return step_of_found(listed, look_up_target, listing, entry, error);
}

// A Windows listing says all there is to say of an entry: nothing is left to look at.
listing_step listing_next_unlooked(directory_listing* listing, listing_entry* entry,
                                   bool* needs_look, int* error) {
  *needs_look = false;
  return listing_next(listing, entry, error);
}

listing_step listing_look(const directory_listing* /*listing*/, const char* /*name*/,
                          listing_entry* /*entry*/, int* /*error*/) {
  return listing_step::entry;
}

bool listing_entry_readable(const directory_listing* listing, const char* name, int* error) {
  char path[pattern_limit + MAX_PATH];
  const int written = std::snprintf(path, sizeof path, "%s\\%s", listing->directory, name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
    *error = ENAMETOOLONG;
    return false;
  }
  if (file_is_readable(path)) return true;
  *error = errno;
  return false;
}

void listing_close(directory_listing* listing) {
  FindClose(listing->handle);
  delete listing;
}
