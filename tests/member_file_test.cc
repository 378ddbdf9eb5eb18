// What stands at a member's path may change between the look at it and the open: whatever is
// there at the open is met by the same rules, and nothing is written through another name.
#include "common/member_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/files.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using swap_action = std::function<void(const std::string& path)>;

void run_swap(void* context, const char* path) {
  swap_action* const action = static_cast<swap_action*>(context);
  if (*action) (*action)(path);
  *action = nullptr;  // once: the path changes under one look only
}

struct swap_case {
  const char* label;
  swap_action swap;
  int error;                 // 0 when the member's file opens
  std::string at_path;       // what the path holds afterwards (tree_snapshot's notation)
};

TEST(MemberFile, APathChangedBetweenTheLookAndTheOpenIsMetByTheSameRules) {
  scoped_temp_dir dir;
  const auto outside = [&] { return dir / "outside"; };
  std::vector<swap_case> cases = {
      {"a hard link to a file outside: replaced, the outside file keeps its bytes",
       [&](const std::string& path) {
         fs::remove(path);
         fs::create_hard_link(outside(), path);
       },
       0,
       ""},
      {"another plain file of one name: rewritten",
       [&](const std::string& path) {
         fs::remove(path);
         write_file(path, "new");
       },
       0,
       ""},
      {"removed: created anew", [&](const std::string& path) { fs::remove(path); }, 0, ""},
      {"a directory: refused",
       [&](const std::string& path) {
         fs::remove(path);
         make_directory(path);
       },
       on_windows ? EACCES : EISDIR,
       "<dir>"},
  };
#ifndef _WIN32
  cases.push_back({"a symbolic link to the outside file: refused, not followed",
                   [&](const std::string& path) {
                     fs::remove(path);
                     fs::create_symlink(outside(), path);
                   },
                   ELOOP,
                   "-> " + outside()});
  cases.push_back({"a FIFO: refused without waiting",
                   [&](const std::string& path) {
                     fs::remove(path);
                     ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                   },
                   ENXIO,
                   "<special>"});
#endif
  member_file_rules rules{};  // (zeroed: no protected file but those it sets)
  rules.protected_count = 0;
  rules.after_look = run_swap;
  const auto previous = fs::current_path();
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    make_directory(dir / "work");
    fs::current_path(dir / "work");
    write_file(outside(), "outside bytes");
    write_file("m", "old bytes");
    swap_action action = c.swap;
    rules.after_look_context = &action;
    errno = 0;
    const int member = open_member_file(rules, held_name("m", 1));
    const int error = errno;
    if (c.error == 0) {
      ASSERT_GE(member, 0) << error_text(error);
      EXPECT_EQ(file_write(member, "x", 1), 1);
      EXPECT_EQ(file_close(member), 0);
      EXPECT_EQ(read_file("m"), "x");
    } else {
      EXPECT_EQ(member, -1);
      EXPECT_EQ(error, c.error) << error_text(error);
      EXPECT_EQ(tree_snapshot(".")["m"], c.at_path);
    }
    EXPECT_EQ(read_file(outside()), "outside bytes");
    fs::current_path(previous);
    fs::remove_all(dir / "work");
  }
}

}  // namespace
