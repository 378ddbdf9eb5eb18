// The folder a mount shows, without a mount: which members, their inodes and attributes, where
// reads go, and the listing's order.
#include "qar/mount_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

// Opens one archive and builds a tree over it for a test's lifetime. The fixed owner 1234, group
// 567 and time 1700000000 are what the attribute checks below expect to get back.
struct opened_tree {
  qar_archive* archive = nullptr;
  const qar_archive* archives[1] = {};  // the tree keeps pointing at them
  mount_tree tree{};

  // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow; after a failed open the test therefore still runs on.
  explicit opened_tree(const std::string& path, mode_t file_mode = 0444) {
    EXPECT_EQ(qar_open_path(path.c_str(), &archive, nullptr), QAR_OK);
    archives[0] = archive;
    EXPECT_TRUE(
        mount_tree_build(&tree, archives, 1, 1234, 567, file_mode, timespec{1700000000, 5}));
  }
  // The tree goes first, since it still points at the archive that is closed after it.
  ~opened_tree() {
    mount_tree_release(&tree);
    qar_close(archive);
  }
};

// A folder's listing: each name, with a '/' after a folder's.
std::vector<std::string> listing(const mount_tree& tree, uint64_t folder = root_inode) {
  std::vector<std::string> names;
  // One byte over the longest name leaves room for the terminating NUL, which the std::string
  // below relies on.
  char name[longest_entry_name + 1];
  uint64_t inode;
  bool is_folder;
  for (uint64_t k = 0; mount_tree_entry_at(tree, folder, k, name, &inode, &is_folder); ++k) {
    // Entries 0 and 1 are "." and "..", which stay without a slash though they are folders.
    names.push_back(std::string(name) + (is_folder && k >= 2 ? "/" : ""));
  }
  return names;
}

TEST(MountTree, ShowsEveryMemberAFolderCanHold) {
  scoped_temp_dir dir;
  // One byte over the 255 that a name may have; the name of 255 'k' below is at the bound and is
  // shown.
  const std::string long_name(256, 'l');
  // Unsorted, so that equal names and look-ups go through the library's order by name.
  write_file(dir / "a.qar", archive_of({{"z", "1"},
                                        {"a/b", "2"},
                                        {"..", "3"},
                                        {"", "4"},
                                        {std::string("n\0l", 3), "5"},
                                        {long_name, "6"},
                                        {std::string(255, 'k'), "7"},
                                        {"z", "second z"},
                                        {"y", "why"},
                                        {"a//c", "8"}}));
  opened_tree t(dir / "a.qar");
  EXPECT_EQ(listing(t.tree),
            (std::vector<std::string>{".", "..", "a/", std::string(255, 'k'), "y", "z"}));
  // Left out are members 2 to 5, 7 and 9: "..", the empty name, the one with a NUL, the 256-byte
  // one, the second "z" and "a//c".
  EXPECT_EQ(t.tree.left_out, 6u);
  // Indexed by the member's place in the archive as written, not by its place in the listing.
  const bool shown[] = {true, true, false, false, false, false, true, false, true, false};
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(mount_tree_shows(t.tree, k), shown[k]) << k;
  // With equal names, the first.
  EXPECT_EQ(mount_tree_lookup(t.tree, root_inode, "z", 1), 0 + member_inode_base);
  // A member's inode is its archive index plus member_inode_base, and "y" is the ninth one
  // written, so index 8.
  EXPECT_EQ(mount_tree_lookup(t.tree, root_inode, "y", 1), 8 + member_inode_base);
  // A look-up takes a single component: "a/b" is found only as "b" within "a", and 0 means no such
  // entry.
  EXPECT_EQ(mount_tree_lookup(t.tree, root_inode, "a/b", 3), 0u);
  EXPECT_EQ(mount_tree_lookup(t.tree, root_inode, "missing", 7), 0u);
  const uint64_t a = mount_tree_lookup(t.tree, root_inode, "a", 1);
  EXPECT_EQ(listing(t.tree, a), (std::vector<std::string>{".", "..", "b"}));
  EXPECT_EQ(mount_tree_lookup(t.tree, a, "b", 1), 1 + member_inode_base);
  struct stat attributes;
  ASSERT_TRUE(mount_tree_attributes(t.tree, a, &attributes));
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
  // Members that are left out, here ".." and the second "z", have no attributes even when their
  // inode is asked for directly.
  EXPECT_FALSE(mount_tree_attributes(t.tree, 2 + member_inode_base, &attributes));
  EXPECT_FALSE(mount_tree_attributes(t.tree, 7 + member_inode_base, &attributes));
  EXPECT_FALSE(mount_tree_attributes(t.tree, 99, &attributes));
  // Only shown members count: "1", "2", "7" and "why" make 6 bytes.
  EXPECT_EQ(t.tree.shown_bytes, 1 + 1 + 1 + 3);
}

// Folders from the names: each holds its entries in order of their names (a folder "b" before
// a member "b-c", though "a/b-c" sorts before "a/b/x"), ".." leads to the parent, and a member
// named like a folder is left out for the folder.
TEST(MountTree, FoldersFromTheNames) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"a", "member a, and folder a"},
                                        {"a/b-c", "1"},
                                        {"a/b/x", "2"},
                                        {"a/b/y/z", "3"},
                                        {"a/c", "4"},
                                        {"b", "5"}}));
  opened_tree t(dir / "a.qar");
  EXPECT_EQ(listing(t.tree), (std::vector<std::string>{".", "..", "a/", "b"}));
  const uint64_t a = mount_tree_lookup(t.tree, root_inode, "a", 1);
  // '-' sorts before '/', so the order of whole names would put "b-c" first; by entry name "b" is
  // a prefix of "b-c" and precedes it.
  EXPECT_EQ(listing(t.tree, a), (std::vector<std::string>{".", "..", "b/", "b-c", "c"}));
  const uint64_t b = mount_tree_lookup(t.tree, a, "b", 1);
  EXPECT_EQ(listing(t.tree, b), (std::vector<std::string>{".", "..", "x", "y/"}));
  const uint64_t y = mount_tree_lookup(t.tree, b, "y", 1);
  EXPECT_EQ(mount_tree_lookup(t.tree, y, "z", 1), 3 + member_inode_base);
  char name[longest_entry_name + 1];
  uint64_t parent = 0;
  bool is_folder = false;
  // Entry 1 is "..", so the inode it gives is that of the folder above.
  ASSERT_TRUE(mount_tree_entry_at(t.tree, y, 1, name, &parent, &is_folder));
  EXPECT_EQ(parent, b);
  // The one left out is member 0, "a", whose name the folder "a" takes.
  EXPECT_EQ(t.tree.left_out, 1u);
  EXPECT_FALSE(mount_tree_shows(t.tree, 0));
  EXPECT_EQ(t.tree.folder_count, 4u);  // the root, a, a/b, a/b/y
}

TEST(MountTree, AttributesAndReads) {
  scoped_temp_dir dir;
  const std::string data = random_bytes(5000, 2);
  write_file(dir / "a.qar", archive_of({{"empty", ""}, {"m", data}}));
  // The mode 0550 applies to members only; the root below keeps 0555.
  opened_tree t(dir / "a.qar", 0550);
  struct stat attributes;
  ASSERT_TRUE(mount_tree_attributes(t.tree, root_inode, &attributes));
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
  ASSERT_TRUE(mount_tree_attributes(t.tree, 1 + member_inode_base, &attributes));
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFREG | 0550));
  EXPECT_EQ(attributes.st_size, 5000);
  // Blocks count 512 bytes each, rounded up: 5000 / 512 is 9.8, hence 10.
  EXPECT_EQ(attributes.st_blocks, 10);
  EXPECT_EQ(attributes.st_uid, 1234u);
  EXPECT_EQ(attributes.st_gid, 567u);
  EXPECT_EQ(attributes.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(attributes.st_ino, 1 + member_inode_base);
  struct span_case {
    uint64_t inode;
    int64_t offset;
    size_t size;
    bool member;
    size_t count;
  };
  // A 4-byte count, two 12-byte entries and the 6 name bytes of "empty" and "m" put the data at
  // 34; "empty" adds no data before it.
  const int64_t start = 4 + 2 * 12 + 6;  // where m's data lies
  const span_case cases[] = {
      {1 + member_inode_base, 0, 100, true, 100},
      {1 + member_inode_base, 4990, 100, true, 10},  // across the member's end
      {1 + member_inode_base, 5000, 100, true, 0},
      {1 + member_inode_base, 9000, 100, true, 0},
      {0 + member_inode_base, 0, 100, true, 0},  // an empty member
      {root_inode, 0, 100, false, 0},
  };
  for (const auto& c : cases) {
    // Starting values that no case expects, so a call that returns true without setting the count
    // or position fails the checks.
    uint32_t archive = 99;
    int64_t position = -1;
    size_t count = 99;
    EXPECT_EQ(mount_tree_read_span(t.tree, c.inode, c.offset, c.size, &archive, &position, &count),
              c.member);
    if (c.member) {
      EXPECT_EQ(count, c.count);
      // The position is checked for "m" alone, as start is where its data begins; it holds past
      // the end too, so offset 9000 gives 9034 with a count of 0.
      if (c.inode == 1 + member_inode_base) {
        EXPECT_EQ(position, start + c.offset);
      }
    }
  }
}

}  // namespace
