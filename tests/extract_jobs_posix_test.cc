// qar extract with worker threads against the same run on one thread: on a table of archives and
// destinations where order matters (equal names, refused names midway, a file whose name is a
// later folder, a link planted where a folder goes, writes failing midway, large members among
// small ones), both write the same bytes, print the same lines and end with the same code.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"

namespace {

using member_list = std::vector<std::pair<std::string, std::string>>;

// Enough members in enough folders that the threads take several batches of each folder.
member_list many_members(int folders, int per_folder, size_t size) {
  member_list members;
  for (int d = 0; d < folders; ++d) {
    for (int k = 0; k < per_folder; ++k) {
      const std::string name = "d" + std::to_string(1000 + d) + "/f" + std::to_string(10000 + k);
      members.emplace_back(name, random_bytes(size + static_cast<size_t>(k % 7),
                                              static_cast<uint32_t>(d * 100000 + k)));
    }
  }
  return members;
}

struct jobs_case {
  const char* name;
  member_list members;
  std::function<void(const std::string& out)> prepare;  // the destination before the run
  rlim_t file_size_limit;
  const char* expected_in_err;  // a line the one-thread run prints, so the case is what it says
  int expected_code;
};

struct run_seen {
  program_result result;
  std::map<std::string, std::string> tree;
};

run_seen extract_with(const jobs_case& c, const std::string& jobs) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of(c.members));
  make_directory(dir / "out");
  if (c.prepare) c.prepare(dir / "out");
  run_seen seen;
  seen.result = run_program_with_file_size_limit("qar", {"extract", "-j", jobs, "-C", "out", "a.qar"},
                                                 dir.path(), c.file_size_limit);
  seen.tree = tree_snapshot(dir / "out");
  return seen;
}

TEST(ExtractJobs, ThreadsWriteWhatOneThreadWrites) {
  member_list equal_names = many_members(3, 1500, 40);
  equal_names.insert(equal_names.begin() + 700, {"d1000/f10005", "a second f10005"});
  member_list refused = many_members(2, 2100, 30);
  refused.insert(refused.begin() + 900, {"d1000/../escape", "no"});
  refused.insert(refused.begin() + 2000, {"d1000/f99999/", "no"});
  member_list file_then_folder = {{"a", "a file"}, {"a/b", "under a file"}, {"a0", "after"}};
  for (const auto& m : many_members(1, 3000, 20)) file_then_folder.push_back(m);
  member_list linked = many_members(6, 800, 25);
  member_list sizes = many_members(2, 1200, 50);
  sizes.insert(sizes.begin() + 10, {"d1000/a-big", random_bytes(3 << 20, 1)});
  sizes.insert(sizes.begin() + 1300, {"d1001/a-big", random_bytes((1 << 20) + 1, 2)});
  sizes.insert(sizes.begin() + 1301, {"d1001/a-bigger", random_bytes(5 << 20, 3)});
  member_list failing = many_members(2, 2000, 600);
  for (size_t k = 0; k < failing.size(); k += 97) failing[k].second = random_bytes(5000, 9);
  // Lines of the reading thread's own among the writers' failures.
  for (size_t k = 150; k < failing.size(); k += 400) failing.insert(failing.begin() + k, {"d1000/./x", "no"});

  const jobs_case cases[] = {
      {"equal names: the first is written, the others named", equal_names, nullptr, RLIM_INFINITY,
       "1 member left out (name repeated): 'd1000/f10005'", 0},
      {"names refused midway", refused, nullptr, RLIM_INFINITY, "'d1000/../escape': cannot create",
       1},
      {"a file named like a later folder", file_then_folder, nullptr, RLIM_INFINITY,
       "'a/b': cannot create: a link or a file stands where a folder is needed", 1},
      {"a link planted where a folder goes, files standing where members go", linked,
       [](const std::string& out) {
         make_directory(out + "/elsewhere");
         ASSERT_EQ(symlink("elsewhere", (out + "/d1003").c_str()), 0);
         make_directory(out + "/d1001");
         write_file(out + "/d1001/f10003", "old bytes, longer than the member's");
         ASSERT_EQ(symlink("../elsewhere/x", (out + "/d1001/f10004").c_str()), 0);
         make_directory(out + "/d1001/f10005");
       },
       RLIM_INFINITY, "'d1003/f10000': cannot create: a link or a file stands where a folder is",
       1},
      {"large members among small ones", sizes, nullptr, RLIM_INFINITY, nullptr, 0},
      {"writes failing midway, among refused names", failing, nullptr, 4096,
       "cannot write: File too large", 1},
  };
  for (const jobs_case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_seen one = extract_with(c, "1");
    EXPECT_EQ(one.result.exit_code, c.expected_code);
    if (c.expected_in_err != nullptr) {
      EXPECT_NE(one.result.err.find(c.expected_in_err), std::string::npos) << one.result.err;
    } else {
      EXPECT_EQ(one.result.err, "");
    }
    for (const char* jobs : {"2", "4"}) {
      SCOPED_TRACE(jobs);
      const run_seen many = extract_with(c, jobs);
      EXPECT_EQ(many.result.exit_code, one.result.exit_code);
      EXPECT_EQ(many.result.out, one.result.out);
      EXPECT_EQ(many.result.err, one.result.err);
      EXPECT_TRUE(many.tree == one.tree) << "the files written differ";
    }
  }
}

// Under a low limit of descriptors (ulimit -n 9), the threads never fail a member with "Too
// many open files" that one thread writes: small members, and large ones that each thread
// reads and writes on its own.
TEST(ExtractJobs, ALowDescriptorLimitWritesWhatOneThreadWrites) {
  scoped_temp_dir dir;
  member_list members = many_members(2, 100, 3000);
  for (int k = 0; k < 24; ++k) {
    members.emplace_back("large/" + std::to_string(k), random_bytes(1100000, 500 + k));
  }
  write_file(dir / "a.qar", archive_of(members));
  std::map<std::string, std::string> expected;
  for (const auto& [name, bytes] : members) {
    expected[name] = bytes;
    expected[name.substr(0, name.find('/'))] = "<dir>";
  }
  for (const char* jobs : {"1", "4", "16"}) {
    SCOPED_TRACE(jobs);
    const std::string out = std::string("out-") + jobs;
    const program_result result = run_program_with_descriptor_limit(
        "qar", {"extract", "-j", jobs, "-C", out, "a.qar"}, dir.path(), 9);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(tree_snapshot(dir / out) == expected);
  }
}

TEST(ExtractJobs, JobsTakeANumberOfThreads) {
  scoped_temp_dir dir;
  write_file(dir / "a.qar", example_archive());
  const std::string usage = "usage: qar extract [-C DIR] [-a ARCHIVE]... [-j N] [--no-check] ARCHIVE [MEMBER...]\n";
  for (const char* bad : {"0", "-1", "x", "2x", "1025"}) {
    SCOPED_TRACE(bad);
    const program_result result = run_program("qar", {"extract", "-j", bad, "a.qar"}, dir.path());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "qar: --jobs takes a number of threads from 1 to 1024\n" + usage);
    EXPECT_FALSE(path_exists(dir / "A.txt"));
  }
  const program_result result =
      run_program("qar", {"extract", "--jobs=1024", "a.qar", "b.dat"}, dir.path());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(dir / "b.dat"), std::string("\x01\x02\x03", 3));
}

}  // namespace
