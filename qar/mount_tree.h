// An archive, or several read as one, as a read-only tree of folders: which members it shows, which
// folders their names make ("a/b/c" lies in folder b of folder a), under which inode numbers, with
// which attributes, and where each read goes in the archive. No FUSE here, so that all of it runs
// in tests without a mount.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

// The root folder's inode; a member's is its entry number plus member_inode_base (the entries of
// several archives numbered one after the other); the folders below the root follow the
// members'.
constexpr uint64_t root_inode = 1;
constexpr uint64_t member_inode_base = 2;
// The longest name a folder entry can have.
constexpr size_t longest_entry_name = 255;

// A folder: its parent, its name (bytes of a member's name that runs through it), and its
// entries, a range of the tree's `children`, in order of their names.
struct mount_folder {
  uint32_t parent;
  uint32_t name_entry;
  uint32_t name_start;
  uint32_t name_length;
  uint32_t first_child;
  uint32_t child_count;
};

struct mount_tree {
  const qar_archive* const* archives;
  uint32_t archive_count;
  uint32_t* bases;  // the number of each archive's first entry; then the count of all
  uint32_t total;
  uid_t uid;
  gid_t gid;
  mode_t file_mode;          // the members' permission bits
  struct timespec modified;  // the archive's, for every folder and member
  uint32_t* shown;           // the entries shown, in order of their numbers
  uint32_t shown_count;
  int64_t shown_bytes;
  uint32_t left_out;
  mount_folder* folders;  // folder 0 is the root
  uint32_t folder_count;
  // Each folder's entries: an entry number for a member, the archive's count plus the folder's
  // number for a folder.
  uint32_t* children;
};

// Fills the tree for `archives`: every member whose name extraction takes is shown in the
// folders its name makes; of equal names the first in index order of the first archive that
// holds the name. A name that is both a member and a folder ("a" and "a/b") is shown as the
// folder; that member is left out. `archives` is kept: it must outlive the tree. False when no
// memory was left.
bool mount_tree_build(mount_tree* tree, const qar_archive* const* archives, uint32_t archive_count,
                      uid_t uid, gid_t gid, mode_t file_mode, const struct timespec& modified);
void mount_tree_release(mount_tree* tree);

// Whether entry `entry` (numbered across the archives) is shown; O(log n).
bool mount_tree_shows(const mount_tree& tree, uint32_t entry);

// The number of entry `entry` of archive `archive` across the archives.
inline uint32_t mount_tree_entry_number(const mount_tree& tree, uint32_t archive, uint32_t entry) {
  return tree.bases[archive] + entry;
}

// The inode of the entry named `name` in the folder `parent`, or 0; O(log n).
uint64_t mount_tree_lookup(const mount_tree& tree, uint64_t parent, const char* name,
                           size_t length);

// The attributes of an inode; false for one that does not exist.
bool mount_tree_attributes(const mount_tree& tree, uint64_t inode, struct stat* attributes);

// A member's part [offset, offset + size) as a place in its archive: *archive, *position and
// *count, the count cut at the member's end (0 at or past it). False for an inode that is not a
// member.
bool mount_tree_read_span(const mount_tree& tree, uint64_t inode, int64_t offset, size_t size,
                          uint32_t* archive, int64_t* position, size_t* count);

// The entry at listing position `index` of the folder `folder` (0 ".", 1 "..", then its
// entries): its name, copied NUL-terminated into `name` (longest_entry_name + 1 bytes), its
// inode, and whether it is a folder. False past the last, or for an inode that is no folder.
bool mount_tree_entry_at(const mount_tree& tree, uint64_t folder, uint64_t index, char* name,
                         uint64_t* inode, bool* is_folder);
