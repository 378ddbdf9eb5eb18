#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/directory_listing.h"

struct directory_listing {
  DIR* directory;
};

directory_listing* listing_open(const char* directory, char* /*path_buffer*/, int* error) {
  DIR* const opened = opendir(directory);
  if (opened == nullptr) {
    *error = errno;
    return nullptr;
  }
  directory_listing* const listing =
      static_cast<directory_listing*>(std::malloc(sizeof(directory_listing)));
  if (listing == nullptr) {
    *error = ENOMEM;
    closedir(opened);
    return nullptr;
  }
  listing->directory = opened;
  return listing;
}

namespace {

// Kinds the directory entry settles without a stat: only regular files can be members, and a
// symbolic link or an unknown kind must be looked through.
bool kind_needs_stat(unsigned char kind) { return kind == DT_LNK || kind == DT_UNKNOWN; }

}  // namespace

listing_step listing_next_unlooked(directory_listing* listing, listing_entry* entry,
                                   bool* needs_look, int* error) {
  // readdir tells the end of the listing from an error only through errno.
  errno = 0;
  const dirent* const found = readdir(listing->directory);
  if (found == nullptr) {
    if (errno == 0) return listing_step::end;
    *error = errno;
    return listing_step::failed;
  }
  *entry = listing_entry{found->d_name, found->d_type == DT_REG, 0, false, 0, 0, 0, 0, 0};
  *needs_look = entry->is_member || kind_needs_stat(found->d_type);
  return listing_step::entry;
}

listing_step listing_look(const directory_listing* listing, const char* name, listing_entry* entry,
                          int* error) {
  // Links are followed: a link to a regular file is packed with its target's bytes.
  struct stat status;
  if (fstatat(dirfd(listing->directory), name, &status, 0) != 0) {
    // An entry that vanished since it was listed, or a link that dangles or loops, is skipped.
    if (errno == ENOENT || errno == ELOOP) {
      entry->is_member = false;
      return listing_step::entry;
    }
    *error = errno;
    return listing_step::failed;
  }
  entry->is_member = S_ISREG(status.st_mode);
  entry->size = status.st_size;
  entry->has_identity = true;
  entry->volume = static_cast<uint64_t>(status.st_dev);
  entry->file_index = static_cast<uint64_t>(status.st_ino);
  entry->mode = static_cast<uint32_t>(status.st_mode & 07777);
  entry->modified_seconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  entry->modified_nanoseconds = static_cast<uint32_t>(status.st_mtim.tv_nsec);
  return listing_step::entry;
}

listing_step listing_next(directory_listing* listing, listing_entry* entry, int* error) {
  bool needs_look = false;
  const listing_step step = listing_next_unlooked(listing, entry, &needs_look, error);
  if (step != listing_step::entry || !needs_look) return step;
  return listing_look(listing, entry->name, entry, error);
}

bool listing_entry_readable(const directory_listing* listing, const char* name, int* error) {
  if (faccessat(dirfd(listing->directory), name, R_OK, 0) == 0) return true;
  *error = errno;
  return false;
}

void listing_close(directory_listing* listing) {
  closedir(listing->directory);
  std::free(listing);
}
