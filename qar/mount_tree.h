// The archive as a read-only folder: which members it shows, under which inode numbers, with
// which attributes, and where each read goes in the archive. No FUSE here, so that all of it runs
// in tests without a mount.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib/qar.h"

// The folder's own inode; a member's is its entry number plus member_inode_base.
constexpr uint64_t root_inode = 1;
constexpr uint64_t member_inode_base = 2;
// The longest name a folder entry can have.
constexpr size_t longest_entry_name = 255;

struct mount_tree {
  const qar_archive* archive;
  uid_t uid;
  gid_t gid;
  mode_t file_mode;  // the members' permission bits
  struct timespec modified;  // the archive's, for the folder and every member
  uint32_t* shown;           // the entries shown, in index order
  uint32_t shown_count;
  int64_t shown_bytes;
  uint32_t left_out;
};

// Fills the tree for `archive`: every member whose name extraction takes as a file name here is
// shown, of equal names the first in index order. False when no memory was left.
bool mount_tree_build(mount_tree* tree, const qar_archive* archive, uid_t uid, gid_t gid,
                      mode_t file_mode, const struct timespec& modified);
void mount_tree_release(mount_tree* tree);

// Whether entry `entry` is shown; O(log n).
bool mount_tree_shows(const mount_tree& tree, uint32_t entry);

// The inode of the member named `name` in the folder, or 0; O(log n) whatever the index's order.
uint64_t mount_tree_lookup(const mount_tree& tree, const char* name, size_t length);

// The attributes of an inode; false for one that does not exist.
bool mount_tree_attributes(const mount_tree& tree, uint64_t inode, struct stat* attributes);

// A member's part [offset, offset + size) as a place in the archive: *position and *count, the
// count cut at the member's end (0 at or past it). False for an inode that is not a member.
bool mount_tree_read_span(const mount_tree& tree, uint64_t inode, int64_t offset, size_t size,
                          int64_t* position, size_t* count);

// The folder entry at listing position `index` (0 ".", 1 "..", then the members shown): its
// name, copied NUL-terminated into `name` (longest_entry_name + 1 bytes), and its inode. False
// past the last.
bool mount_tree_entry_at(const mount_tree& tree, uint64_t index, char* name, uint64_t* inode);
