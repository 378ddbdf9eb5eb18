// qar pack and the extraction of trees as whole programs: folders packed and given back byte
// for byte, what is no file skipped with a line each, two names of one file stored once, the
// old archive kept until a new one is whole, and hostile names and planted links refused with
// nothing written outside the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using tree = std::map<std::string, std::string>;

void make_tree(const fs::path& root, const tree& files) {
  make_directory(root);
  for (const auto& f : files) {
    const fs::path path = root / f.first;
    if (f.second == "<dir>") {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      write_file(path, f.second);
    }
  }
}

// Packed from inside (-C DIR .) and extracted elsewhere, each tree comes back as it was.
TEST(QarPack, TreesComeBackByteForByte) {
  std::string deep;
  for (int k = 0; k < 40; ++k) deep += "level" + std::to_string(k) + "/";
  tree wide;
  for (int k = 0; k < 300; ++k) wide["f" + std::to_string(k)] = std::to_string(k);
  struct tree_case {
    const char* label;
    tree files;
  };
  const tree_case cases[] = {
      // Past the MiB that small members are read in together, between small ones.
      {"flat",
       {{"A.txt", "hi"}, {"b.dat", std::string("\x01\x02\x03", 3)}, {"big", random_bytes((1 << 20) + 5, 2)},
        {"c", random_bytes((1 << 20) - 3, 5)}, {"empty", ""}}},
      {"nested", {{"a/b/c", "c"}, {"a/d", random_bytes(300000, 1)}, {"e", "e"}, {"x/y", ""}}},
      {"deep", {{deep + "leaf", "leaf"}}},
      {"wide", wide},
      {"names at the bound",
       {{std::string(255, 'n') + "/" + std::string(255, 'm'), "long"}, {"sp ace/t\tab", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_temp_dir dir;
    make_tree(dir / "src", c.files);
    const program_result packed =
        run_program("qar", {"pack", "-o", "a.qar", "-C", "src", "."}, dir.path());
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    const program_result verified = run_program("qar", {"verify", "a.qar"}, dir.path());
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    const program_result extracted =
        run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path());
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    EXPECT_EQ(tree_snapshot(dir / "out"), tree_snapshot(dir / "src"));
  }
}

// Named paths keep their names; the same set packs to the same bytes, from files or a pipe.
TEST(QarPack, NamesAsGivenAndTheSameBytesEveryWay) {
  scoped_temp_dir dir;
  make_tree(dir / "src", {{"a/one", "1"}, {"a/b/two", "22"}, {"top", "333"}, {"skip.o", "o"}});
  write_file(dir / "list", "src/top\nsrc/a\n");
  const std::string expected =
      archive_of({{"src/a/b/two", "22"}, {"src/a/one", "1"}, {"src/top", "333"}});
  struct way {
    const char* label;
    std::vector<std::string> args;
    std::string err;
  };
  const way ways[] = {
      {"operands", {"pack", "-o", "a.qar", "src/top", "src/a"}, ""},
      {"a folder and an exclude", {"pack", "src", "--exclude", "*.o", "-o", "a.qar"}, ""},
      {"a list", {"pack", "-o", "a.qar", "-T", "list"}, ""},
      {"./ and doubled slashes", {"pack", "-o", "a.qar", "./src//a/", "src/top"}, ""},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.label);
    std::filesystem::remove(dir / "a.qar");
    const program_result result = run_program("qar", w.args, dir.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, w.err);
    EXPECT_TRUE(without_trailer(read_file(dir / "a.qar")) == expected);
  }
  const program_result piped =
      run_program("qar", {"pack", "-o", "-", "src/a", "src/top"}, dir.path());
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_TRUE(without_trailer(piped.out) == expected) << "the archive written to a pipe";
  // --flat: the files lying in each named folder, as qarpack packs them.
  const program_result flat = run_program("qar", {"pack", "--flat", "-o", "f.qar", "src"}, dir.path());
  EXPECT_EQ(flat.exit_code, 0);
  EXPECT_TRUE(without_trailer(read_file(dir / "f.qar")) ==
              archive_of({{"src/skip.o", "o"}, {"src/top", "333"}}));
  // -v names each member on standard error.
  const program_result verbose = run_program("qar", {"pack", "-v", "-o", "v.qar", "src/a"}, dir.path());
  std::set<std::string> named;
  std::istringstream lines_of(verbose.err);
  for (std::string line; std::getline(lines_of, line);) named.insert(line);
  EXPECT_EQ(named, (std::set<std::string>{"src/a/b/two", "src/a/one"}));
}

// What is no file is skipped with a line each and the run still succeeds; a link to a file is
// packed with its target's bytes, and every name of one file shares one copy.
TEST(QarPack, SkipsWhatIsNoFileAndStoresAFileOnce) {
  scoped_temp_dir dir;
  make_tree(dir / "src", {{"f", "the bytes"}, {"sub/g", "g"}});
  ASSERT_EQ(mkfifo((dir / "src/fifo").c_str(), 0644), 0);
  fs::create_symlink("f", dir / "src/link");
  fs::create_symlink("sub", dir / "src/folder-link");
  fs::create_symlink("nowhere", dir / "src/dangling");
  fs::create_hard_link(dir / "src/f", dir / "src/hard");
  // Times the listing shows: 2026-01-02 03:04:05 UTC.
  const struct timespec times[2] = {{1767323045, 0}, {1767323045, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src/f").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src/sub/g").c_str(), times, 0), 0);
  // What a writer killed where files cannot be made without a name leaves behind.
  write_file(dir / "src/old.qar.qar-1a2b3c", "half an archive");
  const program_result result = run_program("qar", {"pack", "-o", "a.qar", "src"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  std::set<std::string> skipped;
  std::istringstream lines_of(result.err);
  for (std::string line; std::getline(lines_of, line);) skipped.insert(line);
  EXPECT_EQ(skipped, (std::set<std::string>{"qar: src/fifo: not a file or a folder, skipped",
                                            "qar: src/folder-link: a link to a folder, skipped",
                                            "qar: src/dangling: a link that leads nowhere, skipped",
                                            "qar: src/old.qar.qar-1a2b3c: an archive an "
                                            "interrupted writer left unfinished, skipped"}));
  const std::string header_and_index_size = std::to_string(4 + 12 * 4 + 5 + 8 + 8 + 9);
  const program_result listed = run_program("qar", {"list", "-l", "a.qar"}, dir.path());
  const std::string shown = "-rw-r--r--  2026-01-02 03:04  ";
  EXPECT_EQ(listed.out, lines(shown + "9  " + header_and_index_size + "  src/f\n" + shown + "9  " +
                              header_and_index_size + "  src/hard\n" + shown + "9  " +
                              header_and_index_size + "  src/link\n" + shown + "1  " +
                              std::to_string(4 + 12 * 4 + 30 + 9) +
                              "  src/sub/g\n4 members, 28 bytes\n"));
  // Shared data is no finding, and as common as links: one line counts it, -v lists it.
  const program_result verified = run_program("qar", {"verify", "a.qar"}, dir.path());
  EXPECT_EQ(verified.exit_code, 0);
  EXPECT_EQ(verified.out, "note: 2 members share the data of another (-v lists them)\n"
                          "a.qar: 4 members, checksums match, no findings, 2 notes\n");
  const program_result listed_notes = run_program("qar", {"verify", "-v", "a.qar"}, dir.path());
  EXPECT_EQ(listed_notes.exit_code, 0);
  EXPECT_EQ(listed_notes.out, "note: entry 1 'src/hard': data shared with another member (entry 0)\n"
                              "note: entry 2 'src/link': data shared with another member (entry 0)\n"
                              "a.qar: 4 members, checksums match, no findings, 2 notes\n");
  EXPECT_EQ(run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path()).exit_code, 0);
  EXPECT_EQ(read_file(dir / "out/src/hard"), "the bytes");
  EXPECT_EQ(read_file(dir / "out/src/link"), "the bytes");
}

// A repack that fails (here at a file-size limit, which fails the write rather than killing the
// run) leaves the old archive byte for byte and no temporary file; a file that changes size
// meanwhile is named.
TEST(QarPack, TheOldArchiveStaysUntilTheNewOneIsWhole) {
  scoped_temp_dir dir;
  make_tree(dir / "src", {{"big", random_bytes(200000, 3)}});
  const std::string old = archive_of({{"old", "archive"}});
  write_file(dir / "a.qar", old);
  const program_result limited = run_program_with_file_size_limit(
      "qar", {"pack", "-o", "a.qar", "src"}, dir.path(), 100000);
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_EQ(limited.err, "qar: src/big: File too large\n");
  EXPECT_EQ(read_file(dir / "a.qar"), old);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.qar", "src"}));
  // Packing the archive's own folder leaves the archive (and its temporary file) out.
  const program_result itself = run_program("qar", {"pack", "-o", "a.qar", "."}, dir.path());
  EXPECT_EQ(itself.exit_code, 0);
  EXPECT_EQ(itself.err, "qar: ./a.qar: the archive itself, skipped\n");
  EXPECT_TRUE(without_trailer(read_file(dir / "a.qar")) ==
              archive_of({{"src/big", read_file(dir / "src/big")}}));
}

// --split: parts of at most SIZE bytes, each a whole archive over its own range of names, which
// together give the tree back; a file no part can hold is named; a set over what one archive
// holds is refused before anything is written, naming --split.
TEST(QarPack, SplitInParts) {
  scoped_temp_dir dir;
  tree files;
  for (int k = 0; k < 40; ++k) {
    files["d" + std::to_string(k % 4) + "/f" + std::to_string(k)] = random_bytes(100 + 37 * k, k);
  }
  make_tree(dir / "src", files);
  const program_result packed =
      run_program("qar", {"pack", "-o", "s.qar", "--split", "2K", "-C", "src", "."}, dir.path());
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  std::vector<std::string> parts;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("s.part", 0) == 0) parts.push_back(name);
  }
  std::sort(parts.begin(), parts.end());
  ASSERT_GT(parts.size(), 10u);
  for (size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(parts[k]);
    char expected[32];
    std::snprintf(expected, sizeof expected, "s.part%04zu.qar", k + 1);
    EXPECT_EQ(parts[k], expected);
    EXPECT_LE(fs::file_size(dir / parts[k]), 2048u);
    EXPECT_EQ(run_program("qar", {"verify", parts[k]}, dir.path()).exit_code, 0);
  }
  // The first part brings the others: the names in order, each once, and the tree back.
  std::string names;
  for (const auto& f : files) names += f.first + "\n";
  const program_result listed = run_program("qar", {"list", "s.part0001.qar"}, dir.path());
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(listed.out, names);
  EXPECT_EQ(listed.err, "");
  const program_result extracted =
      run_program("qar", {"extract", "-C", "out", "s.part0001.qar"}, dir.path());
  EXPECT_EQ(extracted.exit_code, 0);
  EXPECT_EQ(extracted.err, "");
  EXPECT_EQ(tree_snapshot(dir / "out"), tree_snapshot(dir / "src"));
  const program_result too_small =
      run_program("qar", {"pack", "-o", "t.qar", "--split", "1K", "-C", "src", "."}, dir.path());
  EXPECT_EQ(too_small.exit_code, 1);
  // The first in name order of the files over 1 KiB less its entry and its part's trailer.
  EXPECT_EQ(too_small.err, "qar: d0/f24: larger than a part can hold\n");
  EXPECT_FALSE(fs::exists(dir / "t.part0001.qar"));
  // Three sparse files of 1 GiB: over 2 GiB, refused before a byte is read or written.
  make_directory(dir / "big");
  for (const char* name : {"a", "b", "c"}) {
    const std::string path = dir / (std::string("big/") + name);
    write_file(path, "");
    fs::resize_file(path, uintmax_t{1} << 30);
  }
  const program_result over = run_program("qar", {"pack", "-o", "b.qar", "big"}, dir.path());
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.err, "qar: b.qar: over the 2 GiB that an archive can hold (--split SIZE writes "
                      "it in parts)\n");
  EXPECT_FALSE(fs::exists(dir / "b.qar"));
}

TEST(QarPack, CommandLineMistakes) {
  scoped_temp_dir dir;
  make_tree(dir / "src", {{"f", "f"}});
  const std::string usage =
      "usage: qar pack -o ARCHIVE|- [-C DIR] [-v] [--flat] [-T LIST|-] [--exclude PATTERN]\n"
      "                [--split SIZE] [-j N] [--no-trailer] PATH...\n";
  struct mistake {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const mistake mistakes[] = {
      {{"pack", "src"}, 2, "qar: pack needs -o ARCHIVE (or -o - for standard output)\n" + usage},
      {{"pack", "-o", "a.qar"}, 2, "qar: pack takes the files and folders to pack\n" + usage},
      {{"pack", "-o", "a.qar", "../x"}, 1,
       "qar: ../x: a path that climbs with '..' gives no member names (use -C)\n"},
      // Sizes too large to count are mistakes, never wrapped around.
      {{"pack", "-o", "a.qar", "--split", "1099511627776G", "src"}, 2,
       "qar: pack: --split takes a size such as 100M or 2G\n" + usage},
      {{"pack", "-o", "a.qar", "--split", "99999999999999999999999", "src"}, 2,
       "qar: pack: --split takes a size such as 100M or 2G\n" + usage},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.err);
    const program_result result = run_program("qar", m.args, dir.path());
    EXPECT_EQ(result.exit_code, m.exit_code);
    EXPECT_EQ(result.err, m.err);
    EXPECT_FALSE(fs::exists(dir / "a.qar"));
  }
}

// What does not exist or cannot be read is named and fails the run, as with tar and zip, while
// the archive of everything else is written. (Run as nobody: root reads whatever the modes say.)
TEST(QarPack, WhatIsMissingOrUnreadableIsNamedAndTheRestPacked) {
  if (std::system("command -v setpriv > /dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
  scoped_temp_dir dir;
  make_tree(dir / "src", {{"f", "f"}, {"secret", "s"}, {"closed/inner", "i"}, {"open/g", "g"}});
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "src/secret").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir / "src/closed").c_str(), 0), 0);
  const std::string as_nobody =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const std::string command = "cd '" + dir.path() + "' && timeout 20 " + as_nobody + "'" +
                              program_directory() + "/qar' pack -o a.qar src missing " +
                              "> out.txt 2> err.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::set<std::string> named;
  std::istringstream lines_of(read_file(dir / "err.txt"));
  for (std::string line; std::getline(lines_of, line);) named.insert(line);
  EXPECT_EQ(named, (std::set<std::string>{"qar: src/closed: Permission denied",
                                          "qar: src/secret: Permission denied",
                                          "qar: missing: No such file or directory"}));
  EXPECT_EQ(run_program("qar", {"list", "a.qar"}, dir.path()).out, "src/f\nsrc/open/g\n");
}

// "-" reads the archive from standard input: from a pipe (kept in a scratch file, since members
// are read by position) or from a file redirected in.
TEST(QarPack, AnArchiveFromStandardInput) {
  scoped_temp_dir dir;
  make_tree(dir / "src", {{"a", "alpha"}, {"s/b", "beta"}});
  const std::string qar = "'" + program_directory() + "/qar'";
  const std::string command = "cd '" + dir.path() + "' && " + qar + " pack -o - src | " + qar +
                              " list - > listed.txt && " + qar + " pack -o - src | " + qar +
                              " extract -C out - && " + qar + " pack -o a.qar src && " + qar +
                              " cat - src/s/b < a.qar > cat.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(dir / "listed.txt"), "src/a\nsrc/s/b\n");
  EXPECT_EQ(tree_snapshot(dir / "out"),
            (tree{{"src", "<dir>"}, {"src/a", "alpha"}, {"src/s", "<dir>"}, {"src/s/b", "beta"}}));
  EXPECT_EQ(read_file(dir / "cat.txt"), "beta");
}

// Crafted names never leave the destination: a link planted where a folder is needed is
// refused by name, and nothing lands outside.
TEST(QarPack, ExtractionOfTreesNeverLeavesTheDestination) {
  scoped_temp_dir dir;
  make_directory(dir / "outside");
  make_directory(dir / "out");
  fs::create_symlink(dir / "outside", dir / "out/d");
  write_file(dir / "out/file", "");
  write_file(dir / "a.qar", archive_of({{"a/../b", "1"}, {"d/x", "2"}, {"file/y", "3"},
                                        {"ok/z", "4"}}));
  const program_result result = run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "qar: 'a/../b': cannot create: a component is '.' or '..'\n"
            "qar: 'd/x': cannot create: a link or a file stands where a folder is needed\n"
            "qar: 'file/y': cannot create: a link or a file stands where a folder is needed\n");
  EXPECT_EQ(tree_snapshot(dir / "outside"), tree{});
  EXPECT_EQ(read_file(dir / "out/ok/z"), "4");
}

}  // namespace
