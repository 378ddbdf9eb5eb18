// Where the programs' own lines go: with both streams in one file, every line stands where it
// was printed; and no archive or member is ever written into the file that the lines go to.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace {

std::string numbered(const char* stem, int k) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%05d", stem, k);
  return name;
}

// Members with names m00000, m00001, ..., of no bytes.
std::vector<std::pair<std::string, std::string>> empty_members(int count) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; k < count; ++k) members.push_back({numbered("m", k), ""});
  return members;
}

TEST(BothStreamsInOneFile, TheMessageFollowsEveryLinePrintedBeforeIt) {
  scoped_temp_dir dir;

  // A listing cut one byte into entry 4000's name length.
  const std::string whole = archive_of(empty_members(5000));
  size_t cut = 4;
  for (int k = 0; k < 4000; ++k) cut += 12 + numbered("m", k).size();
  write_file(dir / "cut.qar", whole.substr(0, cut + 1));
  std::string listed;
  for (int k = 0; k < 4000; ++k) listed += "File " + std::to_string(k + 1) + ": 'm" + numbered("", k) + "'\n";
  program_result result =
      run_program_into_file("qarunpack", {"-l", "cut.qar"}, dir.path(), dir / "log", true);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_TRUE(read_file(dir / "log") ==
              lines(listed + "Error reading file #4000 name length: unexpected end of file\n"));

  // An extraction that stops at a refused name after 3,000 members.
  auto members = empty_members(3000);
  members.push_back({"../escape", "x"});
  write_file(dir / "refused.qar", archive_of(members));
  std::string extracted;
  for (const auto& member : members) extracted += "Extracting '" + member.first + "'\n";
  result = run_program_into_file("qarunpack", {"refused.qar", "out"}, dir.path(), dir / "log",
                                 true);
  EXPECT_EQ(result.exit_code, 11);
  EXPECT_TRUE(read_file(dir / "log") ==
              lines(extracted + "Can't open file #3000 ('../escape') for writing: " +
                    error_text(EINVAL) + "\n"));

  // A pack that stops at a member whose path is too long, after 2,500 members. The operand
  // names folder d, made long by steps that stay in it.
  make_directory(dir / "d");
  std::string packed;
  for (int k = 0; k < 2500; ++k) {
    write_file(dir / ("d/" + numbered("m", k)), "");
    packed += "Packing '" + numbered("m", k) + "'\n";
  }
  const std::string long_name(70, 'z');
  write_file(dir / ("d/" + long_name), "");
  std::string operand = "d";
  for (int k = 0; k < 95; ++k) operand += "/.";
  result = run_program_into_file("qarpack", {operand, "d.qar"}, dir.path(), dir / "log", true);
  EXPECT_EQ(result.exit_code, 13);
  EXPECT_TRUE(read_file(dir / "log") ==
              lines(packed + "Error making path " + operand + "/" + long_name + ": " +
                    error_text(ENAMETOOLONG) + "\n"));
}

TEST(OutputIntoFiles, NoArchiveOrMemberIsWrittenIntoTheProgramsOwnOutput) {
  const std::string invalid = error_text(EINVAL);
  scoped_temp_dir dir;
  make_directory(dir / "d");
  write_file(dir / "d/a", "alpha");

  // qarpack d > d.qar, with the archive named and by default: refused before anything is
  // written, so the file holds nothing the packer wrote.
  for (const auto& args : {std::vector<std::string>{"d", "d.qar"}, std::vector<std::string>{"d"}}) {
    SCOPED_TRACE(args.size());
    const program_result result =
        run_program_into_file("qarpack", args, dir.path(), dir / "d.qar", false);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.err, lines("Error opening file 'd.qar' for writing: " + invalid + "\n"));
    EXPECT_EQ(read_file(dir / "d.qar"), "");
  }
  // With standard error there too, the message is all the file holds.
  program_result result =
      run_program_into_file("qarpack", {"d", "d.qar"}, dir.path(), dir / "d.qar", true);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(read_file(dir / "d.qar"),
            lines("Error opening file 'd.qar' for writing: " + invalid + "\n"));

  // In a folder, qarunpack ../good.qar > a: member a is refused as the archive itself is; its
  // file keeps the program's line, and nothing after it is extracted.
  write_file(dir / "good.qar", archive_of({{"a", "member a"}, {"b", "member b"}}));
  make_directory(dir / "x");
  result = run_program_into_file("qarunpack", {"../good.qar"}, dir / "x", dir / "x/a", false);
  EXPECT_EQ(result.exit_code, 11);
  EXPECT_EQ(result.err, lines("Can't open file #0 ('a') for writing: " + invalid + "\n"));
  EXPECT_EQ(read_file(dir / "x/a"), lines("Extracting 'a'\n"));
  EXPECT_FALSE(path_exists(dir / "x/b"));

  // Standard error onto a member: the same.
  result = run_program_into_file("qarunpack", {"../good.qar"}, dir / "x", dir / "x/b", true);
  EXPECT_EQ(result.exit_code, 11);
  EXPECT_EQ(read_file(dir / "x/a"), "member a");
  EXPECT_EQ(read_file(dir / "x/b"),
            lines("Extracting 'a'\nExtracting 'b'\nCan't open file #1 ('b') for writing: " +
                  invalid + "\n"));
}

}  // namespace
