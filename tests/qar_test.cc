// The qar command as a whole program: exact output, exit codes and the files it leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/test_support.h"

namespace {

using tree = std::map<std::string, std::string>;

// One run of qar and what it must give. In these tables exit code 1 stands for a run that failed
// on something it was asked to do or found, and 2 for a command line that was refused, where
// nothing is written to standard output.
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
  // Each case gets a folder of its own, so files that one run leaves cannot change the next.
  // Expected texts are written with "\n" and go through lines() before they are compared; only
  // `out` can be exempt, through binary_out.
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

// The usage line stands alone because a refused command line prints just this line after its
// message, while the help text begins with it. It must be defined before list_help, which is built
// from it when the program starts.
const std::string list_usage = "usage: qar list [-l | -0] ARCHIVE...\n";
const std::string list_help =
    list_usage +
    "Lists the names, a line each (control bytes escaped, a backslash doubled).\n"
    "  -l, --long             each member's length and offset too (with a trailer,\n"
    "                         its mode and time, UTC, first), then the totals\n"
    "  -0, --null             names as they are, each ended by a NUL (xargs -0)\n"
    "  --cacert FILE          CA certificates for https servers (as curl's --cacert)\n"
    "  --timeout SECONDS      for a connection and for a stalled reply (10 s, 30 s)\n"
    "  --no-sign-request      s3:// objects of a public bucket, asked for unsigned\n"
    "  --connections N        large reads in parts of 8 MiB on N connections (8; 1-16)\n";
// Printed where no valid command was named, so that there is no command whose own usage could be
// shown.
const std::string short_usage =
    "usage: qar COMMAND [OPTIONS] ARCHIVE [MEMBER...]\nTry 'qar --help' for the commands.\n";

TEST(Qar, ListAndUsage) {
  // The index is 4 + 13 + 14 + 13 + 20 = 64 bytes.
  const std::string archive =
      archive_of({{"a", "1"}, {"bb", "0123456789"}, {"c", ""}, {"new\nline", "xy"}});
  // The data begins where the index ends, at 64: "a" takes 1 byte, so "bb" lies at 65, and its 10
  // bytes put "c" at 75. "c" is empty, so the next member shares offset 75. The lengths add up to
  // 1 + 10 + 0 + 2 = 13. Numbers are aligned to the right in columns as wide as the widest value.
  run_qar_cases(archive, {
      {"names", {"list", "a.qar"}, 0, "a\nbb\nc\nnew\\nline\n", ""},
      {"lengths and offsets in columns, and the totals",
       {"list", "-l", "a.qar"},
       0,
       " 1  64  a\n10  65  bb\n 0  75  c\n 2  75  new\\nline\n4 members, 13 bytes\n",
       ""},
      {"a missing archive",
       {"list", "missing.qar"},
       1,
       "",
       "qar: missing.qar: " + error_text(ENOENT) + "\n"},
  });
  // A control byte and the four characters that would spell its escape.
  run_qar_cases(archive_of({{"\x01", "1"}, {"\\001", "2"}}), {
      {"a backslash doubled, so that no two names print alike", {"list", "a.qar"}, 0,
       "\\001\n\\\\001\n", ""},
      {"--null: names as they are, each ended by a NUL", {"list", "-0", "a.qar"}, 0,
       std::string("\x01\0\\001\0", 7), "", true},
      {"--null with -l", {"list", "-l0", "a.qar"}, 2, "",
       "qar: list: --null prints the names alone, not with -l\n" + list_usage},
  });
  // The index is put together by hand, a count of one and then an entry with a negative number in
  // it. The archive is refused as a whole: no name is listed, and the message gives the entry by
  // its number, counted from 0.
  run_qar_cases(le32(1) + index_entry("m", -4, 0), {
      {"a damaged index names the entry",
       {"list", "a.qar"},
       1,
       "",
       "qar: a.qar: entry 0: an offset or length is negative\n"},
  });
  // Of the general help only the exit code and the line for extract are checked, so other lines of
  // it can change without failing this test.
  const program_result help = run_program("qar", {"--help"}, ".");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("extract [-C DIR] [-a ARCHIVE]... [-j N] [--no-check] ARCHIVE [MEMBER...]"), std::string::npos);
}

// The command line as GNU tools take it: options anywhere, "--" ends them, values joined or
// apart, unknown options named, help and near-misses of a command's name.
TEST(Qar, CommandLines) {
  // The member named "-h" is there to show that "--" changes how an argument is read: after it
  // "-h" is a member, before it a request for help. The index takes 4 + 14 + 13 + 13 = 44 bytes,
  // which gives the offsets 44, 48 and 49 in the long listing below.
  const std::string archive = archive_of({{"-h", "dash"}, {"a", "1"}, {"m", "em"}});
  const std::string extract_usage =
      "usage: qar extract [-C DIR] [-a ARCHIVE]... [-j N] [--no-check] ARCHIVE [MEMBER...]\n";
  const std::string long_list = "4  44  -h\n1  48  a\n2  49  m\n3 members, 7 bytes\n";
  // A refused command line prints the reason first and then the usage of the command, or the short
  // usage when the command itself is unknown. The value in "--directroy=secret" must not appear in
  // the message. A name is suggested for swapped letters, a missing letter or the start of a
  // command, and left out when nothing is near.
  run_qar_cases(archive, {
      {"an option after the archive", {"list", "a.qar", "-l"}, 0, long_list, ""},
      {"a long option", {"list", "--long", "a.qar"}, 0, long_list, ""},
      {"-- ends the options: a member named -h", {"cat", "a.qar", "--", "-h", "m"}, 0, "dashem",
       "", true},
      {"-h before -- asks for help", {"cat", "a.qar", "-h"}, 0,
       "usage: qar cat [-a ARCHIVE]... [--no-check] ARCHIVE MEMBER...\n"
       "Writes the named members' bytes to standard output, in the order named. Where\n"
       "the archive has a trailer, each is checked against its checksum once written:\n"
       "one that does not match is named, and the exit status is 1.\n"
       "  -a, --archive ARCHIVE  another archive to look in (the first one wins)\n"
       "  --no-check             do not check members against their checksums\n"
       "  --cacert FILE          CA certificates for https servers (as curl's --cacert)\n"
       "  --timeout SECONDS      for a connection and for a stalled reply (10 s, 30 s)\n"
       "  --no-sign-request      s3:// objects of a public bucket, asked for unsigned\n"
       "  --connections N        large reads in parts of 8 MiB on N connections (8; 1-16)\n",
       ""},
      {"an unknown option is named", {"list", "-v", "a.qar"}, 2, "",
       "qar: list: unknown option '-v'\n" + list_usage},
      {"an unknown long option is named without its value",
       {"extract", "--directroy=secret", "a.qar"}, 2, "",
       "qar: extract: unknown option '--directroy'\n" + extract_usage},
      {"a flag given a value", {"list", "--long=yes", "a.qar"}, 2, "",
       "qar: list: option '--long' takes no value\n" + list_usage},
      {"a value missing", {"extract", "a.qar", "-C"}, 2, "",
       "qar: extract: option '-C' needs a value\n" + extract_usage},
      {"an empty value", {"extract", "-C", "", "a.qar"}, 2, "",
       "qar: extract: option '-C' has an empty value\n" + extract_usage},
      {"an empty operand", {"cat", "a.qar", ""}, 2, "",
       "qar: cat: an operand is empty\nusage: qar cat [-a ARCHIVE]... [--no-check] ARCHIVE MEMBER...\n"},
      {"no archive", {"list", "-l"}, 2, "", "qar: list takes an archive, or several\n" + list_usage},
      {"no command", {}, 2, "", short_usage},
      {"a misspelt command", {"lsit", "a.qar"}, 2, "",
       "qar: unknown command 'lsit' (did you mean 'list'?)\n" + short_usage},
      {"the start of a command", {"ext", "a.qar"}, 2, "",
       "qar: unknown command 'ext' (did you mean 'extract'?)\n" + short_usage},
      {"nothing like a command", {"frobnicate"}, 2, "",
       "qar: unknown command 'frobnicate'\n" + short_usage},
      {"help with a command: what its options do", {"help", "list"}, 0, list_help, ""},
      {"help with an unknown command", {"help", "lst"}, 2, "",
       "qar: unknown command 'lst' (did you mean 'list'?)\n" + short_usage},
      {"a command's help", {"list", "--help"}, 0, list_help, ""},
      {"the version", {"--version"}, 0, "qar " QAR_VERSION "\n", ""},
  });
  // "help" and "--help" are compared with each other rather than with a fixed text, so the two
  // must stay the same whatever the help says.
  const program_result help = run_program("qar", {"help"}, ".");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, run_program("qar", {"--help"}, ".").out);
  // -C in every spelling, after the archive too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extract", "a.qar", "-C", "x", "m"},
        std::vector<std::string>{"extract", "-Cx", "a.qar", "m"},
        std::vector<std::string>{"extract", "--directory=x", "a.qar", "m"},
        std::vector<std::string>{"extract", "a.qar", "m", "--directory", "x"}}) {
    // The spellings differ within the first two arguments after the command, so these two tell the
    // cases apart in a failure.
    SCOPED_TRACE(args[1] + " " + args[2]);
    scoped_temp_dir dir;
    write_file(dir / "a.qar", archive);
    const program_result result = run_program("qar", args, dir.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    tree files = tree_snapshot(dir.path());
    // The snapshot takes in the whole working folder, so the archive put there by the test is
    // removed before comparing. What is left must be the folder "x" with "m" alone: naming one
    // member must not bring the others.
    files.erase("a.qar");
    EXPECT_EQ(files, (tree{{"x", "<dir>"}, {"x/m", "em"}}));
  }
}

// An archive whose data runs past the end of the file: every entry listed and the cut ones
// named, intact members served, cut ones failed by name and never written in part.
TEST(Qar, ArchivesCutShortServeWhatTheyHold) {
  // The index is 4 + 3 * 14 = 46 bytes, so f1 lies at 46, f2 at 49 and f3 at 249, and the whole
  // archive has 254 bytes.
  const std::string whole =
      archive_of({{"f1", "one"}, {"f2", std::string(200, 'x')}, {"f3", "three"}});
  // Taking off the 5 bytes of f3 and 150 of f2 leaves 99 bytes. f2 starts at 49 and so has 50 of
  // its 200 bytes, while f3 starts past the end and has none.
  const std::string cut = whole.substr(0, whole.size() - 5 - 150);  // 50 bytes of f2 left
  const std::string short_file = "the file ends before the member does";
  // The long listing still shows the lengths and the total the index gives, 3 + 200 + 5 = 208, not
  // the bytes that are there. cat goes on after a member that fails: f2 is named first, yet f1 is
  // still written, and none of f2's 50 bytes are.
  run_qar_cases(cut, {
      {"list names every entry, then the cut ones", {"list", "a.qar"}, 1, "f1\nf2\nf3\n",
       "qar: a.qar: 2 members cut short by the end of the file: 'f2' (entry 1), 'f3' "
       "(entry 2)\n"},
      {"list -l marks them",
       {"list", "-l", "a.qar"},
       1,
       "  3   46  f1\n200   49  f2  (cut: 50 bytes in the file)\n  5  249  f3  (cut: 0 bytes in "
       "the file)\n3 members, 208 bytes\n",
       "qar: a.qar: 2 members cut short by the end of the file: 'f2' (entry 1), 'f3' "
       "(entry 2)\n"},
      {"cat serves the intact and fails the cut", {"cat", "a.qar", "f2", "f1", "f3"}, 1, "one",
       "qar: f2: " + short_file + "\nqar: f3: " + short_file + "\n", true},
      {"verify", {"verify", "a.qar"}, 1,
       "entry 1 'f2': data runs past the end of the file\n"
       "entry 2 'f3': data runs past the end of the file\n",
       "qar: a.qar: 2 findings\n"},
  });
  scoped_temp_dir dir;
  write_file(dir / "a.qar", cut);
  const program_result result = run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  // extract puts the names between quotes where cat, above, prints them bare; the reason after
  // them is the same text.
  EXPECT_EQ(result.err, lines("qar: 'f2': " + short_file + "\nqar: 'f3': " + short_file + "\n"));
  // The snapshot is exact, so an f2 of 50 bytes or an empty f3 left in the folder would fail here.
  EXPECT_EQ(tree_snapshot(dir / "out"), (tree{{"f1", "one"}}));
}

// Of equal names the first in index order is the member, for every command; the later ones are
// left out and named with their entry numbers.
TEST(Qar, EqualNamesTheFirstIsTheMember) {
  // Both orders are tried because a lookup that relies on sorted names can land on any of several
  // equal ones, while a scan from the start meets the first. The answer has to be the same either
  // way.
  for (const bool sorted : {true, false}) {
    SCOPED_TRACE(sorted ? "sorted" : "out of order");
    const std::string archive =
        sorted ? archive_of({{"a", "first"}, {"a", "second"}, {"b", "bee"}})
               : archive_of({{"b", "bee"}, {"a", "first"}, {"c", "sea"}, {"a", "second"}});
    // The entry number of the second "a". Sorted, the entries are a, a, b, so it is 1; out of
    // order they are b, a, c, a, so it is 3.
    const std::string later = sorted ? "1" : "3";
    run_qar_cases(archive, {
        {"cat", {"cat", "a.qar", "a"}, 0, "first", "", true},
    });
    // Extracting everything reports the entry left out, but asking for "a" by name prints nothing.
    // Neither is a failure: the exit code is 0 in both runs, and the file holds the first entry's
    // bytes.
    for (const bool named : {false, true}) {
      scoped_temp_dir dir;
      write_file(dir / "a.qar", archive);
      std::vector<std::string> args = {"extract", "-C", "out", "a.qar"};
      if (named) args.push_back("a");
      const program_result result = run_program("qar", args, dir.path());
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.err, named ? "" : lines("qar: a.qar: 1 member left out (name repeated): "
                                               "'a' (entry " + later + ")\n"));
      EXPECT_EQ(read_file(dir / "out/a"), "first");
    }
  }
}

TEST(Qar, CatWritesTheNamedMembersInTheOrderNamed) {
  // Bytes a text stream would change: line ends of both kinds, a NUL, a byte over 127.
  const std::string binary("x\ny\r\n\0\xff", 7);
  const std::string archive = archive_of({{"a", "alpha"}, {"b", binary}, {"c", ""}});
  // Members follow the order of the arguments, not that of the index, and one named twice is
  // written twice; the empty "c" adds nothing between the two "alpha". A missing name does not
  // stop the run: "nope" comes first, "alpha" is still written, and the exit code is 1.
  run_qar_cases(archive, {
      {"in the order named, a member twice", {"cat", "a.qar", "b", "a", "c", "a"}, 0,
       binary + "alphaalpha", "", true},
      {"a name not in the archive is reported after the others",
       {"cat", "a.qar", "nope", "a"},
       1,
       "alpha",
       "qar: nope: not in the archive\n", true},
      {"no member named", {"cat", "a.qar"}, 2, "",
       "qar: cat takes an archive and members\nusage: qar cat [-a ARCHIVE]... [--no-check] ARCHIVE MEMBER...\n"},
  });
}

// A folder's name, as tar takes it: extract brings what it holds, cat says it is a folder. -C's
// folder is made only when a member is written; a member that is the archive says so.
TEST(Qar, FolderNamesAndTheDestination) {
  // "d/subway" begins with the same letters as the folder "d/sub" but is not in it, so a folder's
  // name must match up to a "/" and not just as a prefix. The member "a.qar" has the name of the
  // archive file itself, which is what the last case needs.
  const std::string archive = archive_of({{"d/sub/x", "x"}, {"d/sub/y/z", "z"}, {"d/subway", "w"},
                                          {"d/top", "t"}, {"a.qar", "self"}});
  struct folder_case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
    tree made;  // what the folder holds afterwards, besides a.qar
  };
  // A folder may be named with a slash at its end or without one. An empty `made` means that
  // nothing new may stand in the working folder, not even an empty "out".
  const folder_case cases[] = {
      {"a folder brings what it holds", {"extract", "-C", "out", "a.qar", "d/sub/"}, 0, "", "",
       {{"out", "<dir>"}, {"out/d", "<dir>"}, {"out/d/sub", "<dir>"}, {"out/d/sub/x", "x"},
        {"out/d/sub/y", "<dir>"}, {"out/d/sub/y/z", "z"}}},
      {"cat of a folder", {"cat", "a.qar", "d/sub", "d/top"}, 1, "t", "qar: d/sub: is a folder\n",
       {}},
      {"nothing extracted, no folder made", {"extract", "-C", "out", "a.qar", "d/none"}, 1, "",
       "qar: d/none: not in the archive\n", {}},
      {"the archive at a member's path",
       {"extract", "a.qar", "a.qar"},
       1,
       "",
       "qar: 'a.qar': cannot create: it is the archive being read, or where qar's output goes\n",
       {}},
  };
  for (const folder_case& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_temp_dir dir;
    write_file(dir / "a.qar", archive);
    const program_result result = run_program("qar", c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    // The output is compared without lines(), since the only text expected here is a member's
    // bytes from cat.
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, lines(c.err));
    tree made = tree_snapshot(dir.path());
    made.erase("a.qar");
    EXPECT_EQ(made, c.made);
    // The archive is taken out of the snapshot above, so its bytes are checked on their own.
    // Extracting the member "a.qar" over the file being read would show here.
    EXPECT_EQ(read_file(dir / "a.qar"), archive);
  }
}

TEST(Qar, ExtractFollowsTheUnpackersRules) {
  // One byte over the 255 that a name may have.
  const std::string long_name(256, 'n');
  const std::string archive = archive_of(
      {{"", "empty"}, {"/abs", "root"}, {"a", "alpha"}, {"..", "up"}, {"b", "beta"},
       {"d//e", "slash"}, {"d/../x", "climb"}, {long_name, "long"}});
  struct extract_case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    tree files;
  };
  // Each refusal gives its reason, as qarunpack's do.
  const std::string refused =
      "qar: '': cannot create: empty name\n"
      "qar: '/abs': cannot create: name starts with '/'\n"
      "qar: '..': cannot create: name is '.' or '..'\n";
  // Refusals are printed in index order, and "b" stands between ".." and "d//e". The expected text
  // is kept in two halves so that the last run below can put a message about "b" between them.
  const std::string refused_after =
      "qar: 'd//e': cannot create: name holds '//'\n"
      "qar: 'd/../x': cannot create: a component is '.' or '..'\n"
      "qar: '" + long_name + "': cannot create: name longer than 255 bytes\n";
  // One bad name does not stop the others, but the exit code is 1. -C makes the last folder of its
  // path and no parents, so "no/out" fails and leaves nothing behind. Naming "a" alone gives exit
  // code 0 and no messages, though the archive holds names that are refused.
  const extract_case cases[] = {
      {"all, a refused name reported and the rest extracted",
       {"extract", "-C", "out", "a.qar"},
       1,
       refused + refused_after,
       {{"out", "<dir>"}, {"out/a", "alpha"}, {"out/b", "beta"}}},
      {"-C on a file", {"extract", "-C", "a.qar", "a.qar"}, 1,
       "qar: a.qar: " + error_text(ENOTDIR) + "\n", {}},
      {"-C whose parent is missing", {"extract", "-C", "no/out", "a.qar"}, 1,
       "qar: no/out: cannot create the folder: " + error_text(ENOENT) + "\n", {}},
      {"the named ones, a missing name reported after",
       {"extract", "-C", "out", "a.qar", "b", "gone"},
       1,
       "qar: gone: not in the archive\n",
       {{"out", "<dir>"}, {"out/b", "beta"}}},
      {"into the current folder", {"extract", "a.qar", "a"}, 0, "", {{"a", "alpha"}}},
  };
  // extract prints nothing on standard output in any of these cases; the refusals go to the error
  // stream.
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
  // "out/a" and "outside" are now two names of one file. Writing into that file would change both,
  // so the extraction has to put a new file at "out/a" and leave the old bytes to the other name.
  std::filesystem::create_hard_link(dir / "outside", dir / "out/a");
  make_directory(dir / "out/b");
  // "out" stands there already, and this time that is no error: its contents are dealt with member
  // by member. The folder at "out/b" fails that member only, and its message comes in the place
  // "b" has in the index.
  const program_result result = run_program("qar", {"extract", "-C", "out", "a.qar"}, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, lines(refused + "qar: 'b': cannot create: " +
                              error_text(EISDIR) + "\n" + refused_after));
  EXPECT_EQ(read_file(dir / "out/a"), "alpha");
  EXPECT_EQ(read_file(dir / "outside"), "outside");
}

// Several archives as one namespace: the first archive that holds a name gives its member, and
// the later entries of that name are left out and named.
TEST(Qar, SeveralArchivesReadAsOne) {
  scoped_temp_dir dir;
  // Both indexes take 4 + 13 + 13 = 30 bytes. In a.qar "m" is at 30 and "x" at 36; in b.qar "b" is
  // at 30 and "m" at 36.
  write_file(dir / "a.qar", archive_of({{"m", "from a"}, {"x", "x"}}));
  write_file(dir / "b.qar", archive_of({{"b", "only b"}, {"m", "from b"}}));
  struct set_case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The archive given as an operand comes before those given with -a, wherever they stand on the
  // command line: "--archive=a.qar b.qar" takes "m" from b.qar. The offsets in the long listing
  // are those within each member's own archive, so "m" of b.qar and "x" of a.qar both show 36.
  // Entries left out are reported by list but not by cat, and do not change the exit code.
  const set_case cases[] = {
      {"list", {"list", "a.qar", "b.qar"}, 0, "m\nx\nb\n",
       "qar: b.qar: 1 member left out (names an earlier archive holds): 'm' (entry 1)\n"},
      {"list -l", {"list", "-l", "b.qar", "a.qar"}, 0,
       "6  30  b\n6  36  m\n1  36  x\n3 members, 13 bytes\n",
       "qar: a.qar: 1 member left out (names an earlier archive holds): 'm' (entry 0)\n"},
      {"cat", {"cat", "a.qar", "-a", "b.qar", "m", "b", "nope"}, 1, "from aonly b",
       "qar: nope: not in the archive\n"},
      {"cat, the other way round", {"cat", "--archive=a.qar", "b.qar", "m"}, 0, "from b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const program_result result = run_program("qar", c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.args[0] == "cat" ? c.out : lines(c.out));  // members' bytes as they are
    EXPECT_EQ(result.err, lines(c.err));
  }
  // Here -a comes before the operand, and still a.qar wins: "m" holds "from a". The message names
  // b.qar and the entry's number within it.
  const program_result extracted =
      run_program("qar", {"extract", "-C", "out", "-a", "b.qar", "a.qar"}, dir.path());
  EXPECT_EQ(extracted.exit_code, 0);
  EXPECT_EQ(extracted.err, lines("qar: b.qar: 1 member left out (name repeated, or in an earlier "
                                 "archive): 'm' (entry 1)\n"));
  EXPECT_EQ(tree_snapshot(dir / "out"), (tree{{"b", "only b"}, {"m", "from a"}, {"x", "x"}}));
}

TEST(Qar, VerifyPrintsEachFinding) {
  // A run without findings prints its summary on standard output; with findings, the count goes to
  // the error stream and the exit code is 1.
  run_qar_cases(archive_of({{"a", "1"}, {"b", "2"}}), {
      {"a sound archive", {"verify", "a.qar"}, 0, "a.qar: 2 members, no checksums, no findings\n", ""},
  });
  // Names only Windows refuses are notes, which fail no run, except on Windows or when the
  // archive is meant for both (--portable).
  const std::string windows_only = archive_of({{"Algorithm::Diff.3pm.gz", "1"}, {"b", "2"}});
  // The colons are what Windows does not take in a file's name. The line is the same for a note
  // and a finding; a note only has "note: " put before it.
  const std::string note =
      "entry 0 'Algorithm::Diff.3pm.gz': name that extraction refuses on Windows\n";
  // The same archive has to fail on Windows and pass elsewhere, so each platform runs the half
  // that holds for it.
  if (on_windows) {
    run_qar_cases(windows_only, {
        {"a name Windows refuses", {"verify", "a.qar"}, 1, note, "qar: a.qar: 1 finding\n"},
    });
  } else {
    run_qar_cases(windows_only, {
        {"a name only Windows refuses is a note", {"verify", "a.qar"}, 0,
         "note: " + note +
             "a.qar: 2 members, no checksums, no findings, 1 note\n",
         ""},
    });
  }
  // With --portable the result no longer depends on the platform: one finding, no "note: " before
  // it, and exit code 1.
  run_qar_cases(windows_only, {
      {"--portable counts it", {"verify", "--portable", "a.qar"}, 1, note,
       "qar: a.qar: 1 finding\n"},
  });
  // Out of order, repeated, a name Windows refuses, and a byte after the data.
  const std::string prefix = on_windows ? "" : "note: ";
  // The name "a:x" is counted apart on POSIX, so the last line reads "3 findings, 1 note" there
  // and "4 findings" on Windows.
  const std::string notes = on_windows ? "" : ", 1 note";
  // The index is 4 + 13 + 15 + 13 = 45 bytes and the data 3, so the added "!" lies at 48. "a:x"
  // comes after "b" and is out of order; the second "b" follows "a:x" correctly and is only a
  // repeat, found although the two are not next to each other.
  run_qar_cases(archive_of({{"b", "1"}, {"a:x", "2"}, {"b", "3"}}) + "!", {
      {"findings",
       {"verify", "a.qar"},
       1,
       "entry 1 'a:x': name out of order\n" + prefix +
           "entry 1 'a:x': name that extraction refuses on Windows\n"
           "entry 2 'b': name repeated (entry 0)\n"
           "1 bytes at 48: bytes after the last member\n",
       "qar: a.qar: " + std::string(on_windows ? "4 findings" : "3 findings") + notes + "\n"},
  });
}

TEST(Qar, MountSaysWhereItIsNotAvailable) {
  if (!on_windows) GTEST_SKIP() << "mounts are tested where FUSE is at hand, in qar_mount_tests";
  // The folder "mnt" is never made, so the refusal must come before any look at the mount point.
  run_qar_cases(example_archive(), {
      {"on Windows", {"mount", "a.qar", "mnt"}, 1, "",
       "qar: mount is not available on this platform\n"},
  });
}

TEST(Qar, RoundTripWithThePacker) {
  scoped_temp_dir dir;
  make_directory(dir / "d");
  // The set has a file of no bytes, a name with a space and 70000 random bytes, more than 64 KiB.
  const tree files = {{"A.txt", "hi"}, {"b.dat", random_bytes(70000, 8)}, {"empty", ""},
                      {"with space", "s"}};
  for (const auto& f : files) write_file(dir / ("d/" + f.first), f.second);
  // An assertion and not an expectation, as the steps after it all read the archive that this one
  // makes.
  ASSERT_EQ(run_program("qarpack", {"d", "d.qar"}, dir.path()).exit_code, 0);
  const program_result result = run_program("qar", {"extract", "-C", "out", "d.qar"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  // The snapshot must equal the map the files were written from, so a missing, added or changed
  // file fails the test.
  EXPECT_EQ(tree_snapshot(dir / "out"), files);
  const program_result one = run_program("qar", {"cat", "d.qar", "b.dat"}, dir.path());
  // Compared inside EXPECT_TRUE, so that a difference does not print 70000 random bytes.
  EXPECT_TRUE(one.out == files.at("b.dat"));
}

}  // namespace
