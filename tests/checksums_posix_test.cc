// Archives with a trailer, through the whole programs: what qar pack records comes back (bytes,
// modes, times, empty folders), a byte changed anywhere is found by every reader, archives
// without a trailer read as before, and qar seal adds one in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/qar.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A file or folder of a tree: its bytes (none for a folder), mode and time of last change.
struct node {
  std::string bytes;
  bool folder;
  mode_t mode;
  int64_t seconds;
  long nanoseconds;
};

// What stands below `root`, by path, as a snapshot to compare.
std::map<std::string, node> snapshot(const fs::path& root) {
  std::map<std::string, node> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status;
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    const bool folder = S_ISDIR(status.st_mode);
    found[fs::relative(entry.path(), root).string()] =
        node{folder ? "" : read_file(entry.path().string()), folder, status.st_mode & 07777,
             status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  }
  return found;
}

void set_time(const fs::path& path, int64_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree of unusual names (dot segments in a name's bytes, '?', '#', '%', non-ASCII, a member
// over 1 MiB), an executable, a read-only file, empty folders and one of mode 0700, each with a
// time of its own.
void make_source(const fs::path& src) {
  const std::map<std::string, std::string> files = {
      {"a?b#c%20d", "query-like"},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "non-ASCII"},
      {"..dots../x..y", "dot segments inside names"},
      {"big/large.bin", random_bytes((1 << 20) + 4097, 7)},
      {"bin/run.sh", "#!/bin/sh\necho hi\n"},
      {"ro.txt", "read-only"},
  };
  for (const auto& f : files) {
    fs::create_directories((src / f.first).parent_path());
    write_file((src / f.first).string(), f.second);
  }
  fs::create_directories(src / "empty/inner");
  fs::create_directories(src / "private");
  ASSERT_EQ(chmod((src / "bin/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(chmod((src / "ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(chmod((src / "private").c_str(), 0700), 0);
  int64_t second = 1600000000;
  // Files first, then folders deepest first, so that no later write moves a folder's time.
  for (const auto& f : files) set_time(src / f.first, second += 1111, 123456789);
  std::vector<fs::path> folders;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  std::sort(folders.rbegin(), folders.rend());
  for (const auto& folder : folders) set_time(folder, second += 777, 5);
}

// Names of the tree that only Windows refuses: notes, not findings.
const std::string windows_notes =
    "note: entry 0 '..dots../x..y': name that extraction refuses on Windows\n"
    "note: entry 1 'a?b#c%20d': name that extraction refuses on Windows\n";

class Checksums : public testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    make_source(dir / "src");
    ASSERT_EQ(run_program("qar", {"pack", "-o", "a.qar", "-C", "src", "."}, dir.path()).exit_code,
              0);
    archive = read_file(dir / "a.qar");
  }
  // Where member `name`'s bytes lie in a.qar.
  qar_entry entry_of(const std::string& name) {
    qar_archive* opened = nullptr;
    qar_entry entry{};
    uint32_t index = 0;
    EXPECT_EQ(qar_open_path((dir / "a.qar").c_str(), &opened, nullptr), QAR_OK);
    EXPECT_EQ(qar_find(opened, name.data(), name.size(), &index), QAR_OK);
    qar_get_entry(opened, index, &entry);
    qar_close(opened);
    return entry;
  }
  scoped_temp_dir dir;
  std::string archive;
};

// Every file's bytes, mode and time and every folder (the empty ones too) come back as tar
// restores them; the archive verifies, and readers of the plain format read it as before.
TEST_F(Checksums, WhatIsPackedComesBackWithModesTimesAndFolders) {
  const program_result verified = run_program("qar", {"verify", "a.qar"}, dir.path());
  EXPECT_EQ(verified.out, windows_notes + "a.qar: 6 members, checksums match, no findings, 2 notes\n");
  EXPECT_EQ(verified.exit_code, 0);
  const program_result extracted = run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path());
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(extracted.err, "");
  const auto source = snapshot(dir / "src");
  const auto back = snapshot(dir / "out");
  ASSERT_EQ(back.size(), source.size());
  for (const auto& [path, expected] : source) {
    SCOPED_TRACE(path);
    const auto found = back.find(path);
    ASSERT_NE(found, back.end());
    EXPECT_TRUE(found->second.bytes == expected.bytes);
    EXPECT_EQ(found->second.folder, expected.folder);
    EXPECT_EQ(found->second.mode, expected.mode);
    EXPECT_EQ(found->second.seconds, expected.seconds);
    EXPECT_EQ(found->second.nanoseconds, expected.nanoseconds);
  }
  // The umask is taken out of what is restored, as tar does for a user.
  umask(077);
  EXPECT_EQ(run_program("qar", {"extract", "-C", "masked", "a.qar", "bin/run.sh"}, dir.path())
                .exit_code,
            0);
  umask(022);
  struct stat status;
  ASSERT_EQ(stat((dir / "masked/bin/run.sh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // What the plain format's reader sees: the same listing as the archive's without its trailer.
  write_file(dir / "plain.qar", without_trailer(archive));
  const program_result listed_plain = run_program("qarunpack", {"-l", "a.qar"}, dir.path());
  EXPECT_EQ(listed_plain.exit_code, 0);
  EXPECT_EQ(listed_plain.out, run_program("qarunpack", {"-l", "plain.qar"}, dir.path()).out);
  const program_result listed = run_program("qar", {"list", "-l", "a.qar"}, dir.path());
  EXPECT_NE(listed.out.find("-rwxr-xr-x  2020-09-13 13:40  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("-r--r--r--  "), std::string::npos) << listed.out;
}

// One byte changed in a small member, a large one, the index or the trailer: verify names it,
// cat and extract fail the member (no file left at its name), --no-check reads as before.
TEST_F(Checksums, AChangedByteIsFoundByEveryReader) {
  const qar_entry small = entry_of("ro.txt");
  const qar_entry large = entry_of("big/large.bin");
  const size_t trailer_at = archive.size() - 60;  // inside the end record's counts
  struct damage {
    const char* label;
    size_t at;
    std::string finding;  // what verify's line for it ends with
    std::string cat_err;  // for `qar cat d.qar ro.txt`, when it fails
  };
  const std::string damaged = "qar: ro.txt: the archive's checksums are damaged\n";
  const damage table[] = {
      {"a small member", static_cast<size_t>(small.offset) + 2,
       "entry 5 'ro.txt': bytes that do not match their checksum\n",
       "qar: ro.txt: the bytes do not match their checksum\n"},
      {"a large member", static_cast<size_t>(large.offset) + (1 << 20) + 3,
       "entry 2 'big/large.bin': bytes that do not match their checksum\n", ""},
      {"the index (a name's byte)", 10, ": an index that does not match its checksum\n", damaged},
      {"the trailer", trailer_at, ": a damaged trailer (its checksum does not match its bytes)\n",
       damaged},
  };
  for (const damage& d : table) {
    SCOPED_TRACE(d.label);
    std::string changed = archive;
    changed[d.at] = static_cast<char>(changed[d.at] ^ 0x20);
    write_file(dir / "d.qar", changed);
    const program_result verified = run_program("qar", {"verify", "d.qar"}, dir.path());
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_EQ(verified.err, "qar: d.qar: 1 finding, 2 notes\n");
    EXPECT_TRUE(verified.out.size() >= d.finding.size() &&
                verified.out.compare(verified.out.size() - d.finding.size(), d.finding.size(),
                                     d.finding) == 0)
        << verified.out;
    const program_result cat = run_program("qar", {"cat", "d.qar", "ro.txt"}, dir.path());
    EXPECT_EQ(cat.exit_code, d.cat_err.empty() ? 0 : 1);
    EXPECT_EQ(cat.err, d.cat_err);
    fs::remove_all(dir / "out");
    const program_result extracted =
        run_program("qar", {"extract", "-C", "out", "d.qar"}, dir.path());
    EXPECT_EQ(extracted.exit_code, 1) << extracted.err;
    if (std::string(d.label) == "a large member") {
      EXPECT_EQ(extracted.err, "qar: 'big/large.bin': the bytes do not match their checksum\n");
      EXPECT_FALSE(fs::exists(dir / "out/big/large.bin"));
      EXPECT_EQ(read_file(dir / "out/ro.txt"), "read-only");
      const program_result unchecked = run_program(
          "qar", {"cat", "--no-check", "d.qar", "big/large.bin"}, dir.path());
      EXPECT_EQ(unchecked.exit_code, 0);
      EXPECT_TRUE(unchecked.out == changed.substr(static_cast<size_t>(large.offset),
                                                  static_cast<size_t>(large.length)));
    }
  }
}

// --no-trailer writes the plain format's bytes, as qarpack does; qar seal gives such an
// archive a trailer in place, after which it verifies with its checksums and still reads the
// same through the plain format's reader.
TEST_F(Checksums, WithoutATrailerAsBeforeAndSealedInPlace) {
  ASSERT_EQ(run_program("qar", {"pack", "--no-trailer", "-o", "p.qar", "-C", "src", "."},
                        dir.path())
                .exit_code,
            0);
  const std::string plain = read_file(dir / "p.qar");
  EXPECT_TRUE(plain == without_trailer(archive));
  // The files of one folder, as qarpack packs them: the same bytes.
  ASSERT_EQ(run_program("qarpack", {"src", "q.qar"}, dir.path()).exit_code, 0);
  ASSERT_EQ(run_program("qar", {"pack", "--no-trailer", "--flat", "-o", "f.qar", "-C", "src", "."},
                        dir.path())
                .exit_code,
            0);
  EXPECT_TRUE(read_file(dir / "f.qar") == read_file(dir / "q.qar"));
  EXPECT_EQ(run_program("qar", {"verify", "p.qar"}, dir.path()).out,
            windows_notes + "p.qar: 6 members, no checksums, no findings, 2 notes\n");
  const std::string listed_before = run_program("qarunpack", {"-l", "p.qar"}, dir.path()).out;
  const program_result sealed = run_program("qar", {"seal", "p.qar"}, dir.path());
  EXPECT_EQ(sealed.exit_code, 0);
  EXPECT_EQ(sealed.out, "p.qar: sealed\n");
  const std::string after = read_file(dir / "p.qar");
  EXPECT_TRUE(after.compare(0, plain.size(), plain) == 0) << "no byte before the trailer changed";
  EXPECT_TRUE(without_trailer(after) == plain);
  EXPECT_EQ(run_program("qar", {"verify", "p.qar"}, dir.path()).out,
            windows_notes + "p.qar: 6 members, checksums match, no findings, 2 notes\n");
  EXPECT_EQ(run_program("qar", {"seal", "p.qar"}, dir.path()).out,
            "p.qar: has checksums already\n");
  const program_result unpacked = run_program("qarunpack", {"-l", "p.qar"}, dir.path());
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, listed_before);
  // Bytes after the last member are someone's: no trailer goes after them.
  write_file(dir / "t.qar", example_archive() + "tail");
  const program_result refused = run_program("qar", {"seal", "t.qar"}, dir.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "qar: t.qar: bytes after the last member, or a member cut short (qar verify shows "
            "them); not sealed\n");
  EXPECT_EQ(read_file(dir / "t.qar"), example_archive() + "tail");
}

// A trailer of a later version is read as if there were none: a note, reads unchecked.
TEST_F(Checksums, ATrailerOfALaterVersionIsLeftUnread) {
  std::string later = archive;
  later[later.size() - 12] = 2;  // the version
  later[later.size() - 30] ^= 1;  // and a checksum it would not match under version 1
  write_file(dir / "v.qar", later);
  const program_result verified = run_program("qar", {"verify", "v.qar"}, dir.path());
  EXPECT_EQ(verified.exit_code, 0);
  EXPECT_NE(verified.out.find("a trailer of a later version, not read"), std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("v.qar: 6 members, no checksums, no findings, 3 notes\n"),
            std::string::npos)
      << verified.out;
  EXPECT_EQ(run_program("qar", {"cat", "v.qar", "ro.txt"}, dir.path()).out, "read-only");
}

}  // namespace
