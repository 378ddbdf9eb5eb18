// The library's writer: archives made from bytes, paths and descriptors, byte for byte what the
// packer makes of the same members; names and bounds refused before anything is written; and a
// target that is replaced only by a whole archive.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/qar.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The files of a folder besides the ones named.
std::vector<std::string> leftovers(const scoped_temp_dir& dir, const std::set<std::string>& known) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (known.count(name) == 0) found.push_back(name);
  }
  return found;
}

TEST(Writer, MakesWhatThePackerMakesWhateverTheOrderAndSource) {
  scoped_temp_dir dir;
  make_directory(dir / "d");
  const std::string big = random_bytes(3 * 65536 + 7, 9);
  write_file(dir / "d/b.dat", std::string("\x01\x02\x03", 3));
  write_file(dir / "d/A.txt", "hi");
  write_file(dir / "d/big", big);
  write_file(dir / "d/empty", "");
  ASSERT_EQ(run_program("qarpack", {"d", "packed.qar"}, dir.path()).exit_code, 0);

  qar_writer* writer = nullptr;
  ASSERT_EQ(qar_writer_create_path((dir / "made.qar").c_str(), &writer), QAR_OK);
  qar_writer_problem problem{-2};
  EXPECT_EQ(qar_writer_add_path(writer, "empty", 5, (dir / "d/empty").c_str(), &problem), QAR_OK);
  EXPECT_EQ(qar_writer_add_bytes(writer, "b.dat", 5, "\x01\x02\x03", 3, &problem), QAR_OK);
  const int big_file = file_open_for_reading((dir / "d/big").c_str());
  EXPECT_EQ(qar_writer_add_descriptor(writer, "big", 3, big_file, &problem), QAR_OK);
  EXPECT_EQ(qar_writer_add_bytes(writer, "A.txt", 5, "hi", 2, &problem), QAR_OK);
  EXPECT_EQ(qar_writer_finish(writer, &problem), QAR_OK);
  EXPECT_EQ(problem.member, -1);
  EXPECT_EQ(qar_writer_add_bytes(writer, "late", 4, "", 0, &problem), QAR_ERROR_INVALID_ARGUMENT);
  qar_writer_close(writer);
  file_close(big_file);
  EXPECT_TRUE(read_file(dir / "made.qar") == read_file(dir / "packed.qar"));
  EXPECT_EQ(leftovers(dir, {"d", "packed.qar", "made.qar"}), std::vector<std::string>{});
}

// Two names of one file (a hard link, a symbolic link to it) share one copy of its bytes.
TEST(Writer, NamesOfOneFileShareItsBytes) {
  if (on_windows) GTEST_SKIP() << "links are made with POSIX calls here";
  scoped_temp_dir dir;
  const std::string data = random_bytes(5000, 4);
  write_file(dir / "f", data);
  fs::create_hard_link(dir / "f", dir / "hard");
  fs::create_symlink("f", dir / "soft");
  qar_writer* writer = nullptr;
  ASSERT_EQ(qar_writer_create_path((dir / "a.qar").c_str(), &writer), QAR_OK);
  for (const char* name : {"soft", "f", "hard"}) {
    EXPECT_EQ(qar_writer_add_path(writer, name, std::strlen(name), (dir / name).c_str(), nullptr),
              QAR_OK);
  }
  EXPECT_EQ(qar_writer_add_bytes(writer, "copy", 4, data.data(), data.size(), nullptr), QAR_OK);
  ASSERT_EQ(qar_writer_finish(writer, nullptr), QAR_OK);
  qar_writer_close(writer);
  const std::string archive = read_file(dir / "a.qar");
  const int64_t header = 4 + 4 * 12 + 4 + 1 + 4 + 4;
  EXPECT_EQ(archive.size(), static_cast<size_t>(header + 2 * 5000)) << "two copies, not four";
  qar_archive* opened = nullptr;
  ASSERT_EQ(qar_open_path((dir / "a.qar").c_str(), &opened, nullptr), QAR_OK);
  qar_entry entries[4];
  for (uint32_t k = 0; k < 4; ++k) qar_get_entry(opened, k, &entries[k]);
  EXPECT_EQ(std::string(entries[1].name, entries[1].name_length), "f");
  EXPECT_EQ(entries[2].offset, entries[1].offset);  // hard
  EXPECT_EQ(entries[3].offset, entries[1].offset);  // soft
  EXPECT_NE(entries[0].offset, entries[1].offset);  // copy: bytes from memory are its own
  for (uint32_t k = 0; k < 4; ++k) {
    std::string buffer(6000, '\0');
    size_t read = 0;
    EXPECT_EQ(qar_read(opened, k, 0, &buffer[0], buffer.size(), &read), QAR_OK);
    EXPECT_TRUE(buffer.substr(0, read) == data);
  }
  qar_close(opened);
}

// What cannot be a member is refused as it is added, naming the member; the writer goes on.
TEST(Writer, RefusesNamesRepeatsAndWhatIsNoFile) {
  scoped_temp_dir dir;
  write_file(dir / "f", "x");
  make_directory(dir / "folder");
  qar_writer* writer = nullptr;
  ASSERT_EQ(qar_writer_create_descriptor(1, &writer), QAR_OK);
  ASSERT_EQ(qar_writer_add_bytes(writer, "a/b", 3, "1", 1, nullptr), QAR_OK);
  struct refusal {
    std::string name;
    qar_result result;
    int64_t member;  // what problem->member names: the new one (1), or the one it meets
  };
  const refusal refusals[] = {
      {"", QAR_ERROR_BAD_NAME, 1},
      {"/a", QAR_ERROR_BAD_NAME, 1},
      {"a/", QAR_ERROR_BAD_NAME, 1},
      {"a//b", QAR_ERROR_BAD_NAME, 1},
      {"a/../b", QAR_ERROR_BAD_NAME, 1},
      {"./a", QAR_ERROR_BAD_NAME, 1},
      {std::string("n\0l", 3), QAR_ERROR_BAD_NAME, 1},
      {"d/" + std::string(256, 'l'), QAR_ERROR_BAD_NAME, 1},
      {"a/b", QAR_ERROR_REPEATED_NAME, 1},
      // No extraction could write these beside "a/b": a file where its folder is, or inside it.
      {"a", QAR_ERROR_FOLDER_CLASH, 0},
      {"a/b/c", QAR_ERROR_FOLDER_CLASH, 0},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    qar_writer_problem problem{-2};
    EXPECT_EQ(qar_writer_add_bytes(writer, r.name.data(), r.name.size(), "2", 1, &problem),
              r.result);
    EXPECT_EQ(problem.member, r.member);
  }
  qar_writer_problem problem{-2};
  EXPECT_EQ(qar_writer_add_path(writer, "d", 1, (dir / "folder").c_str(), &problem),
            QAR_ERROR_NOT_A_FILE);
  errno = 0;
  EXPECT_EQ(qar_writer_add_path(writer, "m", 1, (dir / "missing").c_str(), &problem),
            QAR_ERROR_SYSTEM);
  EXPECT_EQ(errno, ENOENT);
  const std::string too_large = "x";
  EXPECT_EQ(qar_writer_add_bytes(writer, "big", 3, too_large.data(), size_t{1} << 31, &problem),
            QAR_ERROR_TOO_LARGE);
  // A name refused or repeated took no room: the next one fits where it would have.
  EXPECT_EQ(qar_writer_add_path(writer, "a/c", 3, (dir / "f").c_str(), &problem), QAR_OK);
  qar_writer_close(writer);
}

// The old archive stays byte for byte until a whole new one replaces it: a file that changed
// since its add, offsets past the format's bound, or an abandon leave it and no temporary file.
TEST(Writer, ATargetIsReplacedOnlyByAWholeArchive) {
  scoped_temp_dir dir;
  const std::string old = archive_of({{"old", "bytes"}});
  write_file(dir / "f", "12345");
  struct failing_case {
    const char* label;
    qar_result result;
    int64_t member;
  };
  const failing_case cases[] = {
      {"a file grown since its add", QAR_ERROR_CHANGED, 1},
      // Of the same size: what is read is another file's bytes all the same.
      {"a file replaced by another since its add", QAR_ERROR_REPLACED, 1},
      {"offsets past 2 GiB", QAR_ERROR_TOO_LARGE, 3},
      {"abandoned", QAR_OK, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "a.qar", old);
    write_file(dir / "f", "12345");
    qar_writer* writer = nullptr;
    ASSERT_EQ(qar_writer_create_path((dir / "a.qar").c_str(), &writer), QAR_OK);
    ASSERT_EQ(qar_writer_add_bytes(writer, "a", 1, "A", 1, nullptr), QAR_OK);
    ASSERT_EQ(qar_writer_add_path(writer, "f", 1, (dir / "f").c_str(), nullptr), QAR_OK);
    if (c.result == QAR_ERROR_TOO_LARGE) {
      // Two sparse files of 1.5 GiB: each fits, both do not.
      for (const char* name : {"s1", "s2"}) {
        const std::string sparse = dir / name;
        write_file(sparse, "");
        fs::resize_file(sparse, (uintmax_t{3} << 29));
        ASSERT_EQ(qar_writer_add_path(writer, name, 2, sparse.c_str(), nullptr), QAR_OK);
      }
    }
    if (c.result == QAR_ERROR_CHANGED) write_file(dir / "f", "123456");
    if (c.result == QAR_ERROR_REPLACED) {
      write_file(dir / "f.new", "54321");
      fs::rename(dir / "f.new", dir / "f");
    }
    if (c.result == QAR_OK) {
      qar_writer_close(writer);
    } else {
      qar_writer_problem problem{-2};
      EXPECT_EQ(qar_writer_finish(writer, &problem), c.result);
      EXPECT_EQ(problem.member, c.member);
      const char* name = nullptr;
      size_t length = 0;
      ASSERT_EQ(qar_writer_member_name(writer, problem.member, &name, &length), QAR_OK);
      EXPECT_EQ(std::string(name, length), c.result == QAR_ERROR_TOO_LARGE ? "s2" : "f");
      qar_writer_close(writer);
    }
    EXPECT_EQ(read_file(dir / "a.qar"), old);
    EXPECT_EQ(leftovers(dir, {"a.qar", "f", "s1", "s2"}), std::vector<std::string>{});
    fs::remove(dir / "s1");
    fs::remove(dir / "s2");
  }
}

}  // namespace
