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
