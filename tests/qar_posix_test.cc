// What only POSIX has: a FIFO where an archive is expected is refused at once, by the library
// and by every qar command, never waited on for a writer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/qar.h"
#include "tests/support/test_support.h"

namespace {

TEST(QarPosix, AFifoIsRefusedWithoutWaiting) {
  scoped_temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "f").c_str(), 0644), 0);
  make_directory(dir / "mnt");
  qar_archive* archive = nullptr;
  qar_open_problem problem{7};
  EXPECT_EQ(qar_open_path((dir / "f").c_str(), &archive, &problem), QAR_ERROR_NOT_A_FILE);
  EXPECT_EQ(archive, nullptr);
  EXPECT_EQ(problem.entry, -1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "f"}, std::vector<std::string>{"cat", "f", "m"},
        std::vector<std::string>{"extract", "f"}, std::vector<std::string>{"verify", "f"},
        std::vector<std::string>{"mount", "f", "mnt"}}) {
    SCOPED_TRACE(args[0]);
    const program_result result = run_program("qar", args, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "qar: f: not a regular file\n");
  }
}

}  // namespace

namespace {

// A split's later parts are found by opening them (on threads, a wave ahead): the first part
// that is missing ends the split, as a look at its path would find, and one that stands there
// but cannot be read fails the run by its name. A part beyond the missing one makes the split
// damaged: what is there is read, the missing part is named, and the run fails.
TEST(QarPosix, ASplitEndsAtItsFirstMissingPart) {
  scoped_temp_dir dir;
  for (int part = 1; part <= 3; ++part) {
    const std::string name = "m" + std::to_string(part);
    write_file(dir / ("s.part000" + std::to_string(part) + ".qar"), archive_of({{name, "x"}}));
  }
  // A dangling link ends the split; the part after it is named, never read.
  ASSERT_EQ(symlink("nowhere", (dir / "s.part0004.qar").c_str()), 0);
  const program_result ended = run_program("qar", {"list", "s.part0001.qar"}, dir.path());
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.out, "m1\nm2\nm3\n");
  EXPECT_EQ(ended.err, "");
  write_file(dir / "s.part0005.qar", archive_of({{"m5", "x"}}));
  const program_result listed = run_program("qar", {"list", "s.part0001.qar"}, dir.path());
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "m1\nm2\nm3\n");
  EXPECT_EQ(listed.err, "qar: s.part0004.qar: missing, though its split goes on with s.part0005.qar\n");
  // A folder where a part stands is a part that fails.
  ASSERT_EQ(std::remove((dir / "s.part0004.qar").c_str()), 0);
  make_directory(dir / "s.part0004.qar");
  const program_result failed = run_program("qar", {"list", "s.part0001.qar"}, dir.path());
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "qar: s.part0004.qar: not a regular file\n");
  // A missing first part is named, whatever follows it.
  ASSERT_EQ(std::remove((dir / "s.part0001.qar").c_str()), 0);
  const program_result missing = run_program("qar", {"list", "s.part0001.qar"}, dir.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "qar: s.part0001.qar: No such file or directory\n");
}

}  // namespace
