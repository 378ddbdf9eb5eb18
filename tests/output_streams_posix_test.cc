// Both programs with standard output that cannot be written, and with the standard streams
// closed: output that is lost is a failure, and nothing printed may land in a file they write.
#include <gtest/gtest.h>

#include "tests/support/qarpack_cases.h"
#include "tests/support/run_program_posix.h"

namespace {

struct stream_case {
  const char* label;
  const char* program;
  std::vector<std::string> args;
  int exit_code;
  std::string err;
};

TEST(OutputStreams, StandardOutputThatCannotBeWrittenIsAFailure) {
  const std::string full = "Error writing to standard output: " + error_text(ENOSPC) + "\n";
  const stream_case cases[] = {
      {"packing", "qarpack", {"data", "a.qar"}, 17, full},
      {"listing", "qarunpack", {"-l", "example.qar"}, 15, full},
      {"extracting", "qarunpack", {"example.qar", "out"}, 15, full},
      {"--help", "qarpack", {"--help"}, 17, full},
      {"--version", "qarunpack", {"--version"}, 15, full},
      // A run that failed keeps its own code and message.
      {"a failed run",
       "qarunpack",
       {"missing.qar"},
       1,
       "Can't open qar file 'missing.qar': " + error_text(ENOENT) + "\n"},
      // A run that prints nothing has nothing to lose.
      {"an empty directory", "qarpack", {"empty", "e.qar"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_temp_dir dir;
    make_example(dir);
    make_directory(dir / "empty");
    write_file(dir / "example.qar", example_archive());
    const program_result got = run_program_with_streams(
        c.program, c.args, dir.path(), stream_mode::full_device, stream_mode::captured);
    EXPECT_EQ(got.exit_code, c.exit_code);
    EXPECT_EQ(got.err, c.err);
  }
}

// Closed at start, standard output and error stay unwritable: what the programs print is lost,
// which is the output-error exit, and none of it lands in a file they write.
TEST(OutputStreams, ClosedStandardStreamsLeaveTheBytesOfAnOrdinaryRun) {
  // Enough members that the progress lines fill the output buffer more than once: were the
  // archive or a member file to take descriptor 1 or 2, those lines would land inside it.
  const auto many_files = [](const scoped_temp_dir& d) {
    make_directory(d / "many");
    for (int k = 0; k < 400; ++k) write_file(d / ("many/f" + std::to_string(k)), "data");
  };
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "streams closed" : "ordinary run");
    scoped_temp_dir dir;
    many_files(dir);
    const stream_mode mode = closed ? stream_mode::closed : stream_mode::captured;
    const program_result packed =
        run_program_with_streams("qarpack", {"many", "m.qar"}, dir.path(), mode, mode);
    EXPECT_EQ(packed.exit_code, closed ? 17 : 0);
    const program_result unpacked =
        run_program_with_streams("qarunpack", {"m.qar", "out"}, dir.path(), mode, mode);
    EXPECT_EQ(unpacked.exit_code, closed ? 15 : 0);
    auto files = tree_snapshot(dir.path());
    std::vector<std::pair<std::string, std::string>> members;
    for (int k = 0; k < 400; ++k) members.emplace_back("f" + std::to_string(k), "data");
    std::sort(members.begin(), members.end());
    EXPECT_EQ(files["m.qar"], archive_of(members));
    for (const auto& member : members) EXPECT_EQ(files["out/" + member.first], "data");
    EXPECT_EQ(files.size(), 1 + 400 + 1 + 1 + 400u) << "many/, its files, m.qar, out/, its files";
  }
}

// qar with standard output closed: the members it writes there are lost, so the run fails.
TEST(OutputStreams, QarReportsAClosedStandardOutput) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"m", "member"}}));
  const std::string closed = "qar: error writing to standard output: " + error_text(EBADF) + "\n";
  const stream_case cases[] = {
      {"cat", "qar", {"cat", "a.qar", "m"}, 1, closed},
      {"list", "qar", {"list", "a.qar"}, 1, closed},
      {"help", "qar", {"--help"}, 1, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const program_result got = run_program_with_streams(c.program, c.args, dir.path(),
                                                        stream_mode::closed, stream_mode::captured);
    EXPECT_EQ(got.exit_code, c.exit_code);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
