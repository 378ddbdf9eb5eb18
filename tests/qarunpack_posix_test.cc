// qarunpack against what only POSIX file systems offer here at a member's path: symbolic links,
// FIFOs and sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/qarunpack_cases.h"

namespace {

TEST(QarunpackPosix, SymbolicLinksAtMemberPathsAreNeverFollowed) {
  run_unpack_cases({
      {"a symbolic link at a member's path is not followed",
       example_archive(),
       {"a.qar", "out"},
       11,
       "Extracting 'A.txt'\n",
       "Can't open file #0 ('A.txt') for writing: " + error_text(ELOOP) + "\n",
       {{"out", "<dir>"}, {"out/A.txt", "-> ../target"}, {"target", "keep"}},
       [](const scoped_temp_dir& d) {
         make_directory(d / "out");
         write_file(d / "target", "keep");
         std::filesystem::create_symlink("../target", d / "out/A.txt");
       }},
      {"a dangling symbolic link creates nothing",
       example_archive(),
       {"a.qar", "out"},
       11,
       "Extracting 'A.txt'\n",
       "Can't open file #0 ('A.txt') for writing: " + error_text(ELOOP) + "\n",
       {{"out", "<dir>"}, {"out/A.txt", "-> ../created"}},
       [](const scoped_temp_dir& d) {
         make_directory(d / "out");
         std::filesystem::create_symlink("../created", d / "out/A.txt");
       }},
  });
}

void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }

// Leaves a socket file at `path`; the socket itself is closed, so nothing listens there.
void make_socket_file(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(listener);
}

// Nothing that stands at a member's path is waited on or written through; each run here ends
// at once (a blocked run fails the test at the runner's deadline).
TEST(QarunpackPosix, WhatStandsAtAMemberPathIsReplacedOrRefused) {
  // A FIFO (with no reader) or a socket at A.txt: refused, and left as it was.
  const auto special_at_member_path = [](const char* label, void (*make)(const std::string& path)) {
    return unpack_case{label,
                       example_archive(),
                       {"a.qar", "out"},
                       11,
                       "Extracting 'A.txt'\n",
                       "Can't open file #0 ('A.txt') for writing: " + error_text(ENXIO) + "\n",
                       {{"out", "<dir>"}, {"out/A.txt", "<special>"}},
                       [make](const scoped_temp_dir& d) {
                         make_directory(d / "out");
                         make(d / "out/A.txt");
                       }};
  };
  run_unpack_cases({
      special_at_member_path("a FIFO is refused without waiting", make_fifo),
      special_at_member_path("a socket is refused", make_socket_file),
  });
}

TEST(QarunpackPosix, AFileWithOneNameIsRewrittenInPlace) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", example_archive());
  write_file(dir / "A.txt", "a much longer old content");
  ASSERT_EQ(chmod((dir / "A.txt").c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat((dir / "A.txt").c_str(), &before), 0);
  const program_result got = run_program("qarunpack", {"a.qar"}, dir.path());
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(read_file(dir / "A.txt"), "hi");
  // Truncated, not replaced: the same file, with the mode its owner gave it.
  struct stat after;
  ASSERT_EQ(stat((dir / "A.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

}  // namespace
