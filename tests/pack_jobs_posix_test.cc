// Packing with threads that read the files ahead of the writing, against one thread: the same
// archive bytes, lines and exit codes from qar pack, and the same failure, naming the same
// member, from the library's writer when files change between their add and the finish.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/qar.h"
#include "tests/support/test_support.h"

namespace {

// Small files in folders (several batches of them), empty ones, names of one file, a link to a
// file and files too large to be read ahead, among them.
void make_tree(const std::string& root) {
  make_directory(root);
  for (int d = 0; d < 4; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    make_directory(folder);
    for (int k = 0; k < 700; ++k) {
      const size_t size = k % 50 == 0 ? 0 : static_cast<size_t>(20 + (k * 37) % 3000);
      write_file(folder + "/f" + std::to_string(1000 + k),
                 random_bytes(size, static_cast<uint32_t>(d * 1000 + k)));
    }
  }
  write_file(root + "/d1/large", random_bytes(3 << 20, 5));
  write_file(root + "/d2/just-over", random_bytes(64 * 1024 + 1, 6));
  write_file(root + "/d2/just-under", random_bytes(64 * 1024, 7));
  ASSERT_EQ(link((root + "/d0/f1003").c_str(), (root + "/d3/hard-link").c_str()), 0);
  ASSERT_EQ(symlink("../d0/f1004", (root + "/d3/soft-link").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/d3/fifo").c_str(), 0644), 0);
}

TEST(PackJobs, ThreadsWriteTheArchiveOneThreadWrites) {
  scoped_temp_dir dir;
  make_tree(dir / "src");
  struct pack_case {
    const char* name;
    std::vector<std::string> args;  // after -j N
    std::vector<std::string> archives;
  };
  const pack_case cases[] = {
      {"a tree", {"-o", "a.qar", "-C", "src", "."}, {"a.qar"}},
      {"missing and skipped operands among files, verbose",
       {"-v", "-o", "a.qar", "-C", "src", "d3", "gone", "d0/f1001", "d2"}, {"a.qar"}},
      {"parts", {"--split", "4M", "-o", "s.qar", "-C", "src", "."}, {}},
  };
  for (const pack_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> one_args = {"pack", "-j", "1"};
    one_args.insert(one_args.end(), c.args.begin(), c.args.end());
    const program_result one = run_program("qar", one_args, dir.path());
    std::vector<std::string> archives = c.archives;
    for (int part = 1; c.archives.empty() && part < 100; ++part) {
      const std::string name = "s.part" + std::string(part < 10 ? "000" : "00") +
                               std::to_string(part) + ".qar";
      if (path_exists(dir / name)) archives.push_back(name);
    }
    ASSERT_FALSE(archives.empty());
    std::vector<std::string> bytes;
    for (const std::string& archive : archives) {
      bytes.push_back(read_file(dir / archive));
      ASSERT_EQ(std::remove((dir / archive).c_str()), 0) << archive;
    }
    EXPECT_TRUE(bytes.front().size() > 1000);
    for (const char* jobs : {"2", "4"}) {
      SCOPED_TRACE(jobs);
      std::vector<std::string> args = {"pack", "-j", jobs};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const program_result many = run_program("qar", args, dir.path());
      EXPECT_EQ(many.exit_code, one.exit_code);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
      for (size_t k = 0; k < archives.size(); ++k) {
        EXPECT_TRUE(read_file(dir / archives[k]) == bytes[k]) << archives[k];
        std::remove((dir / archives[k]).c_str());
      }
    }
  }
}

// Files changed after their add fail the finish on the member that one thread names: the first
// in name order, whichever thread read it, and the archive's place stays as it was.
TEST(PackJobs, AFileChangedAfterItsAddFailsAsWithOneThread) {
  struct change_case {
    const char* name;
    std::function<void(const std::string& src)> change;
    qar_result expected;
    int64_t member;  // in the order added
  };
  const change_case cases[] = {
      {"one grown, a later one replaced",
       [](const std::string& src) {
         write_file(src + "/f1900", "grown past the size it was added with");
         ASSERT_EQ(std::remove((src + "/f2500").c_str()), 0);
         write_file(src + "/f2500", "x");
       },
       QAR_ERROR_CHANGED, 900},
      {"one removed",
       [](const std::string& src) { ASSERT_EQ(std::remove((src + "/f1300").c_str()), 0); },
       QAR_ERROR_SYSTEM, 300},
      {"one replaced by a FIFO",
       [](const std::string& src) {
         ASSERT_EQ(std::remove((src + "/f1400").c_str()), 0);
         ASSERT_EQ(mkfifo((src + "/f1400").c_str(), 0644), 0);
       },
       QAR_ERROR_REPLACED, 400},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      scoped_temp_dir dir;
      make_directory(dir / "src");
      for (int k = 1000; k < 3000; ++k) {
        write_file(dir / ("src/f" + std::to_string(k)), random_bytes(100, static_cast<uint32_t>(k)));
      }
      write_file(dir / "a.qar", "the archive before");
      qar_writer* writer = nullptr;
      ASSERT_EQ(qar_writer_create_path((dir / "a.qar").c_str(), &writer), QAR_OK);
      EXPECT_EQ(qar_writer_set_threads(writer, 0), QAR_ERROR_INVALID_ARGUMENT);
      ASSERT_EQ(qar_writer_set_threads(writer, threads), QAR_OK);
      for (int k = 1000; k < 3000; ++k) {
        const std::string name = "f" + std::to_string(k);
        ASSERT_EQ(qar_writer_add_path(writer, name.data(), name.size(),
                                      (dir / ("src/" + name)).c_str(), nullptr),
                  QAR_OK);
      }
      c.change(dir / "src");
      qar_writer_problem problem{-2};
      EXPECT_EQ(qar_writer_finish(writer, &problem), c.expected);
      EXPECT_EQ(problem.member, c.member);
      EXPECT_EQ(qar_writer_set_threads(writer, 2), QAR_ERROR_INVALID_ARGUMENT);
      qar_writer_close(writer);
      EXPECT_EQ(read_file(dir / "a.qar"), "the archive before");
    }
  }
}

}  // namespace
