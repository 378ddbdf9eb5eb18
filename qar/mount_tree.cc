#include "qar/mount_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/member_name_safety.h"

namespace {

bool name_can_be_shown(const qar_entry& entry) {
  if (entry.name_length == 0 || entry.name_length > longest_entry_name) return false;
  if (std::memchr(entry.name, '\0', entry.name_length) != nullptr) return false;
  char name[longest_entry_name + 1];
  std::memcpy(name, entry.name, entry.name_length);
  name[entry.name_length] = '\0';
  return member_name_is_safe(name, name_rules::posix);
}

int compare_entries(const qar_entry& a, const qar_entry& b) {
  const size_t shorter = std::min(a.name_length, b.name_length);
  const int bytes = shorter == 0 ? 0 : std::memcmp(a.name, b.name, shorter);
  if (bytes != 0) return bytes;
  return a.name_length < b.name_length ? -1 : a.name_length > b.name_length ? 1 : 0;
}

qar_entry entry_of(const qar_archive* archive, uint32_t k) {
  qar_entry entry;
  qar_get_entry(archive, k, &entry);
  return entry;
}

// Marks in `first` the entries that are the first of their name. A sorted index has equal
// names side by side; another is sorted by name here, in a scratch array.
bool mark_first_of_each_name(const qar_archive* archive, unsigned char* first) {
  const uint32_t count = qar_count(archive);
  if (qar_is_sorted(archive)) {
    for (uint32_t k = 0; k < count; ++k) {
      first[k] = k == 0 || compare_entries(entry_of(archive, k - 1), entry_of(archive, k)) != 0;
    }
    return true;
  }
  uint32_t* const order = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (order == nullptr) return false;
  for (uint32_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order, order + count, [&](uint32_t a, uint32_t b) {
    const int by_name = compare_entries(entry_of(archive, a), entry_of(archive, b));
    return by_name != 0 ? by_name < 0 : a < b;
  });
  for (uint32_t n = 0; n < count; ++n) {
    first[order[n]] =
        n == 0 || compare_entries(entry_of(archive, order[n - 1]), entry_of(archive, order[n])) != 0;
  }
  std::free(order);
  return true;
}

bool is_shown(const mount_tree& tree, uint32_t entry) {
  const uint32_t* const begin = tree.shown;
  return std::binary_search(begin, begin + tree.shown_count, entry);
}

}  // namespace

bool mount_tree_build(mount_tree* tree, const qar_archive* archive, uid_t uid, gid_t gid,
                      const struct timespec& modified) {
  *tree = mount_tree{archive, uid, gid, modified, nullptr, 0, 0, 0};
  const uint32_t count = qar_count(archive);
  unsigned char* const first = static_cast<unsigned char*>(std::malloc(size_t{count} + 1));
  tree->shown = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (first == nullptr || tree->shown == nullptr || !mark_first_of_each_name(archive, first)) {
    std::free(first);
    mount_tree_release(tree);
    return false;
  }
  for (uint32_t k = 0; k < count; ++k) {
    const qar_entry entry = entry_of(archive, k);
    if (first[k] && name_can_be_shown(entry)) {
      tree->shown[tree->shown_count++] = k;
      tree->shown_bytes += entry.length;
    } else {
      ++tree->left_out;
    }
  }
  std::free(first);
  return true;
}

void mount_tree_release(mount_tree* tree) {
  std::free(tree->shown);
  tree->shown = nullptr;
  tree->shown_count = 0;
}

uint32_t mount_tree_left_out_examples(const mount_tree& tree, uint32_t* entries, uint32_t wanted) {
  uint32_t found = 0;
  for (uint32_t k = 0; k < qar_count(tree.archive) && found < wanted; ++k) {
    if (!is_shown(tree, k)) entries[found++] = k;
  }
  return found;
}

uint64_t mount_tree_lookup(const mount_tree& tree, const char* name, size_t length) {
  uint32_t entry;
  if (qar_find(tree.archive, name, length, &entry) != QAR_OK || !is_shown(tree, entry)) return 0;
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
  if (!is_shown(tree, entry_number)) return false;
  const qar_entry entry = entry_of(tree.archive, entry_number);
  attributes->st_mode = S_IFREG | 0444;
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
