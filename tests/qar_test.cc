// The qar command as a whole program: exact output, exit codes and the files it leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using tree = std::map<std::string, std::string>;

struct qar_case {
  const char* label;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
  bool binary_out = false;  // the bytes of members, not lines: compared as they are
};

// Runs each case in a folder holding a.qar (and whatever `setup` adds), comparing exact output.
void run_qar_cases(const std::string& archive, const std::vector<qar_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_temp_dir dir;
    write_file(dir / "a.qar", archive);
    const program_result result = run_program("qar", c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.binary_out ? c.out : lines(c.out));
    EXPECT_EQ(result.err, lines(c.err));
  }
}

const std::string list_usage = "usage: qar list [-l] ARCHIVE\n";
const std::string short_usage =
    "usage: qar COMMAND [OPTIONS] ARCHIVE [MEMBER...]\nTry 'qar --help' for the commands.\n";

TEST(Qar, ListAndUsage) {
  // The index is 4 + 13 + 14 + 13 + 20 = 64 bytes.
  const std::string archive =
      archive_of({{"a", "1"}, {"bb", "0123456789"}, {"c", ""}, {"new\nline", "xy"}});
  run_qar_cases(archive, {
      {"names", {"list", "a.qar"}, 0, "a\nbb\nc\nnew\\nline\n", ""},
      {"lengths and offsets in columns, and the totals",
       {"list", "-l", "a.qar"},
       0,
       " 1  64  a\n10  65  bb\n 0  75  c\n 2  75  new\\nline\n4 members, 13 bytes\n",
       ""},
      {"no command", {}, 2, "", short_usage},
      {"an unknown command", {"lsit", "a.qar"}, 2, "", "qar: unknown command 'lsit'\n" + short_usage},
      {"two archives", {"list", "a.qar", "b.qar"}, 2, "", "qar: list takes one archive\n" + list_usage},
      {"an unknown option", {"list", "-x", "a.qar"}, 2, "", "qar: list: unknown option\n" + list_usage},
      {"a command's help", {"list", "--help"}, 0, list_usage, ""},
      {"the version", {"--version"}, 0, "qar " QAR_VERSION "\n", ""},
      {"a missing archive",
       {"list", "missing.qar"},
       1,
       "",
       "qar: missing.qar: " + error_text(ENOENT) + "\n"},
  });
  run_qar_cases(le32(1) + index_entry("m", -4, 0), {
      {"a damaged index names the entry",
       {"list", "a.qar"},
       1,
       "",
       "qar: a.qar: entry 0: an offset or length is negative\n"},
  });
  const program_result help = run_program("qar", {"--help"}, ".");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("extract [-C DIR] ARCHIVE [MEMBER...]"), std::string::npos);
}

TEST(Qar, CatWritesTheNamedMembersInTheOrderNamed) {
  // Bytes a text stream would change: line ends of both kinds, a NUL, a byte over 127.
  const std::string binary("x\ny\r\n\0\xff", 7);
  const std::string archive = archive_of({{"a", "alpha"}, {"b", binary}, {"c", ""}});
  run_qar_cases(archive, {
      {"in the order named, a member twice", {"cat", "a.qar", "b", "a", "c", "a"}, 0,
       binary + "alphaalpha", "", true},
      {"a name not in the archive is reported after the others",
       {"cat", "a.qar", "nope", "a"},
       1,
       "alpha",
       "qar: nope: not in the archive\n", true},
      {"no member named", {"cat", "a.qar"}, 2, "",
       "qar: cat takes an archive and members\nusage: qar cat ARCHIVE MEMBER...\n"},
  });
}

TEST(Qar, ExtractFollowsTheUnpackersRules) {
  const std::string archive = archive_of({{"a", "alpha"}, {"..", "up"}, {"b", "beta"}});
  struct extract_case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    tree files;
  };
  const std::string refused = "qar: '..': cannot create: " + error_text(EINVAL) + "\n";
  const extract_case cases[] = {
      {"all, a refused name reported and the rest extracted",
       {"extract", "-C", "out", "a.qar"},
       1,
       refused,
       {{"out", "<dir>"}, {"out/a", "alpha"}, {"out/b", "beta"}}},
      {"the named ones, a missing name reported after",
       {"extract", "-C", "out", "a.qar", "b", "gone"},
       1,
       "qar: gone: not in the archive\n",
       {{"out", "<dir>"}, {"out/b", "beta"}}},
      {"into the current folder", {"extract", "a.qar", "a"}, 0, "", {{"a", "alpha"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_temp_dir dir;
    write_file(dir / "a.qar", archive);
    const program_result result = run_program("qar", c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lines(c.err));
    tree files = tree_snapshot(dir.path());
    files.erase("a.qar");
    EXPECT_EQ(files, c.files);
  }
  // What stands at a path: a file with another name is replaced, that name keeps its bytes; a
  // folder is refused.
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive);
  write_file(dir / "outside", "outside");
  make_directory(dir / "out");
  std::filesystem::create_hard_link(dir / "outside", dir / "out/a");
  make_directory(dir / "out/b");
  const program_result result = run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, lines(refused + "qar: 'b': cannot create: " +
                              error_text(EISDIR) + "\n"));
  EXPECT_EQ(read_file(dir / "out/a"), "alpha");
  EXPECT_EQ(read_file(dir / "outside"), "outside");
}

TEST(Qar, VerifyPrintsEachFinding) {
  run_qar_cases(archive_of({{"a", "1"}, {"b", "2"}}), {
      {"a sound archive", {"verify", "a.qar"}, 0, "a.qar: 2 members, no findings\n", ""},
  });
  // Out of order, repeated, a name Windows refuses, and a byte after the data.
  run_qar_cases(archive_of({{"b", "1"}, {"a:x", "2"}, {"b", "3"}}) + "!", {
      {"findings",
       {"verify", "a.qar"},
       1,
       "entry 1 'a:x': name out of order\n"
       "entry 1 'a:x': name that extraction refuses on Windows\n"
       "entry 2 'b': name repeated (entry 0)\n"
       "1 bytes at 48: bytes after the last member\n",
       "qar: a.qar: 4 findings\n"},
  });
}

TEST(Qar, MountSaysWhereItIsNotAvailable) {
  if (!on_windows) GTEST_SKIP() << "mounts are tested where FUSE is at hand, in qar_mount_tests";
  run_qar_cases(example_archive(), {
      {"on Windows", {"mount", "a.qar", "mnt"}, 1, "",
       "qar: mount is not available on this platform\n"},
  });
}

TEST(Qar, RoundTripWithThePacker) {
  scoped_temp_dir dir;
  make_directory(dir / "d");
  const tree files = {{"A.txt", "hi"}, {"b.dat", random_bytes(70000, 8)}, {"empty", ""},
                      {"with space", "s"}};
  for (const auto& f : files) write_file(dir / ("d/" + f.first), f.second);
  ASSERT_EQ(run_program("qarpack", {"d", "d.qar"}, dir.path()).exit_code, 0);
  const program_result result = run_program("qar", {"extract", "-C", "out", "d.qar"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(tree_snapshot(dir / "out"), files);
  const program_result one = run_program("qar", {"cat", "d.qar", "b.dat"}, dir.path());
  EXPECT_TRUE(one.out == files.at("b.dat"));
}

}  // namespace
