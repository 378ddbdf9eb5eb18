// Real mounts of archives through FUSE, where /dev/fuse can be used: every mounted file against
// its source, reads anywhere, listings, members left out, writes refused, and no mount or
// process left behind. Each mount is undone by its guard whatever happens, and each wait is
// bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "tests/support/run_program_posix.h"
#include "tests/support/s3_server.h"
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

// The processes whose command line holds `text`. Other tests' processes come and go meanwhile:
// one that ends between the listing and the read fails its read (ESRCH), which a stream would
// throw, and is passed over.
std::set<int> processes_with(const std::string& text) {
  std::set<int> found;
  std::error_code listing;
  for (fs::directory_iterator entry("/proc", listing), end; !listing && entry != end;
       entry.increment(listing)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int file = open((entry->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;
    std::string line;
    char piece[4096];
    ssize_t got;
    while ((got = read(file, piece, sizeof piece)) > 0) line.append(piece, static_cast<size_t>(got));
    close(file);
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

TEST_F(Mount, ThousandsListedFoldersShownAndNamesThatCannotBeShownLeftOut) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members;
  std::set<std::string> names;
  for (int k = 0; k < 3000; ++k) {
    members.push_back({"m" + std::to_string(10000 + k), ""});
    names.insert(members.back().first);
  }
  members.push_back({"sub/x", "in a folder"});
  members.push_back({"..", "up"});
  members.push_back({"a//b", "doubled"});
  write_file(dir / "a.qar", archive_of(members));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  const program_result mounted = run_program("qar", {"mount", dir / "a.qar", dir / "mnt"}, ".");
  ASSERT_EQ(mounted.exit_code, 0);
  EXPECT_EQ(mounted.err, "qar: " + (dir / "a.qar") +
                             ": 2 members left out (names that cannot be file names, repeated, or "
                             "a folder's too): '..' (entry 3001), 'a//b' (entry 3002)\n");
  EXPECT_EQ(read_file(dir / "mnt/sub/x"), "in a folder");
  names.insert("sub");
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir / "mnt")) {
    listed.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, names);
}

// A tree packed by qar pack reads through the mount as the folders it came from.
TEST_F(Mount, ATreeMountsAsItsFolders) {
  scoped_temp_dir dir;
  const std::map<std::string, std::string> files = {
      {"a/b/c", "c"}, {"a/b-c", "bc"}, {"a/d", random_bytes(70000, 6)}, {"e", ""}, {"f/g/h/i", "i"}};
  for (const auto& f : files) {
    fs::create_directories(fs::path(dir / ("src/" + f.first)).parent_path());
    write_file(dir / ("src/" + f.first), f.second);
  }
  ASSERT_EQ(run_program("qar", {"pack", "-o", "t.qar", "-C", "src", "."}, dir.path()).exit_code, 0);
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "t.qar");
  const program_result mounted = run_program("qar", {"mount", dir / "t.qar", dir / "mnt"}, ".");
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(mounted.err, "");
  EXPECT_EQ(tree_snapshot(dir / "mnt"), tree_snapshot(dir / "src"));
  struct stat folder;
  ASSERT_EQ(stat((dir / "mnt/f/g").c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_TRUE(guard.unmount());
}

// An archive with a trailer shows each member's recorded mode (without write bits) and time; a
// small member whose bytes do not match its checksum fails its read with EIO, the others read.
TEST_F(Mount, RecordedModesAndTimesShowAndAChangedMemberFails) {
  scoped_temp_dir dir;
  make_directory(dir / "src");
  write_file(dir / "src/run.sh", "#!/bin/sh\n");
  write_file(dir / "src/x.txt", "the member to change");
  write_file(dir / "src/z.txt", "after it");
  ASSERT_EQ(chmod((dir / "src/run.sh").c_str(), 0755), 0);
  const struct timespec times[2] = {{1500000000, 250}, {1500000000, 250}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src/run.sh").c_str(), times, 0), 0);
  ASSERT_EQ(run_program("qar", {"pack", "-o", "t.qar", "-C", "src", "."}, dir.path()).exit_code, 0);
  std::string bytes = read_file(dir / "t.qar");
  const size_t at = bytes.find("the member to change");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'T';
  write_file(dir / "t.qar", bytes);
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "t.qar");
  const program_result mounted = run_program("qar", {"mount", dir / "t.qar", dir / "mnt"}, ".");
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  struct stat attributes;
  ASSERT_EQ(stat((dir / "mnt/run.sh").c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode, static_cast<mode_t>(S_IFREG | 0555));
  EXPECT_EQ(attributes.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(attributes.st_mtim.tv_nsec, 250);
  EXPECT_EQ(read_file(dir / "mnt/run.sh"), "#!/bin/sh\n");  // (its read stores those after it)
  const int member = open((dir / "mnt/x.txt").c_str(), O_RDONLY);
  ASSERT_GE(member, 0);
  char buffer[64];
  errno = 0;
  EXPECT_EQ(read(member, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  close(member);
  EXPECT_EQ(read_file(dir / "mnt/z.txt"), "after it");
  EXPECT_TRUE(guard.unmount());
}

// Reading every member in order through a fresh mount hands the members after each one to the
// kernel ahead of their reads: what is read must still be each member's bytes, across folders,
// members too large to hand over, empty ones, and from the end backwards.
TEST_F(Mount, MembersReadInOrderThroughAFreshMountAreTheirBytes) {
  scoped_temp_dir dir;
  std::map<std::string, std::string> files;
  for (int k = 0; k < 600; ++k) {
    const size_t size = k % 97 == 0 ? 70000 : k % 13 == 0 ? 0 : static_cast<size_t>(k * 7 % 5000);
    files["d" + std::to_string(k % 4) + "/m" + std::to_string(1000 + k)] = random_bytes(size, k);
  }
  for (const auto& f : files) {
    fs::create_directories(fs::path(dir / ("src/" + f.first)).parent_path());
    write_file(dir / ("src/" + f.first), f.second);
  }
  ASSERT_EQ(run_program("qar", {"pack", "-o", "t.qar", "-C", "src", "."}, dir.path()).exit_code, 0);
  make_directory(dir / "mnt");
  for (const bool backwards : {false, true}) {
    mount_guard guard(dir / "mnt", dir / "t.qar");
    const program_result mounted = run_program("qar", {"mount", dir / "t.qar", dir / "mnt"}, ".");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    // Listed first, as find does: the kernel then knows every member before its read.
    std::vector<std::string> listed;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "mnt")) {
      if (entry.is_regular_file()) listed.push_back(entry.path().lexically_relative(dir / "mnt"));
    }
    ASSERT_EQ(listed.size(), files.size());
    std::sort(listed.begin(), listed.end());
    if (backwards) std::reverse(listed.begin(), listed.end());
    for (const std::string& name : listed) {
      EXPECT_EQ(read_file(dir / ("mnt/" + name)), files[name]) << name;
    }
    EXPECT_TRUE(guard.unmount());
  }
}

// Several archives mount as one folder: a split's first part brings the others, and of a name in
// two archives the first archive's member is shown.
TEST_F(Mount, SeveralArchivesMountAsOne) {
  scoped_temp_dir dir;
  std::map<std::string, std::string> files;
  for (int k = 0; k < 30; ++k) files["d" + std::to_string(k % 3) + "/f" + std::to_string(k)] = random_bytes(200, k);
  for (const auto& f : files) {
    fs::create_directories(fs::path(dir / ("src/" + f.first)).parent_path());
    write_file(dir / ("src/" + f.first), f.second);
  }
  ASSERT_EQ(run_program("qar", {"pack", "-o", "s.qar", "--split", "1K", "-C", "src", "."},
                        dir.path()).exit_code, 0);
  ASSERT_TRUE(fs::exists(dir / "s.part0005.qar"));
  write_file(dir / "a.qar", archive_of({{"d0/f0", "from a"}, {"extra", "e"}}));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  const program_result mounted = run_program(
      "qar", {"mount", dir / "a.qar", dir / "s.part0001.qar", dir / "mnt"}, ".");
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(mounted.err, "qar: " + (dir / "s.part0001.qar") +
                             ": 1 member left out (names that cannot be file names, repeated, "
                             "in an earlier archive, or a folder's too): 'd0/f0' (entry 0)\n");
  auto expected = tree_snapshot(dir / "src");
  expected["d0/f0"] = "from a";
  expected["extra"] = "e";
  EXPECT_EQ(tree_snapshot(dir / "mnt"), expected);
  EXPECT_TRUE(guard.unmount());
}

// The archives of a bucket's prefix mount as one folder, signed with the environment's key.
TEST_F(Mount, ABucketsPrefixMountsAsOneFolder) {
  ASSERT_TRUE(s3_server_available()) << s3_server_missing;
  scoped_temp_dir dir;
  make_directory(dir / "bucket");
  make_directory(dir / "bucket/train");
  write_file(dir / "bucket/train/a.qar", archive_of({{"d/one", "1"}, {"same", "from a"}}));
  write_file(dir / "bucket/train/b.qar", archive_of({{"d/two", "2"}, {"same", "from b"}}));
  write_file(dir / "bucket/train/notes.txt", "no archive");
  make_directory(dir / "scratch");
  const s3_server server(dir / "bucket", dir / "scratch");
  ASSERT_TRUE(server.started()) << server.log();
  make_directory(dir / "mnt");
  const std::string prefix = "s3://bucket/train/";
  mount_guard guard(dir / "mnt", prefix);
  const program_result mounted = run_program_with_environment(
      "qar", {"mount", prefix, dir / "mnt"}, dir.path(), server.signed_environment(dir.path()));
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(mounted.err,
            "qar: s3://bucket/train/b.qar: 1 member left out (names that cannot be file names, "
            "repeated, in an earlier archive, or a folder's too): 'same' (entry 1)\n");
  const std::map<std::string, std::string> expected = {
      {"d", "<dir>"}, {"d/one", "1"}, {"d/two", "2"}, {"same", "from a"}};
  EXPECT_EQ(tree_snapshot(dir / "mnt"), expected);
  // mount and df show the prefix as the source, not its first archive.
  std::ifstream mounts("/proc/self/mounts");
  const std::string table((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
  EXPECT_NE(table.find(prefix + " " + (dir / "mnt") + " fuse.qar ro,"), std::string::npos) << table;
  EXPECT_TRUE(guard.unmount());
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

// An archive on a web server replaced while mounted: its reads fail with EIO, and the server
// says why once (on standard error in the foreground, to the system log in the background).
TEST_F(Mount, AReplacedArchiveOnAServerIsTold) {
  if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"head", "h"}, {"tail", random_bytes(300000, 8)}}));
  make_directory(dir / "mnt");
  const int port = free_local_port();
  const std::string script = std::string(QAR_SOURCE_DIR) + "/tests/http/misbehaving_server.py";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.qar";
  const std::string qar = program_directory() + "/qar";
  const std::string folder = dir / "mnt";
  child_process server({"python3", script, std::to_string(port), dir / "a.qar", "replaced"},
                       dir / "server.out");
  ASSERT_TRUE(within_five_seconds([&] { return read_file(dir / "server.out") == "ready\n"; }));
  mount_guard guard(folder, url);
  child_process mounted({qar, "mount", "-f", url, folder}, dir / "mount.out");
  const bool up = within_five_seconds([&] { return is_mounted(folder); });
  if (up) {
    errno = 0;
    const int member = open((folder + "/tail").c_str(), O_RDONLY);
    char byte = 0;
    // (Past the first 64 KiB, which the open brought.)
    EXPECT_EQ(pread(member, &byte, 1, 200000), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pread(member, &byte, 1, 250000), -1);
    close(member);
  }
  mounted.stop();
  server.stop();
  ASSERT_TRUE(up);
  EXPECT_EQ(read_file(dir / "mount.out"),
            "qar: " + url + ": reads fail with EIO: the archive changed on the server since it "
            "was opened\n");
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

std::string mount_table() {
  std::ifstream mounts("/proc/self/mounts");
  return std::string((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
}

// -o takes the owner, the mode and nonempty for itself, refuses what would undo the mount's own
// options, and passes every other option to FUSE; a mistake mounts nothing.
TEST_F(Mount, OptionsSetOwnerAndModeRefuseConflictsAndPassTheRestOn) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"a", "alpha"}}));
  make_directory(dir / "mnt");
  mount_guard guard(dir / "mnt", dir / "a.qar");
  const std::string usage = "usage: qar mount [-f] [-o OPTIONS] ARCHIVE... MOUNTPOINT\n";
  const std::string ids = "': uid= and gid= take a number from 0 to 4294967294\n";
  const std::string mode = "': mode= takes octal permission bits without write bits, such as 0555\n";
  const std::string own =
      "' cannot be changed: the mount is read-only, reads up to 1 MiB at a time and is named "
      "after its archive\n";
  struct option_case {
    std::vector<std::string> args;
    std::string err;
  };
  const option_case cases[] = {
      {{"-o", "uid=12a"}, "qar: mount: 'uid=12a" + ids},
      {{"-o", "uid=-1"}, "qar: mount: 'uid=-1" + ids},
      {{"-o", "gid="}, "qar: mount: 'gid=" + ids},
      {{"-o", "allow_other,gid= 7"}, "qar: mount: 'gid= 7" + ids},
      {{"-o", "uid=4294967295"}, "qar: mount: 'uid=4294967295" + ids},  // the kernel's "none"
      {{"-o", "uid=4294967296,gid=4294967297"}, "qar: mount: 'uid=4294967296" + ids},
      {{"-o", "uid=99999999999999999999"}, "qar: mount: 'uid=99999999999999999999" + ids},
      {{"-o", "mode=0644"}, "qar: mount: 'mode=0644" + mode},
      {{"-o", "mode=8"}, "qar: mount: 'mode=8" + mode},
      {{"-o", "mode=01555"}, "qar: mount: 'mode=01555" + mode},
      {{"-o", "rw"}, "qar: mount: 'rw" + own},
      {{"-o", "max_read=65536"}, "qar: mount: 'max_read=65536" + own},
      {{"-o", "subtype=x"}, "qar: mount: 'subtype=x" + own},
      {{"-ofsname=x"}, "qar: mount: 'fsname=x" + own},
      {{"-o"}, "qar: mount: option '-o' needs a value\n"},
      {{"-o", ""}, "qar: mount: option '-o' has an empty value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"mount", "a.qar", "mnt"};
    args.insert(args.begin() + (c.args.size() == 1 && c.args[0] == "-o" ? 3 : 1), c.args.begin(),
                c.args.end());
    const program_result result = run_program("qar", args, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, c.err + usage);
    EXPECT_FALSE(is_mounted(dir / "mnt"));
  }
  ASSERT_EQ(run_program("qar", {"mount", "-o", "uid=4321,allow_other", "a.qar", "-o", "gid=8765",
                                "mnt", "--options=mode=0550"},
                        dir.path())
                .exit_code,
            0);
  struct stat member;
  ASSERT_EQ(stat((dir / "mnt/a").c_str(), &member), 0);
  EXPECT_EQ(member.st_uid, 4321u);
  EXPECT_EQ(member.st_gid, 8765u);
  EXPECT_EQ(member.st_mode, static_cast<mode_t>(S_IFREG | 0550));
  // mount and df name the archive by its full path, and the type is qar's own.
  const std::string table = mount_table();
  EXPECT_NE(table.find(dir / "a.qar" + " " + (dir / "mnt") + " fuse.qar ro,"), std::string::npos)
      << table;
  EXPECT_NE(table.find("allow_other"), std::string::npos);
  // Opened again and again, a member reads the same: the kernel keeps what it read.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(read_file(dir / "mnt/a"), "alpha");
  EXPECT_TRUE(guard.unmount());
}

size_t mounts_at(const std::string& folder) {
  const std::string table = mount_table();
  size_t count = 0;
  for (size_t at = table.find(" " + folder + " "); at != std::string::npos;
       at = table.find(" " + folder + " ", at + 1)) {
    ++count;
  }
  return count;
}

// A folder that cannot take the mount is refused with the reason, and nothing is mounted; a
// mount whose server was killed is named as such, and qar umount clears it.
TEST_F(Mount, MountPointsAreCheckedAndQarUmountClearsThem) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"a", "alpha"}}));
  write_file(dir / "file", "");
  make_directory(dir / "mnt");
  make_directory(dir / "full");
  write_file(dir / "full/kept", "kept");
  // By its full path, so that the guards find the server by its command line.
  const std::string archive = dir / "a.qar";
  mount_guard guard(dir / "mnt", archive);
  mount_guard full_guard(dir / "full", archive);
  const std::string mnt = dir / "mnt";
  const std::string full = dir / "full";
  ASSERT_EQ(run_program("qar", {"mount", archive, "mnt"}, dir.path()).exit_code, 0);
  struct refusal_case {
    std::vector<std::string> args;
    std::string err;
  };
  const refusal_case cases[] = {
      {{"mount", archive, "mnt"}, "qar: mnt: already a mount point\n"},
      {{"mount", archive, "full"},
       "qar: full: the folder is not empty, and a mount would hide what it holds (-o nonempty "
       "mounts all the same)\n"},
      {{"mount", archive, "file"}, "qar: file: " + error_text(ENOTDIR) + "\n"},
      {{"umount", "full"}, "qar: full: no qar mount stands there\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const program_result result = run_program("qar", c.args, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(mounts_at(mnt), 1u);
  EXPECT_FALSE(is_mounted(full));
  // -o nonempty mounts over what the folder holds, and qar umount brings it back.
  ASSERT_EQ(run_program("qar", {"mount", "-o", "nonempty", archive, "full"}, dir.path()).exit_code,
            0);
  EXPECT_EQ(read_file(full + "/a"), "alpha");
  const program_result unmounted = run_program("qar", {"umount", "full"}, dir.path());
  EXPECT_EQ(unmounted.exit_code, 0) << unmounted.err;
  EXPECT_EQ(read_file(full + "/kept"), "kept");
  // A server killed outright leaves its mount behind, whose every look fails.
  for (const int pid : processes_with(archive)) kill(pid, SIGKILL);
  ASSERT_TRUE(within_five_seconds([&] {
    struct statvfs ignored;
    return statvfs(mnt.c_str(), &ignored) != 0 && errno == ENOTCONN;
  }));
  const program_result stale = run_program("qar", {"mount", archive, "mnt"}, dir.path());
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.err, "qar: mnt: " + error_text(ENOTCONN) +
                           " (the server of a mount there has ended; clear it with 'qar umount "
                           "mnt')\n");
  const program_result cleared = run_program("qar", {"umount", "mnt"}, dir.path());
  EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(mounts_at(mnt), 0u);
  EXPECT_EQ(run_program("qar", {"mount", archive, "mnt"}, dir.path()).exit_code, 0);
  EXPECT_EQ(read_file(mnt + "/a"), "alpha");
  EXPECT_TRUE(guard.unmount());
}

// What the file cannot give is never served as whole: an archive cut before the mount shows its
// cut member at its full size and fails reads past what exists; one that shrinks while mounted
// fails the reads it can no longer fill, and the sizes shown stay.
TEST_F(Mount, ReadsTheFileCannotFillFailWithEIO) {
  scoped_temp_dir dir;
  const std::string f2 = random_bytes(200000, 4);
  const std::string archive = archive_of({{"f1", "one"}, {"f2", f2}, {"f3", "three"}});
  // Cut inside f2: f1 whole, f2 in part, f3 not at all.
  const size_t f2_start = archive.size() - 5 - f2.size();
  write_file(dir / "cut.qar", archive.substr(0, f2_start + 50000));
  write_file(dir / "whole.qar", archive);
  make_directory(dir / "cut");
  make_directory(dir / "whole");
  mount_guard cut_guard(dir / "cut", dir / "cut.qar");
  mount_guard whole_guard(dir / "whole", dir / "whole.qar");
  const program_result mounted = run_program("qar", {"mount", dir / "cut.qar", "cut"}, dir.path());
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  ASSERT_EQ(run_program("qar", {"mount", dir / "whole.qar", "whole"}, dir.path()).exit_code, 0);
  write_file(dir / "whole.qar", archive.substr(0, f2_start + 50000));  // shrunk while mounted
  for (const std::string folder : {"cut", "whole"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(read_file(dir / (folder + "/f1")), "one");
    struct stat attributes;
    ASSERT_EQ(stat((dir / (folder + "/f3")).c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_size, 5);
    const int member = open((dir / (folder + "/f2")).c_str(), O_RDONLY);
    ASSERT_GE(member, 0);
    std::string buffer(4096, '\0');
    EXPECT_EQ(pread(member, &buffer[0], 4096, 0), 4096);  // what exists reads
    EXPECT_EQ(buffer, f2.substr(0, 4096));
    errno = 0;
    EXPECT_EQ(pread(member, &buffer[0], 4096, 100000), -1);
    EXPECT_EQ(errno, EIO);
    close(member);
    const int last = open((dir / (folder + "/f3")).c_str(), O_RDONLY);
    errno = 0;
    EXPECT_EQ(read(last, &buffer[0], 4096), -1);
    EXPECT_EQ(errno, EIO);
    close(last);
    ASSERT_EQ(stat((dir / (folder + "/f3")).c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_size, 5) << "the size shown never changes";
  }
}

}  // namespace
