#include "qar/mount_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/member_name_safety.h"

namespace {

qar_entry entry_of(const qar_archive* archive, uint32_t k) {
  qar_entry entry;
  qar_get_entry(archive, k, &entry);
  return entry;
}

bool can_be_shown(const qar_archive* archive, uint32_t k) {
  const qar_entry entry = entry_of(archive, k);
  uint32_t first;
  qar_first_with_name(archive, k, &first);
  return first == k && member_name_refusal(entry.name, entry.name_length).reason == nullptr;
}

}  // namespace

bool mount_tree_build(mount_tree* tree, const qar_archive* archive, uid_t uid, gid_t gid,
                      mode_t file_mode, const struct timespec& modified) {
  *tree = mount_tree{archive, uid, gid, file_mode, modified, nullptr, 0, 0, 0};
  const uint32_t count = qar_count(archive);
  tree->shown = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (tree->shown == nullptr) return false;
  for (uint32_t k = 0; k < count; ++k) {
    if (can_be_shown(archive, k)) {
      tree->shown[tree->shown_count++] = k;
      tree->shown_bytes += entry_of(archive, k).length;
    } else {
      ++tree->left_out;
    }
  }
  return true;
}

void mount_tree_release(mount_tree* tree) {
  std::free(tree->shown);
  tree->shown = nullptr;
  tree->shown_count = 0;
}

bool mount_tree_shows(const mount_tree& tree, uint32_t entry) {
  return std::binary_search(tree.shown, tree.shown + tree.shown_count, entry);
}

uint64_t mount_tree_lookup(const mount_tree& tree, const char* name, size_t length) {
  uint32_t entry;
  if (qar_find(tree.archive, name, length, &entry) != QAR_OK || !mount_tree_shows(tree, entry)) return 0;
  return entry + member_inode_base;
}

bool mount_tree_attributes(const mount_tree& tree, uint64_t inode, struct stat* attributes) {
  std::memset(attributes, 0, sizeof *attributes);
  attributes->st_ino = inode;
  attributes->st_uid = tree.uid;
  attributes->st_gid = tree.gid;
  attributes->st_atim = tree.modified;
  attributes->st_mtim = tree.modified;
  attributes->st_ctim = tree.modified;
  attributes->st_blksize = 4096;
  if (inode == root_inode) {
    attributes->st_mode = S_IFDIR | 0555;
    attributes->st_nlink = 2;
    return true;
  }
  if (inode < member_inode_base || inode - member_inode_base >= qar_count(tree.archive)) {
    return false;
  }
  const uint32_t entry_number = static_cast<uint32_t>(inode - member_inode_base);
  if (!mount_tree_shows(tree, entry_number)) return false;
  const qar_entry entry = entry_of(tree.archive, entry_number);
  attributes->st_mode = S_IFREG | tree.file_mode;
  attributes->st_nlink = 1;
  attributes->st_size = entry.length;
  attributes->st_blocks = (entry.length + 511) / 512;
  return true;
}

bool mount_tree_read_span(const mount_tree& tree, uint64_t inode, int64_t offset, size_t size,
                          int64_t* position, size_t* count) {
  struct stat attributes;
  if (inode == root_inode || !mount_tree_attributes(tree, inode, &attributes)) return false;
  const qar_entry entry = entry_of(tree.archive, static_cast<uint32_t>(inode - member_inode_base));
  *position = entry.offset + offset;
  const int64_t left = offset < entry.length ? entry.length - offset : 0;
  *count = static_cast<uint64_t>(left) < size ? static_cast<size_t>(left) : size;
  return true;
}

bool mount_tree_entry_at(const mount_tree& tree, uint64_t index, char* name, uint64_t* inode) {
  if (index < 2) {
    std::strcpy(name, index == 0 ? "." : "..");
    *inode = root_inode;
    return true;
  }
  if (index - 2 >= tree.shown_count) return false;
  const uint32_t entry_number = tree.shown[index - 2];
  const qar_entry entry = entry_of(tree.archive, entry_number);
  std::memcpy(name, entry.name, entry.name_length);
  name[entry.name_length] = '\0';
  *inode = entry_number + member_inode_base;
  return true;
}
