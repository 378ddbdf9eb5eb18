// qarunpack as a whole program: exact standard output, standard error, exit code and the bytes
// it leaves on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>

#include "tests/support/qarunpack_cases.h"

namespace {

// Runs qarunpack on small archives built byte by byte and compares its output, exit code and
// remaining files with exact expectations. Each test hands a table of cases to run_unpack_cases; a
// case holds the archive, the arguments, the expected results and sometimes a function that
// prepares the folder first. The tests go from the command line through the index walk and the
// copying of data to names that must be refused or escaped. Exit codes tell the stages apart, so a
// case fixes where a run stops as well as that it fails.
std::string can_t_open(const std::string& path, int error_number) {
  return "Can't open qar file '" + path + "': " + error_text(error_number) + "\n";
}

// Position decides what an argument means: -l is an option only in first place, --help and
// --version only when they stand alone, and operands after the destination are ignored. The
// archive is opened before the destination is made, so a missing archive leaves no folder behind.
TEST(Qarunpack, CommandLine) {
  const std::string example = example_archive();
  // The expected trees leave out a.qar itself, which is why a plain listing expects an empty tree
  // although the archive lies in the same folder.
  const tree extracted = {{"A.txt", "hi"}, {"b.dat", "\x01\x02\x03"}};
  // Listings count members from 1, whereas error messages count from 0: the member listed as File
  // 1 is file #0 when it fails.
  const std::string listing = "File 1: 'A.txt'\nFile 2: 'b.dat'\n";
  // The progress line comes out before the member is opened, so a case that fails on a member
  // still expects that member's line on standard output.
  const std::string extracting = "Extracting 'A.txt'\nExtracting 'b.dat'\n";
  // The fields are positional: label, archive bytes, arguments, exit code, standard output,
  // standard error, resulting tree, then the optional preparation. Where the platforms report a
  // different error for the same mistake, on_windows picks the expectation.
  run_unpack_cases({
      {"no operand", example, {}, 1, unpack_usage, "", {}},
      {"-l alone", example, {"-l"}, 1, unpack_usage, "", {}},
      {"list", example, {"-l", "a.qar"}, 0, listing, "", {}},
      {"list with a destination creates and enters it",
       example,
       {"-l", "a.qar", "out"},
       0,
       listing,
       "",
       {{"out", "<dir>"}}},
      {"extract here", example, {"a.qar"}, 0, extracting, "", extracted},
      {"extract into a new folder",
       example,
       {"a.qar", "out"},
       0,
       extracting,
       "",
       {{"out", "<dir>"}, {"out/A.txt", "hi"}, {"out/b.dat", "\x01\x02\x03"}}},
      {"extract into an existing folder, operands beyond ignored",
       example,
       {"a.qar", "out", "extra"},
       0,
       extracting,
       "",
       {{"out", "<dir>"}, {"out/A.txt", "hi"}, {"out/b.dat", "\x01\x02\x03"}},
       [](const scoped_temp_dir& d) { make_directory(d / "out"); }},
      {"-l after the archive is a destination",
       example,
       {"a.qar", "-l"},
       0,
       extracting,
       "",
       {{"-l", "<dir>"}, {"-l/A.txt", "hi"}, {"-l/b.dat", "\x01\x02\x03"}}},
      {"--help alone shows the usage text", example, {"--help"}, 0, unpack_usage, "", {}},
      {"--version alone",
       example,
       {"--version"},
       0,
       std::string("qarunpack ") + QAR_VERSION + "\n",
       "",
       {}},
      {"--version with another operand is an archive path",
       example,
       {"--version", "out"},
       1,
       "",
       can_t_open("--version", ENOENT),
       {}},
      {"-lx is an archive path", example, {"-lx"}, 1, "", can_t_open("-lx", ENOENT), {}},
      {"-h is an archive path", example, {"-h"}, 1, "", can_t_open("-h", ENOENT), {}},
      {"--help is an archive path",
       example,
       {"--help", "out"},
       1,
       "",
       can_t_open("--help", ENOENT),
       {}},
      {"an archive path through a file",
       example,
       {"a.qar/x"},
       1,
       "",
       can_t_open("a.qar/x", on_windows ? ENOENT : ENOTDIR),
       {}},
      {"a missing archive creates no destination",
       example,
       {"missing.qar", "out"},
       1,
       "",
       can_t_open("missing.qar", ENOENT),
       {}},
      {"a destination that cannot be entered",
       example,
       {"a.qar", "plain/sub"},
       2,
       "",
       // Windows finds no path through a file rather than a file that is not a folder.
       "Can't chdir 'plain/sub': " + error_text(on_windows ? ENOENT : ENOTDIR) + "\n",
       {{"plain", "x"}},
       [](const scoped_temp_dir& d) { write_file(d / "plain", "x"); }},
      // Windows refuses to open a folder for reading; POSIX opens it and refuses the read.
      {"a directory as archive",
       example,
       {"-l", "d"},
       on_windows ? 1 : 3,
       "",
       on_windows ? can_t_open("d", EACCES)
                  : "Error reading number of files: " + error_text(EISDIR) + "\n",
       {{"d", "<dir>"}},
       [](const scoped_temp_dir& d) { make_directory(d / "d"); }},
  });
}

// The index is read in order: the count, then for each entry the name length, the name, the offset
// and the length. The exit code shows which field stopped the walk: 3 for the count, 6 for the
// name or its length, 7 for the offset. A count of zero or less ends the run with success before
// any entry is read.
TEST(Qarunpack, IndexWalk) {
  // The explicit length of 5 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "ab" and the case would test nothing.
  const std::string nul_name("ab\0cd", 5);
  // Two cases mark the edge of the length check: INT32_MAX with three bytes left fails with 6,
  // while 3 with three bytes left passes and the run fails only at the offset, with 7. The cut at
  // 38 keeps exactly the index of the example: 4 bytes of count and two entries of 4 + 5 + 4 + 4 =
  // 17. A.txt is therefore created empty before its first read fails, and b.dat is never reached.
  run_unpack_cases({
      {"an empty file",
       "",
       {"-l", "a.qar"},
       3,
       "",
       "Error reading number of files: unexpected end of file\n",
       {}},
      {"count 0 lists nothing", le32(0), {"-l", "a.qar"}, 0, "", "", {}},
      {"count 0 extracts nothing but the destination",
       le32(0),
       {"a.qar", "out"},
       0,
       "",
       "",
       {{"out", "<dir>"}}},
      {"a negative count reads no entry", le32(-3) + "junk", {"a.qar"}, 0, "", "", {}},
      {"entries beyond the count are never read",
       le32(1) + index_entry("x", 30, 1) + le32(-1) + "x",
       {"-l", "a.qar"},
       0,
       "File 1: 'x'\n",
       "",
       {}},
      {"a negative name length is refused before any allocation",
       le32(1) + le32(-1),
       {"-l", "a.qar"},
       6,
       "",
       "Error reading file #0 name: " + error_text(EINVAL) + "\n",
       {}},
      {"a name length beyond the archive is refused",
       le32(1) + le32(INT32_MAX) + "abc",
       {"-l", "a.qar"},
       6,
       "",
       "Error reading file #0 name: unexpected end of file\n",
       {}},
      {"a name length of exactly the bytes left is read",
       le32(1) + le32(3) + "abc",
       {"-l", "a.qar"},
       7,
       "",
       "Error reading file #0 offset: unexpected end of file\n",
       {}},
      {"a name holding a NUL is listed whole",
       le32(1) + index_entry(nul_name, 21, 0),
       {"-l", "a.qar"},
       0,
       "File 1: 'ab\\000cd'\n",
       "",
       {}},
      {"an empty name is listed",
       le32(1) + index_entry("", 16, 0),
       {"-l", "a.qar"},
       0,
       "File 1: ''\n",
       "",
       {}},
      {"an empty name cannot be created",
       le32(1) + index_entry("", 16, 0),
       {"a.qar"},
       11,
       "Extracting ''\n",
       "Can't open file #0 ('') for writing: " + error_text(ENOENT) + "\n",
       {}},
      {"an index without data ends at the first member with bytes",
       example_archive().substr(0, 38),
       {"a.qar"},
       12,
       "Extracting 'A.txt'\n",
       "Error reading from position 0 of file 'A.txt': unexpected end of file\n",
       {{"A.txt", ""}}},
  });
}

TEST(Qarunpack, Extraction) {
  // Two blocks of 4096 bytes, of which the archive will hold only the first 5000 bytes. The first
  // block is written; the second has just 904 bytes, so it fails at position 4096 and none of it
  // reaches the file.
  const std::string big = random_bytes(8192, 3);
  // An entry "x" whose data is the archive's own count, then an ordinary member after it.
  const std::string into_index = le32(2) + index_entry("x", 0, 4) + index_entry("y", 30, 2) + "yy";
  // Offsets count from the start of the archive, so they must match the index size: one entry
  // named "big" takes 4 + 4 + 3 + 8 = 19 bytes, and the entries x and y end at 4 + 13 + 13 = 30.
  // After copying x from offset 0 the program must return to the index, or y would be read from
  // the wrong place.
  run_unpack_cases({
      {"data running past the end keeps whole blocks",
       le32(1) + index_entry("big", 19, 8192) + big.substr(0, 5000),
       {"a.qar"},
       12,
       "Extracting 'big'\n",
       "Error reading from position 4096 of file 'big': unexpected end of file\n",
       {{"big", big.substr(0, 4096)}}},
      {"two entries of one name: the later wins",
       archive_of({{"same", "first"}, {"same", "second"}}),
       {"a.qar"},
       0,
       "Extracting 'same'\nExtracting 'same'\n",
       "",
       {{"same", "second"}}},
      {"an offset into the index, and the walk goes on",
       into_index,
       {"a.qar"},
       0,
       "Extracting 'x'\nExtracting 'y'\n",
       "",
       {{"x", le32(2)}, {"y", "yy"}}},
      {"zero-length members become empty files",
       archive_of({{"e", ""}, {"f", ""}, {"g", "1"}}),
       {"a.qar"},
       0,
       "Extracting 'e'\nExtracting 'f'\nExtracting 'g'\n",
       "",
       {{"e", ""}, {"f", ""}, {"g", "1"}}},
      {"a negative length gives an empty file",
       le32(1) + index_entry("n", 0, -7),
       {"a.qar"},
       0,
       "Extracting 'n'\n",
       "",
       {{"n", ""}}},
      {"an offset past the end is a valid seek",
       le32(1) + index_entry("p", 1000000, 0),
       {"a.qar"},
       0,
       "Extracting 'p'\n",
       "",
       {{"p", ""}}},
      {"existing files are overwritten",
       example_archive(),
       {"a.qar"},
       0,
       "Extracting 'A.txt'\nExtracting 'b.dat'\n",
       "",
       {{"A.txt", "hi"}, {"b.dat", "\x01\x02\x03"}},
       [](const scoped_temp_dir& d) { write_file(d / "A.txt", "a much longer old content"); }},
      {"a hard link to a file outside is replaced; the file outside keeps its bytes",
       example_archive(),
       {"a.qar", "out"},
       0,
       "Extracting 'A.txt'\nExtracting 'b.dat'\n",
       "",
       {{"out", "<dir>"},
        {"out/A.txt", "hi"},
        {"out/b.dat", "\x01\x02\x03"},
        {"outside.txt", "keep this"}},
       [](const scoped_temp_dir& d) {
         make_directory(d / "out");
         write_file(d / "outside.txt", "keep this");
         // Both names now share one file, so truncating out/A.txt in place would also empty
         // outside.txt. The expected tree holds only if the member gets a new file of its own.
         std::filesystem::create_hard_link(d / "outside.txt", d / "out/A.txt");
       }},
      {"a directory at a member's path is refused",
       example_archive(),
       {"a.qar"},
       11,
       "Extracting 'A.txt'\n",
       "Can't open file #0 ('A.txt') for writing: " + error_text(EISDIR) + "\n",
       {{"A.txt", "<dir>"}},
       [](const scoped_temp_dir& d) { make_directory(d / "A.txt"); }},
  });
}

// Nothing may be written outside the destination or over the archive. The destination is already
// made when the first name is judged, so the refused cases that name one still expect the folder
// "out".
TEST(Qarunpack, HostileArchives) {
  const std::string invalid = error_text(EINVAL);
  const auto refused = [&](const std::string& name) {
    return "Can't open file #0 ('" + name + "') for writing: " + invalid + "\n";
  };
  // The data starts right after the single entry, at 4 + 4 + name + 4 + 4 bytes: 17 for ".", 25
  // for "../escape". Offset and length are thus valid, and only the name can be the reason for a
  // refusal.
  const auto one_member = [](const std::string& name) {
    return le32(1) + index_entry(name, 16 + static_cast<int32_t>(name.size()), 3) + "bad";
  };
  // In the first two cases the seek fails with 10 before the member is opened, so no file "m" is
  // left. The value -1 is also what a failed seek returns, hence a case of its own.
  run_unpack_cases({
      {"offset -1 is not a successful seek",
       le32(1) + index_entry("m", -1, 0),
       {"a.qar"},
       10,
       "Extracting 'm'\n",
       "Can't seek to start of file file #0 ('m'): " + invalid + "\n",
       {}},
      {"the most negative offset",
       le32(1) + index_entry("m", INT32_MIN, 0),
       {"a.qar"},
       10,
       "Extracting 'm'\n",
       "Can't seek to start of file file #0 ('m'): " + invalid + "\n",
       {}},
      {"the name '.'",
       one_member("."),
       {"a.qar", "out"},
       11,
       "Extracting '.'\n",
       refused("."),
       {{"out", "<dir>"}}},
      {"the name '..'",
       one_member(".."),
       {"a.qar", "out"},
       11,
       "Extracting '..'\n",
       refused(".."),
       {{"out", "<dir>"}}},
      {"a parent step",
       one_member("../escape"),
       {"a.qar", "out"},
       11,
       "Extracting '../escape'\n",
       refused("../escape"),
       {{"out", "<dir>"}}},
      {"a subfolder",
       one_member("sub/x"),
       {"a.qar", "out"},
       11,
       "Extracting 'sub/x'\n",
       refused("sub/x"),
       {{"out", "<dir>"}, {"out/sub", "<dir>"}},
       [](const scoped_temp_dir& d) {
         make_directory(d / "out");
         // The subfolder exists beforehand, so the refusal comes from the separator in the name
         // and not from a missing folder.
         make_directory(d / "out/sub");
       }},
      {"an absolute path",
       one_member("/tmp/qar-test-absolute"),
       {"a.qar", "out"},
       11,
       "Extracting '/tmp/qar-test-absolute'\n",
       refused("/tmp/qar-test-absolute"),
       {{"out", "<dir>"}}},
      {"a member of the archive's own name",
       one_member("a.qar"),
       {"a.qar"},
       11,
       "Extracting 'a.qar'\n",
       refused("a.qar"),
       {}},
      {"a member that is a hard link to the archive",
       one_member("h"),
       {"a.qar", "out"},
       11,
       "Extracting 'h'\n",
       refused("h"),
       {{"out", "<dir>"}, {"out/h", one_member("h")}},
       [](const scoped_temp_dir& d) {
         make_directory(d / "out");
         // Writing through this link would destroy the archive while it is being read. Unlike the
         // link to an outside file in Extraction, it is refused and not replaced, and out/h must
         // still hold every byte of the archive.
         std::filesystem::create_hard_link(d / "a.qar", d / "out/h");
       }},
  });
  // Names that are plain files on POSIX but would reach elsewhere, or a device, on Windows.
  for (const std::string name :
       {"..\\escape", "C:x", "file:stream", "a.", "CON", "nul.txt", "LPT1", "a|b"}) {
    // The cases share one label, so only this trace tells which name failed.
    SCOPED_TRACE(name);
    // On POSIX each name must come out as an ordinary file directly in "out", holding "bad". The
    // backslash in "..\escape" is printed as it is, not doubled.
    run_unpack_cases(
        {{"a name under Windows rules",
          one_member(name),
          {"a.qar", "out"},
          on_windows ? 11 : 0,
          "Extracting '" + name + "'\n",
          on_windows ? refused(name) : "",
          on_windows ? tree{{"out", "<dir>"}} : tree{{"out", "<dir>"}, {"out/" + name, "bad"}}}});
  }
}

TEST(Qarunpack, NamesPastTheHeldLimitAreReadWhereTheyLie) {
  // Longer than the 64 KiB held in memory, with sequences that the 4096-byte pieces in which
  // the name is read back cut in two: C2 9B across the first boundary, the euro sign across
  // the second.
  const std::string name = std::string(4095, 'a') + "\xc2\x9b" + std::string(4094, 'b') +
                           "\xe2\x82\xac" + std::string(70000, 'c') + "\x9b";
  // C2 is byte 4095, the last of the first piece, and 9B opens the next; E2 is byte 8191, with its
  // other two bytes in the third piece. Judged piece by piece, C2 would be printed raw and the 82
  // of the euro sign escaped, so the decoder has to carry its state across. The final 9B belongs
  // to no sequence and is escaped alone.
  const std::string shown = std::string(4095, 'a') + "\\302\\233" + std::string(4094, 'b') +
                            "\xe2\x82\xac" + std::string(70000, 'c') + "\\233";
  // The second member shows that the walk finds the fields behind the long name again. When
  // extracting, the run stops at the first member, so "after" is not mentioned.
  const std::string archive = archive_of({{name, "data"}, {"after", "x"}});
  run_unpack_cases({
      {"listed whole, and the entries after it",
       archive,
       {"-l", "a.qar"},
       0,
       "File 1: '" + shown + "'\nFile 2: 'after'\n",
       "",
       {}},
      {"refused at extraction, as no file system takes it",
       archive,
       {"a.qar"},
       11,
       "Extracting '" + shown + "'\n",
       "Can't open file #0 ('" + shown + "') for writing: " + error_text(ENAMETOOLONG) + "\n",
       {}},
  });
}

// Tab, newline and carriage return get their short escapes, other escaped bytes three octal
// digits, so a digit that follows, as in "\2332J", cannot be taken for part of the escape. In a
// broken sequence only bytes from 80 to 9F are escaped: "surrogate" keeps ED and A0 and loses just
// the 80.
TEST(Qarunpack, NamesArePrintedSafely) {
  // Control bytes appear as C escapes, so that no name can add a line or drive the terminal;
  // other bytes, UTF-8 among them, are printed as they are.
  // The C1 controls too: in UTF-8 (C2 80 to C2 9F) both bytes are escaped, and so is a byte
  // 80-9F that belongs to no valid sequence; continuation bytes of valid UTF-8 stay.
  const std::string names = archive_of({{"tab\there", ""},
                                        {"new\nFile 9: 'fake'", ""},
                                        {"esc\033[2J\x7f", ""},
                                        {"caf\xc3\xa9", ""},
                                        {"csi\xc2\x9b" "2J", ""},
                                        {"lone\x9b", ""},
                                        {"euro\xe2\x82\xac", ""},
                                        {"cut\xe2\x82x", ""},
                                        {"surrogate\xed\xa0\x80", ""},
                                        {"last\xc2", ""},
                                        {std::string("nul\0after", 9), ""}});
  // The slash is enough to have the name refused, so one run shows the control bytes escaped both
  // in the progress line and in the error message.
  const std::string refused = archive_of({{"x/\r\001", "data"}});
  // Four bytes: "a", NUL, C2, 9B. Cut at the NUL, the name would be a valid "a" and a file would
  // appear; the empty expected tree rules that out.
  const std::string nul_and_c1 = archive_of({{std::string("a\0\xc2\x9b", 4), "data"}});
  run_unpack_cases({
      {"a listing",
       names,
       {"-l", "a.qar"},
       0,
       "File 1: 'tab\\there'\nFile 2: 'new\\nFile 9: 'fake''\nFile 3: 'esc\\033[2J\\177'\n"
       "File 4: 'caf\xc3\xa9'\nFile 5: 'csi\\302\\2332J'\nFile 6: 'lone\\233'\n"
       "File 7: 'euro\xe2\x82\xac'\nFile 8: 'cut\xe2\\202x'\n"
       "File 9: 'surrogate\xed\xa0\\200'\nFile 10: 'last\xc2'\nFile 11: 'nul\\000after'\n",
       "",
       {}},
      {"a name holding a NUL is refused, not cut, and printed whole",
       nul_and_c1,
       {"a.qar"},
       11,
       "Extracting 'a\\000\\302\\233'\n",
       "Can't open file #0 ('a\\000\\302\\233') for writing: " + error_text(EINVAL) + "\n",
       {}},
      {"progress and an error message",
       refused,
       {"a.qar"},
       11,
       "Extracting 'x/\\r\\001'\n",
       "Can't open file #0 ('x/\\r\\001') for writing: " + error_text(EINVAL) + "\n",
       {}},
  });
}

}  // namespace
