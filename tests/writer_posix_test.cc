// The library's writer where POSIX says more: the mode an archive takes, and no name for it
// before it is whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qar.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The archive takes the mode of the one it replaces, or a new file's (0666 less the umask), and
// has no name in the folder until it is whole, so that a process killed meanwhile leaves none.
TEST(Writer, AnArchiveTakesItsPlaceWithTheRightModeAndNoNameBefore) {
  scoped_temp_dir dir;
  struct mode_case {
    const char* label;
    int existing;  // the mode of the archive replaced, or -1 for none
    mode_t umask_bits;
    int expected;
  };
  const mode_case cases[] = {
      {"new, umask 022", -1, 022, 0644},
      {"new, umask 077", -1, 077, 0600},
      {"replacing a private archive", 0600, 022, 0600},
      {"replacing one others may write", 0664, 077, 0664},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir / "a.qar");
    if (c.existing >= 0) {
      write_file(dir / "a.qar", "old");
      ASSERT_EQ(chmod((dir / "a.qar").c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    const mode_t before = umask(c.umask_bits);
    qar_writer* writer = nullptr;
    ASSERT_EQ(qar_writer_create_path((dir / "a.qar").c_str(), &writer), QAR_OK);
    umask(before);
    ASSERT_EQ(qar_writer_add_bytes(writer, "m", 1, "bytes", 5, nullptr), QAR_OK);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, c.existing >= 0 ? std::vector<std::string>{"a.qar"} : std::vector<std::string>{});
    ASSERT_EQ(qar_writer_finish(writer, nullptr), QAR_OK);
    qar_writer_close(writer);
    struct stat status;
    ASSERT_EQ(stat((dir / "a.qar").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(c.expected));
    EXPECT_EQ(read_file(dir / "a.qar"), archive_of({{"m", "bytes"}}));
  }
}

// A split put in place fails between its parts (here a folder stands at a part's name): what
// readers open a split by, its first part, is gone, never left with parts of two splits; no
// temporary file stays.
TEST(Writer, ASplitPutInPlaceHalfLeavesNoFirstPart) {
  scoped_temp_dir dir;
  auto split = [&](const std::string& fill) {
    qar_writer* writer = nullptr;
    EXPECT_EQ(qar_writer_create_parts((dir / "s.qar").c_str(), 4096, &writer), QAR_OK);
    for (int k = 0; k < 6; ++k) {
      const std::string name = "m" + std::to_string(k);
      const std::string bytes(1500, fill[0]);
      EXPECT_EQ(qar_writer_add_bytes(writer, name.data(), name.size(), bytes.data(), bytes.size(),
                                     nullptr),
                QAR_OK);
    }
    const qar_result result = qar_writer_finish(writer, nullptr);
    qar_writer_close(writer);
    return result;
  };
  ASSERT_EQ(split("o"), QAR_OK);
  ASSERT_TRUE(fs::exists(dir / "s.part0003.qar"));
  fs::remove(dir / "s.part0002.qar");
  fs::create_directories(dir / "s.part0002.qar/in-the-way");
  EXPECT_EQ(split("n"), QAR_ERROR_SYSTEM);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.part0002.qar", "s.part0003.qar"}));
}

}  // namespace
