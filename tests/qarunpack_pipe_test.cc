// An archive read from a pipe, whose size cannot be known in advance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/test_support.h"
#include "unpack/qarunpack.h"

namespace {

TEST(QarunpackPipe, NameLengthIsBoundedWhereTheSizeIsUnknown) {
  struct pipe_case {
    int32_t name_length;
    int exit_code;
    std::string err;
  };
  const std::string too_long = "Error reading file #0 name: " + error_text(ENAMETOOLONG) + "\n";
  const pipe_case cases[] = {
      {3, 0, ""},  // an ordinary name is read
      // Past the 64 KiB held in memory a name is read again where it lies, which a pipe does
      // not allow: refused before anything is read for it.
      {(64 << 10) + 1, 6, too_long},
      {64 << 10, 6, "Error reading file #0 name: unexpected end of file\n"},
      {INT32_MAX, 6, too_long},
      {-1, 6, "Error reading file #0 name: " + error_text(EINVAL) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_length);
    const std::string archive = le32(1) + le32(c.name_length) + "abc" + le32(0) + le32(0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
    close(ends[1]);
    const std::string path = "/dev/fd/" + std::to_string(ends[0]);
    const char* argv[] = {"qarunpack", "-l", path.c_str()};
    FILE* out = open_capture_stream();
    FILE* err = open_capture_stream();
    EXPECT_EQ(qarunpack_run(3, argv, out, err), c.exit_code);
    std::fclose(out);
    EXPECT_EQ(take_stream_text(err), c.err);
    close(ends[0]);
  }
}

}  // namespace

namespace {

TEST(QarunpackPipe, ExtractingFromAPipeFailsWhereItMustSeek) {
  scoped_temp_dir dir;
  const std::string archive = le32(1) + index_entry("m", 17, 1) + "x";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
  close(ends[1]);
  const std::string path = "/dev/fd/" + std::to_string(ends[0]);
  const std::string destination = dir / "out";
  const char* argv[] = {"qarunpack", path.c_str(), destination.c_str()};
  const std::string previous = std::filesystem::current_path().string();
  FILE* out = open_capture_stream();
  FILE* err = open_capture_stream();
  EXPECT_EQ(qarunpack_run(3, argv, out, err), 9);
  std::filesystem::current_path(previous);
  char line[200] = "";
  std::rewind(out);
  EXPECT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line, "Extracting 'm'\n");
  std::rewind(err);
  EXPECT_NE(std::fgets(line, sizeof line, err), nullptr);
  EXPECT_EQ(std::string(line),
            "Can't find descriptor position for file #0 ('m'): " + error_text(ESPIPE) + "\n");
  EXPECT_FALSE(path_exists(dir / "out/m"));
  std::fclose(out);
  std::fclose(err);
  close(ends[0]);
}

}  // namespace

namespace {

TEST(QarunpackPipe, ArchiveDeliveredInOddPiecesIsListedCompletely) {
  // Long names and many entries, written in pieces of 1 to 997 bytes that split fields and
  // names everywhere; the pipe fills, so the writer and the reader take turns.
  std::vector<std::pair<std::string, std::string>> members;
  std::string listing;
  for (int k = 0; k < 600; ++k) {
    members.emplace_back(
        "member-" + std::to_string(k) + std::string(static_cast<size_t>(k % 150), 'q'), "");
    listing += "File " + std::to_string(k + 1) + ": '" + members.back().first + "'\n";
  }
  const std::string archive = archive_of(members);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&archive, &ends] {
    size_t piece = 1;
    for (size_t at = 0; at < archive.size(); at += piece, piece = piece % 997 + 2) {
      const std::string bytes = archive.substr(at, piece);
      if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    }
    close(ends[1]);
  });
  const std::string path = "/dev/fd/" + std::to_string(ends[0]);
  const char* argv[] = {"qarunpack", "-l", path.c_str()};
  FILE* out = open_capture_stream();
  FILE* err = open_capture_stream();
  EXPECT_EQ(qarunpack_run(3, argv, out, err), 0);
  writer.join();
  close(ends[0]);
  EXPECT_EQ(take_stream_text(out), listing);
  EXPECT_EQ(take_stream_text(err), "");
}

}  // namespace
