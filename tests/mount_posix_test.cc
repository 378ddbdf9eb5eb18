// Real mounts of archives through FUSE, where /dev/fuse can be used: every mounted file against
// its source, reads anywhere, listings, members left out, writes refused, and no mount or
// process left behind. Each mount is undone by its guard whatever happens, and each wait is
// bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Why real mounts cannot run here, or "" when they can.
std::string why_no_mounts() {
  const int fuse = open("/dev/fuse", O_RDWR);
  if (fuse < 0) return "/dev/fuse cannot be opened: " + error_text(errno);
  close(fuse);
  if (std::system("command -v fusermount3 > /dev/null 2>&1") != 0) return "no fusermount3";
  return "";
}

bool is_mounted(const std::string& folder) {
  struct stat here;
  struct stat parent;
  return stat(folder.c_str(), &here) == 0 &&
         stat((fs::path(folder) / "..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

// The processes whose command line holds `text`.
std::set<int> processes_with(const std::string& text) {
  std::set<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) found.insert(std::stoi(name));
  }
  return found;
}

// Waits up to 5 s for `done`.
template <typename Done>
bool within_five_seconds(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Unmounts its folder when it goes, lazily as the last resort, and waits for the server to end.
class mount_guard {
 public:
  mount_guard(std::string folder, std::string archive)
      : folder_(std::move(folder)), archive_(std::move(archive)) {}
  ~mount_guard() { unmount(); }
  bool unmount() {
    if (is_mounted(folder_)) {
      std::system(("fusermount3 -u '" + folder_ + "' 2> /dev/null").c_str());
      if (!within_five_seconds([&] { return !is_mounted(folder_); })) {
        std::system(("fusermount3 -uz '" + folder_ + "' 2> /dev/null").c_str());
      }
    }
    const bool ended = within_five_seconds([&] { return processes_with(archive_).empty(); });
    for (const int pid : processes_with(archive_)) kill(pid, SIGKILL);
    return ended && !is_mounted(folder_);
  }

 private:
  std::string folder_;
  std::string archive_;
};

class Mount : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = why_no_mounts();
    if (!why.empty()) GTEST_SKIP() << "real mounts skipped: " << why;
  }
};

TEST_F(Mount, EveryMemberReadsAsItsSource) {
  scoped_temp_dir dir;
  make_directory(dir / "d");
  std::map<std::string, std::string> files = {{"empty", ""},
                                              {"one", "1"},
                                              {"block", random_bytes(4095, 1)},
                                              {"mid", random_bytes(70000, 2)},
                                              {"large", random_bytes((1 << 20) * 3 + 3, 3)}};
  for (const auto& f : files) write_file(dir / ("d/" + f.first), f.second);
  ASSERT_EQ(run_program("qarpack", {"d", "d.qar"}, dir.path()).exit_code, 0);
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "d.qar");
  const program_result mounted = run_program("qar", {"mount", dir / "d.qar", dir / "mnt"}, ".");
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(mounted.err, "");
  ASSERT_TRUE(is_mounted(dir / "mnt")) << "ready when the command returns";
  EXPECT_EQ(tree_snapshot(dir / "mnt"), files);
  struct stat attributes;
  ASSERT_EQ(stat((dir / "mnt/mid").c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFREG | 0444));
  EXPECT_EQ(attributes.st_size, 70000);
  EXPECT_EQ(attributes.st_uid, getuid());
  // Reads at random places, across the end, and past it.
  const std::string& large = files["large"];
  const int member = open((dir / "mnt/large").c_str(), O_RDONLY);
  ASSERT_GE(member, 0);
  std::mt19937 random(5);
  std::string buffer(200000, '\0');
  for (int k = 0; k < 200; ++k) {
    const size_t at = random() % (large.size() + 100);
    const size_t size = random() % buffer.size();
    const ssize_t got = pread(member, &buffer[0], size, static_cast<off_t>(at));
    const size_t expected = at < large.size() ? std::min(size, large.size() - at) : 0;
    ASSERT_EQ(got, static_cast<ssize_t>(expected)) << "at " << at << ", " << size << " bytes";
    EXPECT_TRUE(buffer.compare(0, expected, large, std::min(at, large.size()), expected) == 0);
  }
  close(member);
  EXPECT_TRUE(guard.unmount()) << "unmounted, and no server left behind";
}

TEST_F(Mount, ThousandsListedAndNamesThatCannotBeShownLeftOut) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members;
  std::set<std::string> names;
  for (int k = 0; k < 3000; ++k) {
    members.push_back({"m" + std::to_string(10000 + k), ""});
    names.insert(members.back().first);
  }
  members.push_back({"sub/x", "hidden"});
  members.push_back({"..", "up"});
  write_file(dir / "a.qar", archive_of(members));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  const program_result mounted = run_program("qar", {"mount", dir / "a.qar", dir / "mnt"}, ".");
  ASSERT_EQ(mounted.exit_code, 0);
  EXPECT_EQ(mounted.err, "qar: " + (dir / "a.qar") +
                             ": 2 members left out (names that cannot be file names, or "
                             "repeated): 'sub/x', '..'\n");
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir / "mnt")) {
    listed.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, names);
}

TEST_F(Mount, EveryWriteIsRefused) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"a", "alpha"}}));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  ASSERT_EQ(run_program("qar", {"mount", dir / "a.qar", dir / "mnt"}, ".").exit_code, 0);
  const std::string a = dir / "mnt/a";
  const std::string fresh = dir / "mnt/fresh";
  struct write_case {
    const char* label;
    int result;
  };
  const write_case cases[] = {
      {"open for writing", open(a.c_str(), O_WRONLY)},
      {"create", open(fresh.c_str(), O_WRONLY | O_CREAT, 0644)},
      {"truncate", truncate(a.c_str(), 0)},
      {"unlink", unlink(a.c_str())},
      {"rename", rename(a.c_str(), fresh.c_str())},
      {"chmod", chmod(a.c_str(), 0600)},
      {"mkdir", mkdir(fresh.c_str(), 0755)},
      {"setxattr", setxattr(a.c_str(), "user.x", "1", 1, 0)},
      {"symlink", symlink("a", fresh.c_str())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.result, -1);
  }
  // Each call above set errno in turn; one more of each kind is checked for the error itself.
  errno = 0;
  EXPECT_EQ(unlink(a.c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  errno = 0;
  EXPECT_EQ(open(a.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(read_file(a), "alpha");
}

TEST_F(Mount, ADamagedArchiveOrAMissingFolderMountsNothing) {
  scoped_temp_dir dir;
  write_file(dir / "bad.qar", le32(1) + index_entry("m", -4, 0));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "bad.qar");
  program_result result = run_program("qar", {"mount", "bad.qar", "mnt"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "qar: bad.qar: entry 0: an offset or length is negative\n");
  EXPECT_FALSE(is_mounted(dir / "mnt"));
  result = run_program("qar", {"mount", "bad.qar", "missing"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "qar: missing: " + error_text(ENOENT) + "\n");
}

TEST_F(Mount, InTheForegroundATerminationSignalUnmounts) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"a", "alpha"}}));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  const std::string qar = program_directory() + "/qar";
  const std::string archive = dir / "a.qar";
  const std::string folder = dir / "mnt";
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(qar.c_str(), "qar", "mount", "-f", archive.c_str(), folder.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(within_five_seconds([&] { return is_mounted(folder); }));
  EXPECT_EQ(read_file(folder + "/a"), "alpha");
  kill(child, SIGTERM);
  int status = -1;
  ASSERT_TRUE(within_five_seconds([&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(is_mounted(folder));
}

}  // namespace

namespace {

// -o takes the owner's numbers for itself and passes every other option to FUSE; a number that
// is not one is a usage mistake, and nothing is mounted.
TEST_F(Mount, OptionsSetTheOwnerAndPassTheRestOn) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"a", "alpha"}}));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  const std::string usage = "usage: qar mount [-f] [-o OPTIONS] ARCHIVE MOUNTPOINT\n";
  for (const char* bad : {"uid=12a", "uid=-1", "gid=", "fsname=x,gid= 7"}) {
    SCOPED_TRACE(bad);
    const program_result result = run_program("qar", {"mount", "-o", bad, "a.qar", "mnt"}, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "qar: mount: uid= and gid= take a number\n" + usage);
    EXPECT_FALSE(is_mounted(dir / "mnt"));
  }
  ASSERT_EQ(run_program("qar", {"mount", "-o", "uid=4321,fsname=qar-options-test", "-o", "gid=8765",
                                "a.qar", "mnt"},
                        dir.path())
                .exit_code,
            0);
  struct stat member;
  ASSERT_EQ(stat((dir / "mnt/a").c_str(), &member), 0);
  EXPECT_EQ(member.st_uid, 4321u);
  EXPECT_EQ(member.st_gid, 8765u);
  std::ifstream mounts("/proc/self/mounts");
  const std::string table((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
  EXPECT_NE(table.find("qar-options-test " + std::string(dir / "mnt")), std::string::npos);
  // Opened again and again, a member reads the same: the kernel keeps what it read.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(read_file(dir / "mnt/a"), "alpha");
  EXPECT_TRUE(guard.unmount());
}

}  // namespace
