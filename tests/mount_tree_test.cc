// The folder a mount shows, without a mount: which members, their inodes and attributes, where
// reads go, and the listing's order.
#include "qar/mount_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

struct opened_tree {
  qar_archive* archive = nullptr;
  mount_tree tree{};

  explicit opened_tree(const std::string& path, mode_t file_mode = 0444) {
    EXPECT_EQ(qar_open_path(path.c_str(), &archive, nullptr), QAR_OK);
    EXPECT_TRUE(mount_tree_build(&tree, archive, 1234, 567, file_mode, timespec{1700000000, 5}));
  }
  ~opened_tree() {
    mount_tree_release(&tree);
    qar_close(archive);
  }
};

std::vector<std::string> listing(const mount_tree& tree) {
  std::vector<std::string> names;
  char name[longest_entry_name + 1];
  uint64_t inode;
  for (uint64_t k = 0; mount_tree_entry_at(tree, k, name, &inode); ++k) names.push_back(name);
  return names;
}

TEST(MountTree, ShowsEveryMemberAFolderCanHold) {
  scoped_temp_dir dir;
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
                                        {"a", "alpha"}}));
  opened_tree t(dir / "a.qar");
  EXPECT_EQ(listing(t.tree),
            (std::vector<std::string>{".", "..", "z", std::string(255, 'k'), "a"}));
  EXPECT_EQ(t.tree.left_out, 6u);
  const bool shown[] = {true, false, false, false, false, false, true, false, true};
  for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(mount_tree_shows(t.tree, k), shown[k]) << k;
  // With equal names, the first.
  EXPECT_EQ(mount_tree_lookup(t.tree, "z", 1), 0 + member_inode_base);
  EXPECT_EQ(mount_tree_lookup(t.tree, "a", 1), 8 + member_inode_base);
  EXPECT_EQ(mount_tree_lookup(t.tree, "a/b", 3), 0u);
  EXPECT_EQ(mount_tree_lookup(t.tree, "missing", 7), 0u);
  struct stat attributes;
  EXPECT_FALSE(mount_tree_attributes(t.tree, 1 + member_inode_base, &attributes));
  EXPECT_FALSE(mount_tree_attributes(t.tree, 7 + member_inode_base, &attributes));
  EXPECT_FALSE(mount_tree_attributes(t.tree, 99, &attributes));
  EXPECT_EQ(t.tree.shown_bytes, 1 + 1 + 5);
}

TEST(MountTree, AttributesAndReads) {
  scoped_temp_dir dir;
  const std::string data = random_bytes(5000, 2);
  write_file(dir / "a.qar", archive_of({{"empty", ""}, {"m", data}}));
  opened_tree t(dir / "a.qar", 0550);
  struct stat attributes;
  ASSERT_TRUE(mount_tree_attributes(t.tree, root_inode, &attributes));
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFDIR | 0555));
  ASSERT_TRUE(mount_tree_attributes(t.tree, 1 + member_inode_base, &attributes));
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFREG | 0550));
  EXPECT_EQ(attributes.st_size, 5000);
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
    int64_t position = -1;
    size_t count = 99;
    EXPECT_EQ(mount_tree_read_span(t.tree, c.inode, c.offset, c.size, &position, &count), c.member);
    if (c.member) {
      EXPECT_EQ(count, c.count);
      if (c.inode == 1 + member_inode_base) {
        EXPECT_EQ(position, start + c.offset);
      }
    }
  }
}

}  // namespace
