#include "qar/mount_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/member_name_safety.h"
#include "common/name_order.h"

namespace {

// The archive that holds entry `number`.
uint32_t archive_of(const mount_tree& tree, uint32_t number) {
  const uint32_t* const after =
      std::upper_bound(tree.bases, tree.bases + tree.archive_count, number);
  return static_cast<uint32_t>(after - tree.bases) - 1;
}

qar_entry entry_of(const mount_tree& tree, uint32_t number) {
  const uint32_t archive = archive_of(tree, number);
  qar_entry entry;
  qar_get_entry(tree.archives[archive], number - tree.bases[archive], &entry);
  return entry;
}

// A name's last component: what its folder lists it as.
struct component {
  const char* bytes;
  size_t length;
};

component last_component(const qar_entry& entry) {
  size_t start = entry.name_length;
  while (start > 0 && entry.name[start - 1] != '/') --start;
  return {entry.name + start, entry.name_length - start};
}

// A growing array of 32-bit numbers.
struct numbers {
  uint32_t* values = nullptr;
  size_t used = 0;
  size_t room = 0;
};

bool push(numbers* list, uint32_t value) {
  if (list->used == list->room) {
    const size_t room = list->room < 64 ? 64 : list->room * 2;
    uint32_t* const grown =
        static_cast<uint32_t*>(std::realloc(list->values, room * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    list->values = grown;
    list->room = room;
  }
  list->values[list->used++] = value;
  return true;
}

// What building needs on the way: the folders made so far, each entry's or folder's parent in
// the order they were met, and the folders open along the previous name.
struct building {
  mount_tree* tree;
  mount_folder* folders = nullptr;
  size_t folder_room = 0;
  numbers link_parent;  // for each link: the folder
  numbers link_child;   // and the entry, or count + folder
  numbers stack;        // the folders open along the previous name, root first
};

bool add_folder(building* b, uint32_t parent, uint32_t entry, uint32_t start, uint32_t length) {
  mount_tree* const tree = b->tree;
  if (tree->folder_count == b->folder_room) {
    const size_t room = b->folder_room < 16 ? 16 : b->folder_room * 2;
    mount_folder* const grown =
        static_cast<mount_folder*>(std::realloc(b->folders, room * sizeof(mount_folder)));
    if (grown == nullptr) return false;
    b->folders = grown;
    b->folder_room = room;
    tree->folders = grown;
  }
  b->folders[tree->folder_count] = mount_folder{parent, entry, start, length, 0, 0};
  const uint32_t count = tree->total;
  if (tree->folder_count > 0 &&
      (!push(&b->link_parent, parent) || !push(&b->link_child, count + tree->folder_count))) {
    return false;
  }
  return push(&b->stack, tree->folder_count++);
}

// The end (in the name's bytes) of folder `folder`'s path: its name's start plus length.
uint32_t path_end(const mount_folder& folder) { return folder.name_start + folder.name_length; }

// Opens the folders of `entry`'s name, reusing those the previous name opened.
bool place_entry(building* b, uint32_t entry) {
  const qar_entry named = entry_of(*b->tree, entry);
  const component file = last_component(named);
  const size_t folder_end =
      file.bytes == named.name ? 0 : static_cast<size_t>(file.bytes - named.name) - 1;
  // Keep the open folders whose paths are leading components of this name's folder.
  size_t depth = 1;
  while (depth < b->stack.used) {
    const mount_folder& open = b->folders[b->stack.values[depth]];
    const qar_entry opener = entry_of(*b->tree, open.name_entry);
    const uint32_t end = path_end(open);
    if (end > folder_end || (end < folder_end && named.name[end] != '/') ||
        std::memcmp(opener.name, named.name, end) != 0) {
      break;
    }
    ++depth;
  }
  b->stack.used = depth;
  // Then open the rest, one component at a time.
  size_t start = depth == 1 ? 0 : path_end(b->folders[b->stack.values[depth - 1]]) + 1;
  while (start < folder_end) {
    const char* const slash =
        static_cast<const char*>(std::memchr(named.name + start, '/', folder_end - start));
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - named.name) : folder_end;
    const uint32_t parent = b->stack.values[b->stack.used - 1];
    if (!add_folder(b, parent, entry, static_cast<uint32_t>(start),
                    static_cast<uint32_t>(end - start))) {
      return false;
    }
    start = end + 1;
  }
  return push(&b->link_parent, b->stack.values[b->stack.used - 1]) && push(&b->link_child, entry);
}

component name_of_child(const mount_tree& tree, uint32_t child) {
  const uint32_t count = tree.total;
  if (child < count) return last_component(entry_of(tree, child));
  const mount_folder& folder = tree.folders[child - count];
  const qar_entry opener = entry_of(tree, folder.name_entry);
  return {opener.name + folder.name_start, folder.name_length};
}

int compare_children(const mount_tree& tree, uint32_t a, uint32_t b) {
  const component x = name_of_child(tree, a);
  const component y = name_of_child(tree, b);
  return compare_names(x.bytes, x.length, y.bytes, y.length);
}

// Gathers each folder's entries into one range, in order of their names. Where a member and a
// folder have one name, the member is dropped (UINT32_MAX in `dropped` marks it).
bool gather_children(building* b, unsigned char* dropped) {
  mount_tree* const tree = b->tree;
  const size_t links = b->link_child.used;
  tree->children = static_cast<uint32_t*>(std::malloc(links * sizeof(uint32_t) + 1));
  if (tree->children == nullptr) return false;
  for (size_t k = 0; k < links; ++k) ++tree->folders[b->link_parent.values[k]].child_count;
  uint32_t first = 0;
  for (uint32_t f = 0; f < tree->folder_count; ++f) {
    tree->folders[f].first_child = first;
    first += tree->folders[f].child_count;
    tree->folders[f].child_count = 0;
  }
  for (size_t k = 0; k < links; ++k) {
    mount_folder& folder = tree->folders[b->link_parent.values[k]];
    tree->children[folder.first_child + folder.child_count++] = b->link_child.values[k];
  }
  const uint32_t count = tree->total;
  for (uint32_t f = 0; f < tree->folder_count; ++f) {
    mount_folder& folder = tree->folders[f];
    uint32_t* const begin = tree->children + folder.first_child;
    uint32_t* const end = begin + folder.child_count;
    // Members alone came in order of their names, which share the folder's path: only a folder
    // that holds folders can be out of order ("a/b-c" before "a/b/x") or hold a clash.
    if (std::none_of(begin, end, [count](uint32_t child) { return child >= count; })) continue;
    const auto before = [&](uint32_t a, uint32_t c) { return compare_children(*tree, a, c) < 0; };
    // A member and a folder of one name may come either way round: the clash is found beside.
    if (!std::is_sorted(begin, end, before)) std::sort(begin, end, before);
    // A member beside a folder of its name: the folder stays.
    uint32_t kept = 0;
    for (uint32_t* at = begin; at != end; ++at) {
      const bool clash = (at + 1 != end && compare_children(*tree, at[0], at[1]) == 0) ||
                         (at != begin && compare_children(*tree, at[-1], at[0]) == 0);
      if (clash && *at < count) {
        dropped[*at] = 1;
        continue;
      }
      begin[kept++] = *at;
    }
    folder.child_count = kept;
  }
  return true;
}

// The folder number of an inode, or -1 for one that is no folder.
int64_t folder_of(const mount_tree& tree, uint64_t inode) {
  if (inode == root_inode) return 0;
  const uint64_t base = member_inode_base + tree.total;
  if (inode < base || inode - base + 1 >= tree.folder_count) return -1;
  return static_cast<int64_t>(inode - base + 1);
}

uint64_t inode_of_child(const mount_tree& tree, uint32_t child) {
  const uint32_t count = tree.total;
  if (child < count) return child + member_inode_base;
  const uint32_t folder = child - count;
  return folder == 0 ? root_inode : member_inode_base + count + folder - 1;
}

// Every entry in order of names across the archives, equal names in archive order and then
// index order; null when no memory was left.
uint32_t* name_order(const mount_tree& tree) {
  uint32_t* const order =
      static_cast<uint32_t*>(std::malloc(size_t{tree.total} * sizeof(uint32_t) + 1));
  if (order == nullptr) return nullptr;
  uint32_t n = 0;
  for (uint32_t a = 0; a < tree.archive_count; ++a) {
    for (uint32_t rank = 0; rank < qar_count(tree.archives[a]); ++rank) {
      uint32_t entry = 0;
      qar_name_order(tree.archives[a], rank, &entry);
      order[n++] = tree.bases[a] + entry;
    }
  }
  // One sorted index is in order already; so are archives over ascending ranges of names, as a
  // split's parts are, which one pass tells.
  if (tree.archive_count == 1 && qar_is_sorted(tree.archives[0])) return order;
  // Equal names by their numbers, which follow archive order and then index order.
  const auto before = [&](uint32_t x, uint32_t y) {
    const qar_entry a = entry_of(tree, x);
    const qar_entry b = entry_of(tree, y);
    const int by_name = compare_names(a.name, a.name_length, b.name, b.name_length);
    return by_name != 0 ? by_name < 0 : x < y;
  };
  if (!std::is_sorted(order, order + n, before)) std::sort(order, order + n, before);
  return order;
}

}  // namespace

bool mount_tree_build(mount_tree* tree, const qar_archive* const* archives, uint32_t archive_count,
                      uid_t uid, gid_t gid, mode_t file_mode, const struct timespec& modified) {
  *tree = mount_tree{archives, archive_count, nullptr, 0, uid, gid,     file_mode,
                     modified, nullptr,       0,       0, 0,   nullptr, 0,
                     nullptr};
  tree->bases = static_cast<uint32_t*>(std::malloc((size_t{archive_count} + 1) * sizeof(uint32_t)));
  if (tree->bases == nullptr) return false;
  for (uint32_t a = 0; a < archive_count; ++a) {
    tree->bases[a] = tree->total;
    tree->total += qar_count(archives[a]);
  }
  tree->bases[archive_count] = tree->total;
  const uint32_t count = tree->total;
  building b;
  b.tree = tree;
  unsigned char* const dropped = static_cast<unsigned char*>(std::calloc(size_t{count} + 1, 1));
  uint32_t* const order = name_order(*tree);
  bool built = dropped != nullptr && order != nullptr && add_folder(&b, 0, 0, 0, 0);
  qar_entry before{};
  for (uint32_t n = 0; built && n < count; ++n) {
    const uint32_t entry = order[n];
    const qar_entry named = entry_of(*tree, entry);
    const bool first = n == 0 || compare_names(before.name, before.name_length, named.name,
                                               named.name_length) != 0;
    before = named;
    if (!first || member_path_refusal(named.name, named.name_length).reason != nullptr) {
      dropped[entry] = 1;
      continue;
    }
    built = place_entry(&b, entry);
  }
  std::free(order);
  built = built && gather_children(&b, dropped);
  if (built) {
    tree->shown = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
    built = tree->shown != nullptr;
  }
  for (uint32_t k = 0; built && k < count; ++k) {
    if (dropped[k]) {
      ++tree->left_out;
    } else {
      tree->shown[tree->shown_count++] = k;
      tree->shown_bytes += entry_of(*tree, k).length;
    }
  }
  std::free(dropped);
  std::free(b.link_parent.values);
  std::free(b.link_child.values);
  std::free(b.stack.values);
  if (!built) mount_tree_release(tree);
  return built;
}

void mount_tree_release(mount_tree* tree) {
  std::free(tree->bases);
  tree->bases = nullptr;
  std::free(tree->shown);
  std::free(tree->folders);
  std::free(tree->children);
  tree->shown = nullptr;
  tree->folders = nullptr;
  tree->children = nullptr;
  tree->shown_count = 0;
  tree->folder_count = 0;
}

bool mount_tree_shows(const mount_tree& tree, uint32_t entry) {
  return std::binary_search(tree.shown, tree.shown + tree.shown_count, entry);
}

uint64_t mount_tree_lookup(const mount_tree& tree, uint64_t parent, const char* name,
                           size_t length) {
  const int64_t folder_number = folder_of(tree, parent);
  if (folder_number < 0) return 0;
  const mount_folder& folder = tree.folders[folder_number];
  const uint32_t* low = tree.children + folder.first_child;
  const uint32_t* high = low + folder.child_count;
  while (low < high) {
    const uint32_t* const middle = low + (high - low) / 2;
    const component here = name_of_child(tree, *middle);
    const int order = compare_names(here.bytes, here.length, name, length);
    if (order == 0) return inode_of_child(tree, *middle);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return 0;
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
  if (folder_of(tree, inode) >= 0) {
    attributes->st_mode = S_IFDIR | 0555;
    attributes->st_nlink = 2;
    return true;
  }
  if (inode < member_inode_base || inode - member_inode_base >= tree.total) {
    return false;
  }
  const uint32_t entry_number = static_cast<uint32_t>(inode - member_inode_base);
  if (!mount_tree_shows(tree, entry_number)) return false;
  const qar_entry entry = entry_of(tree, entry_number);
  attributes->st_mode = S_IFREG | tree.file_mode;
  // A member whose archive records its mode and time shows them (without write bits: the
  // mount is read-only).
  const uint32_t archive = archive_of(tree, entry_number);
  qar_attributes recorded;
  if (qar_get_attributes(tree.archives[archive], entry_number - tree.bases[archive], &recorded) ==
          QAR_OK &&
      recorded.mode != 0) {
    attributes->st_mode = S_IFREG | (recorded.mode & 07555);
    attributes->st_mtim.tv_sec = static_cast<time_t>(recorded.seconds);
    attributes->st_mtim.tv_nsec = static_cast<long>(recorded.nanoseconds);
  }
  attributes->st_nlink = 1;
  attributes->st_size = entry.length;
  attributes->st_blocks = (entry.length + 511) / 512;
  return true;
}

bool mount_tree_read_span(const mount_tree& tree, uint64_t inode, int64_t offset, size_t size,
                          uint32_t* archive, int64_t* position, size_t* count) {
  struct stat attributes;
  if (folder_of(tree, inode) >= 0 || !mount_tree_attributes(tree, inode, &attributes)) {
    return false;
  }
  const uint32_t number = static_cast<uint32_t>(inode - member_inode_base);
  *archive = archive_of(tree, number);
  const qar_entry entry = entry_of(tree, number);
  *position = entry.offset + offset;
  const int64_t left = offset < entry.length ? entry.length - offset : 0;
  *count = static_cast<uint64_t>(left) < size ? static_cast<size_t>(left) : size;
  return true;
}

bool mount_tree_entry_at(const mount_tree& tree, uint64_t folder_inode, uint64_t index, char* name,
                         uint64_t* inode, bool* is_folder) {
  const int64_t folder_number = folder_of(tree, folder_inode);
  if (folder_number < 0) return false;
  const mount_folder& folder = tree.folders[folder_number];
  if (index < 2) {
    std::strcpy(name, index == 0 ? "." : "..");
    *inode = index == 0 ? folder_inode : inode_of_child(tree, tree.total + folder.parent);
    *is_folder = true;
    return true;
  }
  if (index - 2 >= folder.child_count) return false;
  const uint32_t child = tree.children[folder.first_child + index - 2];
  const component shown = name_of_child(tree, child);
  std::memcpy(name, shown.bytes, shown.length);
  name[shown.length] = '\0';
  *inode = inode_of_child(tree, child);
  *is_folder = child >= tree.total;
  return true;
}
