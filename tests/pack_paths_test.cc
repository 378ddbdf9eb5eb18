/*
 * Checks how the packer turns its operands into paths: a member's path from a directory and a
 * name, the archive's name from the directory or from a name given, and whether a directory
 * operand is empty. Where a path is built, the test passes a fixed buffer and a run whose error
 * stream is captured, then compares the result, the buffer and the exact text printed. The rules
 * for names are an argument, so those of POSIX and of Windows are both tried on either platform;
 * calls that leave the argument out take the platform's own.
 */
#include "pack/pack_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

// The text printed on a stream during `action`.
template <typename Action>
std::string printed(Action action) {
  // Only the run's error stream is captured; its output stream is the real stdout, so a line
  // printed there would not be in the text returned. The run is finished before the text is taken.
  FILE* stream = open_capture_stream();
  run_output run;
  run_output_start(&run, stdout, stream);
  action(&run);
  finish_printing(&run);
  return take_stream_text(stream);
}

// 200 bytes of directory, the separator and 58 of name make 259, and the NUL makes 260.
TEST(PackPaths, MemberPathFitsIn260BytesWithItsNul) {
  const std::string directory(200, 'd');
  char buffer[path_buffer_size];
  const std::string fits(58, 'n');
  std::string err = printed([&](run_output* e) {
    EXPECT_TRUE(compose_member_path(buffer, directory.c_str(), fits.c_str(), e));
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(std::string(buffer), directory + path_separator + fits);
  EXPECT_EQ(std::string(buffer).size(), 259u);

  // One byte more makes 261 with the NUL. The message shows the whole path that did not fit,
  // joined with "/" on every platform, not with path_separator.
  const std::string too_long(59, 'n');
  err = printed([&](run_output* e) {
    EXPECT_FALSE(compose_member_path(buffer, directory.c_str(), too_long.c_str(), e));
  });
  EXPECT_EQ(err, "Error making path " + directory + "/" + too_long + ": " +
                     error_text(ENAMETOOLONG) + "\n");
}

TEST(PackPaths, ArchiveNameFollowsTheDirectoryOperand) {
  struct name_case {
    name_rules rules;
    std::string directory;
    const char* named;
    std::string archive;
  };
  // Both rule sets on every platform; the program uses the one of its platform.
  const name_rules posix = name_rules::posix;
  const name_rules windows = name_rules::windows;
  const name_case cases[] = {
      {posix, "data", nullptr, "data.qar"},
      {posix, "data/", nullptr, "data.qar"},
      {posix, "data//", nullptr, "data.qar"},
      {posix, "some/path/data/", nullptr, "some/path/data.qar"},
      {posix, "data\\", nullptr, "data\\.qar"},  // a backslash is part of a POSIX name
      {posix, ".", nullptr, "..qar"},
      {posix, "-x", nullptr, "-x.qar"},  // no switches: a hyphen begins a directory name
      {posix, "data", "out.bin", "out.bin"},
      {posix, "data", "-l", "-l"},
      {windows, "data", nullptr, "data.qar"},
      {windows, "data\\", nullptr, "data.qar"},
      {windows, "data/", nullptr, "data.qar"},  // not data/.qar, inside the folder packed
      {windows, "data/\\/", nullptr, "data.qar"},
      {windows, "C:\\some/path\\data\\", nullptr, "C:\\some/path\\data.qar"},
      {windows, "data/", "out/", "out/"},  // a name given is used as it stands
  };
  for (const auto& c : cases) {
    char buffer[path_buffer_size];
    const std::string err = printed([&](run_output* e) {
      EXPECT_TRUE(choose_archive_name(buffer, c.directory.c_str(), c.named, e, c.rules));
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(std::string(buffer), c.archive) << c.directory;
  }
  // Without rules given, the platform's own.
  char buffer[path_buffer_size];
  // The trailing separator is the platform's own, so the same "data.qar" is expected whichever
  // rules are the default.
  const std::string operand = std::string("data") + path_separator;
  EXPECT_EQ(printed([&](run_output* e) {
              EXPECT_TRUE(choose_archive_name(buffer, operand.c_str(), nullptr, e));
            }),
            "");
  EXPECT_EQ(std::string(buffer), "data.qar");
}

TEST(PackPaths, ArchiveNameTooLongIsReportedWhole) {
  struct long_case {
    std::string directory;
    std::string named;  // empty: no second operand
    bool fits;
  };
  // The limit here is 264 bytes with the NUL, four more than for a member's path. A name given
  // gets no ".qar" added, so 263 bytes of it fit, where a directory may have 259.
  const long_case cases[] = {
      {std::string(259, 'd'), "", true},  // 259 + ".qar" + NUL = 264
      {std::string(260, 'd'), "", false},
      {"data", std::string(263, 'n'), true},
      {"data", std::string(264, 'n'), false},
  };
  for (const auto& c : cases) {
    char buffer[path_buffer_size];
    const char* named = c.named.empty() ? nullptr : c.named.c_str();
    const std::string err = printed([&](run_output* e) {
      EXPECT_EQ(choose_archive_name(buffer, c.directory.c_str(), named, e), c.fits);
    });
    const std::string whole = named ? c.named : c.directory + ".qar";
    EXPECT_EQ(err, c.fits ? ""
                          : "Error opening file '" + whole +
                                "' for writing: " + error_text(ENAMETOOLONG) + "\n");
  }
}

TEST(PackPaths, OperandOfOnlySeparatorsIsEmpty) {
  struct operand_case {
    const char* directory;
    bool empty_on_posix;
    bool empty_on_windows;
  };
  // A backslash separates only under the Windows rules, so "\\" and "/\\" still hold a name on
  // POSIX. One other character, as in "." or "a/", is enough for the operand not to be empty.
  const operand_case cases[] = {
      {"", true, true},     {"/", true, true},   {"//", true, true},   {"\\", false, true},
      {"/\\", false, true}, {".", false, false}, {"a/", false, false}, {"a\\", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory_operand_is_empty(c.directory, name_rules::posix), c.empty_on_posix)
        << c.directory;
    EXPECT_EQ(directory_operand_is_empty(c.directory, name_rules::windows), c.empty_on_windows)
        << c.directory;
  }
  const std::string sep(1, path_separator);
  EXPECT_TRUE(directory_operand_is_empty((sep + sep).c_str()));
}

}  // namespace
