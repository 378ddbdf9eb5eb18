// A close that reports an error, as a network file system or a full quota can after accepting
// the data: a file that was written is then not complete, and the run must fail; a file that
// was only read loses nothing.
#include <gtest/gtest.h>

#include "tests/support/run_program_posix.h"

namespace {

// Runs the packer and the unpacker as separate programs while the close of one named file reports
// EIO, and checks how each run ends. Every row of the table gives a command, the file whose close
// fails and the results expected: exit code, printed lines and files left behind. The loop builds
// the same inputs in a fresh folder for each row, runs the program there, then compares the
// results.
struct close_case {
  const char* label;
  const char* program;
  std::vector<std::string> args;
  // Only the last part of the path: "b" stands for d/b when packing and out/b when unpacking.
  const char* failing;  // the file whose close reports EIO
  // Largest file size the run may write; RLIM_INFINITY leaves the close as the only failure.
  rlim_t limit;
  int exit_code;
  std::string out;
  std::string err;
  // Keys are paths relative to the work folder; a folder has "<dir>" in place of contents.
  std::map<std::string, std::string> files;  // the work folder afterwards, inputs left out
};

TEST(CloseFailure, WrittenFilesFailReadFilesDoNot) {
  // 49 bytes: a 4-byte count, three 13-byte index entries, then 6 bytes of data. Data starts at
  // 43, so a limit of 44 stores the index and a's single byte, and b fails at position 0.
  const std::string three = archive_of({{"a", "1"}, {"b", "22"}, {"c", "333"}});
  const std::string eio = error_text(EIO);
  const close_case cases[] = {
      {"the packer's archive",
       "qarpack",
       {"d", "a.qar"},
       "a.qar",
       RLIM_INFINITY,
       16,
       "Packing 'a'\nPacking 'b'\nPacking 'c'\n",
       "Error closing file 'a.qar': " + eio + "\n",
       {{"a.qar", three}}},
      {"the packer's archive by its default name",
       "qarpack",
       {"d"},
       "d.qar",
       RLIM_INFINITY,
       16,
       "Packing 'a'\nPacking 'b'\nPacking 'c'\n",
       "Error closing file 'd.qar': " + eio + "\n",
       {{"d.qar", three}}},
      {"a member file the packer read",
       "qarpack",
       {"d", "a.qar"},
       "b",
       RLIM_INFINITY,
       0,
       "Packing 'a'\nPacking 'b'\nPacking 'c'\n",
       "",
       {{"a.qar", three}}},
      {"a failed write already reported: no second message",
       "qarpack",
       {"d", "a.qar"},
       "a.qar",
       44,
       16,
       "Packing 'a'\nPacking 'b'\n",
       "Error writing from position 0 of file 'd/b': " + error_text(EFBIG) + "\n",
       {{"a.qar", three.substr(0, 44)}}},
      {"a member file the unpacker wrote stops the run there",
       "qarunpack",
       {"t.qar", "out"},
       "b",
       RLIM_INFINITY,
       13,
       "Extracting 'a'\nExtracting 'b'\n",
       "Error closing file 'b': " + eio + "\n",
       {{"out", "<dir>"}, {"out/a", "1"}, {"out/b", "22"}}},
      {"the archive the unpacker read",
       "qarunpack",
       {"t.qar", "out"},
       "t.qar",
       RLIM_INFINITY,
       0,
       "Extracting 'a'\nExtracting 'b'\nExtracting 'c'\n",
       "",
       {{"out", "<dir>"}, {"out/a", "1"}, {"out/b", "22"}, {"out/c", "333"}}},
      {"a cut member already reported: no second message",
       "qarunpack",
       {"cut.qar", "out"},
       "c",
       RLIM_INFINITY,
       12,
       "Extracting 'a'\nExtracting 'b'\nExtracting 'c'\n",
       "Error reading from position 0 of file 'c': unexpected end of file\n",
       {{"out", "<dir>"}, {"out/a", "1"}, {"out/b", "22"}, {"out/c", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_temp_dir dir;
    make_directory(dir / "d");
    write_file(dir / "d/a", "1");
    write_file(dir / "d/b", "22");
    write_file(dir / "d/c", "333");
    write_file(dir / "t.qar", three);
    // Dropping the last 3 bytes removes all of c's data but leaves its index entry, so c is
    // created empty and its read ends at position 0.
    write_file(dir / "cut.qar", three.substr(0, three.size() - 3));
    const program_result got =
        run_program_with_failing_close(c.program, c.args, dir.path(), c.failing, c.limit);
    EXPECT_EQ(got.exit_code, c.exit_code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_TRUE(matches_output(c.err, got.err)) << got.err;
    auto files = tree_snapshot(dir.path());
    // Both archives and the folder d exist in every case, whichever program runs, so they are
    // removed before comparing. Whatever remains was made by the run, and an unexpected extra file
    // fails the case.
    for (const char* input : {"d", "d/a", "d/b", "d/c", "t.qar", "cut.qar"}) files.erase(input);
    EXPECT_EQ(files, c.files);
  }
}

}  // namespace
