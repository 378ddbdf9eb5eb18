// The library through its C interface: what opening checks, look-ups, reads of ranges, verify's
// findings, and reads from several threads at once.
#include "lib/qar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "damaged_archives.h"
#include "lib/archive_index.h"
#include "tests/support/test_support.h"

namespace {

// Opens `bytes` written to a file in `dir`; the result and the entry the problem names.
struct opened {
  qar_result result;
  int64_t entry;
  qar_archive* archive;
};

opened open_bytes(const scoped_temp_dir& dir, const std::string& bytes) {
  write_file(dir / "t.qar", bytes);
  opened o{QAR_OK, -2, nullptr};
  qar_open_problem problem{-2};
  o.result = qar_open_path((dir / "t.qar").c_str(), &o.archive, &problem);
  o.entry = problem.entry;
  return o;
}

// What the archive's bytes may hold is in the shared table below; these are the arguments.
TEST(Library, OpeningRefusesArgumentsAndOtherFiles) {
  scoped_temp_dir dir;
  qar_archive* archive = nullptr;
  // Every return sets the problem's entry, a refused argument's too.
  qar_open_problem problem{7};
  EXPECT_EQ(qar_open_path(nullptr, &archive, &problem), QAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(problem.entry, -1);
  problem.entry = 7;
  EXPECT_EQ(qar_open_descriptor(0, nullptr, &problem), QAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(problem.entry, -1);
  EXPECT_EQ(qar_open_path((dir / "missing").c_str(), &archive, nullptr), QAR_ERROR_SYSTEM);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(qar_open_path(dir.path().c_str(), &archive, nullptr),
            on_windows ? QAR_ERROR_SYSTEM : QAR_ERROR_NOT_A_FILE);
}

// The table shared with the browser reader's tests: both open each archive the same way.
TEST(Library, OpeningFollowsTheSharedTable) {
  const std::pair<const char*, qar_result> results[] = {
      {"OK", QAR_OK},
      {"TRUNCATED", QAR_ERROR_TRUNCATED},
      {"BAD_COUNT", QAR_ERROR_BAD_COUNT},
      {"BAD_NAME_LENGTH", QAR_ERROR_BAD_NAME_LENGTH},
      {"BAD_FIELD", QAR_ERROR_BAD_FIELD},
  };
  scoped_temp_dir dir;
  std::istringstream table(damaged_archives_table);
  std::string line;
  int cases = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '|');) {
      const size_t first = cell.find_first_not_of(' ');
      const size_t last = cell.find_last_not_of(' ');
      fields.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    ASSERT_EQ(fields.size(), 4u) << line;
    SCOPED_TRACE(fields[0]);
    std::string bytes;
    for (size_t k = 0; k + 1 < fields[1].size(); k += 2) {
      bytes += static_cast<char>(std::stoi(fields[1].substr(k, 2), nullptr, 16));
    }
    const auto known = std::find_if(std::begin(results), std::end(results),
                                    [&](const auto& r) { return fields[2] == r.first; });
    ASSERT_NE(known, std::end(results)) << fields[2];
    const opened o = open_bytes(dir, bytes);
    EXPECT_EQ(o.result, known->second) << qar_result_text(o.result);
    EXPECT_EQ(o.entry, std::stoll(fields[3]));
    EXPECT_EQ(o.archive == nullptr, known->second != QAR_OK);
    qar_close(o.archive);
    ++cases;
  }
  EXPECT_GT(cases, 0) << "the table is empty";
}

TEST(Library, EntriesAndLookUps) {
  scoped_temp_dir dir;
  const std::string nul_name("a\0b", 3);
  // Sorted by unsigned bytes, a prefix first, equal names side by side, an empty name first.
  const std::string sorted = archive_of({{"", "e"},
                                         {"A", "1"},
                                         {"a", "2"},
                                         {nul_name, "3"},
                                         {"a.txt", "4"},
                                         {"same", "5"},
                                         {"same", "6"},
                                         {"\xc3\xa9", "7"}});
  opened o = open_bytes(dir, sorted);
  ASSERT_EQ(o.result, QAR_OK);
  EXPECT_EQ(qar_count(o.archive), 8u);
  EXPECT_TRUE(qar_is_sorted(o.archive));
  qar_entry entry;
  ASSERT_EQ(qar_get_entry(o.archive, 3, &entry), QAR_OK);
  EXPECT_EQ(std::string(entry.name, entry.name_length), nul_name);
  EXPECT_EQ(entry.length, 1);
  EXPECT_EQ(qar_get_entry(o.archive, 8, &entry), QAR_ERROR_INVALID_ARGUMENT);
  struct look_up {
    std::string name;
    qar_result result;
    uint32_t index;
  };
  // Each name's look-up, and the first entry of each entry's name.
  const auto check = [](const qar_archive* archive, const std::vector<look_up>& look_ups,
                        const std::vector<uint32_t>& firsts) {
    for (const auto& l : look_ups) {
      SCOPED_TRACE(l.name);
      uint32_t index = 99;
      EXPECT_EQ(qar_find(archive, l.name.data(), l.name.size(), &index), l.result);
      if (l.result == QAR_OK) {
        EXPECT_EQ(index, l.index);
      }
    }
    for (uint32_t k = 0; k < firsts.size(); ++k) {
      uint32_t first = 99;
      EXPECT_EQ(qar_first_with_name(archive, k, &first), QAR_OK);
      EXPECT_EQ(first, firsts[k]) << k;
    }
  };
  const std::vector<look_up> look_ups = {{"", QAR_OK, 0},       {"A", QAR_OK, 1},    {"a", QAR_OK, 2},
                              {nul_name, QAR_OK, 3}, {"a.txt", QAR_OK, 4}, {"same", QAR_OK, 5},
                              {"\xc3\xa9", QAR_OK, 7}, {"b", QAR_ERROR_NOT_FOUND, 0},
                              {"a.tx", QAR_ERROR_NOT_FOUND, 0}, {"zz", QAR_ERROR_NOT_FOUND, 0}};
  // Of equal names the first is the member; a later one names it as its first.
  check(o.archive, look_ups, {0, 1, 2, 3, 4, 5, 5, 7});
  uint32_t first = 99;
  EXPECT_EQ(qar_first_with_name(o.archive, 8, &first), QAR_ERROR_INVALID_ARGUMENT);
  qar_close(o.archive);

  // Out of order: searched by halves over the order by name all the same, the first of equal
  // names found, whichever way round they stand.
  o = open_bytes(dir, archive_of({{"b", "1"}, {"c", "2"}, {"a", "3"}, {"b", "4"}, {"a", "5"}}));
  ASSERT_EQ(o.result, QAR_OK);
  EXPECT_FALSE(qar_is_sorted(o.archive));
  check(o.archive,
        {{"a", QAR_OK, 2}, {"b", QAR_OK, 0}, {"c", QAR_OK, 1}, {"", QAR_ERROR_NOT_FOUND, 0},
         {"bb", QAR_ERROR_NOT_FOUND, 0}, {"d", QAR_ERROR_NOT_FOUND, 0}},
        {0, 1, 2, 0, 2});
  qar_close(o.archive);
}

// An archive cut at every byte: inside the count or the index it does not open; inside the data
// it opens, marks exactly the entries whose data the file no longer holds, and reads each
// member up to the file's end, then says the file ended.
TEST(Library, ArchivesCutShortOpenWithTheirCutEntriesMarked) {
  scoped_temp_dir dir;
  const std::string whole = archive_of({{"f1", "one"}, {"f2", ""}, {"f3", "three!"}, {"f4", "4"}});
  const size_t data_start = whole.size() - 10;
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const opened o = open_bytes(dir, whole.substr(0, size));
    if (size < data_start) {
      // Too short for four entries' fixed fields, the count itself is wrong; past that, the
      // index is cut.
      const bool count_fits = size >= 4 && (size - 4) / 12 >= 4;
      EXPECT_EQ(o.result,
                size < 4 || count_fits ? QAR_ERROR_TRUNCATED : QAR_ERROR_BAD_COUNT);
      continue;
    }
    ASSERT_EQ(o.result, QAR_OK);
    const size_t ends[] = {data_start + 3, data_start + 3, data_start + 9, data_start + 10};
    uint32_t cut = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      qar_entry entry;
      qar_get_entry(o.archive, k, &entry);
      const bool expected_cut = entry.length > 0 && ends[k] > size;
      EXPECT_EQ(qar_is_cut(o.archive, k), expected_cut ? 1 : 0) << k;
      cut += expected_cut ? 1 : 0;
      char buffer[16];
      size_t read = 99;
      const qar_result result = qar_read(o.archive, k, 0, buffer, sizeof buffer, &read);
      EXPECT_EQ(result, expected_cut ? QAR_ERROR_SHORT_FILE : QAR_OK) << k;
      const size_t held = static_cast<size_t>(entry.offset) < size ? size - entry.offset : 0;
      EXPECT_EQ(read, expected_cut ? held : static_cast<size_t>(entry.length)) << k;
      EXPECT_TRUE(std::string(buffer, read) == whole.substr(entry.offset, read));
    }
    EXPECT_EQ(qar_cut_count(o.archive), cut);
    EXPECT_EQ(qar_is_cut(o.archive, 4), 0);
    qar_close(o.archive);
  }
}

// Names compare eight bytes at a time, then the rest together: against a plain byte-by-byte
// comparison, on pairs that share prefixes of every length around those steps and differ in a
// byte of either sign.
TEST(Library, NamesCompareAsUnsignedBytes) {
  const auto sign = [](int value) { return (value > 0) - (value < 0); };
  const char bytes[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  int pairs = 0;
  for (size_t shared = 0; shared <= 19; ++shared) {
    for (const char x : bytes) {
      for (const char y : bytes) {
        for (size_t tail = 0; tail <= 9; tail += 3) {
          const std::string prefix(shared, 'p');
          const std::string a = prefix + x + std::string(tail, 'q');
          const std::string b = prefix + y + std::string(tail + 1, 'q');
          for (const auto& [left, right] : {std::pair{a, b}, std::pair{b, a}, std::pair{a, a},
                                            std::pair{prefix, a}, std::pair{a, prefix}}) {
            SCOPED_TRACE(testing::PrintToString(left) + " against " + testing::PrintToString(right));
            EXPECT_EQ(sign(compare_names(left.data(), left.size(), right.data(), right.size())),
                      sign(left.compare(right)));
            ++pairs;
          }
        }
      }
    }
  }
  // And random pairs over a small alphabet, so that long shared prefixes are common.
  std::mt19937 random(11);
  for (int k = 0; k < 20000; ++k) {
    std::string left(random() % 25, '\0');
    std::string right(random() % 25, '\0');
    for (char& c : left) c = bytes[random() % 3 == 0 ? random() % 6 : 0];
    for (char& c : right) c = bytes[random() % 3 == 0 ? random() % 6 : 0];
    EXPECT_EQ(sign(compare_names(left.data(), left.size(), right.data(), right.size())),
              sign(left.compare(right)))
        << testing::PrintToString(left) << " against " << testing::PrintToString(right);
    ++pairs;
  }
  EXPECT_GT(pairs, 0);
}

// An index larger than the first guess of its names' room and than the block size from which
// blocks are mapped on their own: every entry, look-up and read survives the moves.
TEST(Library, LargeIndexesGrowTheirBlock) {
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; k < 30000; ++k) {
    std::string name = std::to_string(k);
    name = std::string(6 - name.size(), '0') + name + std::string(100, 'n');
    members.emplace_back(name, std::to_string(k % 97));
  }
  scoped_temp_dir dir;
  const opened o = open_bytes(dir, archive_of(members));
  ASSERT_EQ(o.result, QAR_OK);
  ASSERT_EQ(qar_count(o.archive), members.size());
  EXPECT_TRUE(qar_is_sorted(o.archive));
  for (uint32_t k = 0; k < members.size(); ++k) {
    qar_entry entry;
    ASSERT_EQ(qar_get_entry(o.archive, k, &entry), QAR_OK);
    ASSERT_EQ(std::string(entry.name, entry.name_length), members[k].first);
    uint32_t found = 0;
    ASSERT_EQ(qar_find(o.archive, entry.name, entry.name_length, &found), QAR_OK);
    ASSERT_EQ(found, k);
    char data[8];
    size_t got = 0;
    ASSERT_EQ(qar_read(o.archive, k, 0, data, sizeof data, &got), QAR_OK);
    ASSERT_EQ(std::string(data, got), members[k].second);
  }
  qar_close(o.archive);
}

TEST(Library, ReadsOfRanges) {
  scoped_temp_dir dir;
  const std::string data = random_bytes(10000, 3);
  const opened o = open_bytes(dir, archive_of({{"empty", ""}, {"m", data}, {"after", "tail"}}));
  ASSERT_EQ(o.result, QAR_OK);
  struct range {
    uint32_t index;
    uint64_t position;
    size_t size;
    std::string expected;
  };
  const range ranges[] = {
      {1, 0, 10, data.substr(0, 10)},         // at the start
      {1, 9990, 10, data.substr(9990)},       // up to the end
      {1, 9995, 100, data.substr(9995)},      // short at the end
      {1, 10000, 5, ""},                      // at the end
      {1, 20000, 5, ""},                      // past it
      {1, 0, 20000, data},                    // the whole member, no more
      {0, 0, 10, ""},                         // an empty member
      {2, 1, 2, "ai"},                        // never the bytes of a neighbour
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.index) + " at " + std::to_string(r.position));
    std::string buffer(r.size, '\0');
    size_t read = 12345;
    EXPECT_EQ(qar_read(o.archive, r.index, r.position, &buffer[0], r.size, &read), QAR_OK);
    EXPECT_EQ(read, r.expected.size());
    EXPECT_TRUE(buffer.substr(0, read) == r.expected);
  }
  size_t read = 0;
  char byte;
  EXPECT_EQ(qar_read(o.archive, 3, 0, &byte, 1, &read), QAR_ERROR_INVALID_ARGUMENT);
  qar_close(o.archive);
}

TEST(Library, ThreadsReadOneOpenArchiveAtOnce) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; k < 8; ++k) {
    members.push_back({"m" + std::to_string(k), random_bytes(300000 + 777 * k, 40 + k)});
  }
  const opened o = open_bytes(dir, archive_of(members));
  ASSERT_EQ(o.result, QAR_OK);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reads every member in pieces of its own size, starting at a different one,
      // so that the same and different members are read at once.
      const size_t piece = 1000 + 517 * static_cast<size_t>(t);
      std::string buffer(piece, '\0');
      for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < 8; ++n) {
          const uint32_t k = static_cast<uint32_t>((n + t) % 8);
          const std::string& data = members[k].second;
          for (size_t at = 0; at < data.size(); at += piece) {
            size_t read = 0;
            if (qar_read(o.archive, k, at, &buffer[0], piece, &read) != QAR_OK ||
                buffer.compare(0, read, data, at, piece) != 0) {
              ++mismatches[static_cast<size_t>(t)];
            }
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
  qar_close(o.archive);
}

struct collected {
  std::vector<qar_finding> findings;
};

int collect(void* context, const qar_finding* finding) {
  static_cast<collected*>(context)->findings.push_back(*finding);
  return 0;
}

std::string describe(const std::vector<qar_finding>& findings) {
  std::string text;
  for (const auto& f : findings) {
    text += std::to_string(f.kind) + " " + std::to_string(f.entry) + " " +
            std::to_string(f.other_entry) + " " + std::to_string(f.position) + " " +
            std::to_string(f.size) + "\n";
  }
  return text;
}

TEST(Library, VerifyReportsEachFinding) {
  // Entries placed by hand in a data region after an index of known size.
  const auto archive = [](const std::vector<std::tuple<std::string, int32_t, int32_t>>& entries,
                          const std::string& data) {
    size_t header = 4;
    for (const auto& e : entries) header += 12 + std::get<0>(e).size();
    std::string bytes = le32(static_cast<int32_t>(entries.size()));
    for (const auto& e : entries) {
      bytes += index_entry(std::get<0>(e), static_cast<int32_t>(header) + std::get<1>(e),
                           std::get<2>(e));
    }
    return bytes + data;
  };
  const std::string ten(10, 'd');
  struct verify_case {
    const char* label;
    std::string bytes;
    std::string findings;  // kind entry other position size, a line each
  };
  // Two entries named "a" and "b" take 4 + 2 * 13 = 30 bytes of index.
  const verify_case cases[] = {
      {"a sound archive", archive({{"a", 0, 4}, {"b", 4, 6}}, ten), ""},
      {"overlapping members", archive({{"a", 0, 6}, {"b", 4, 6}}, ten), "3 1 0 -1 -1\n"},
      {"a gap, then trailing bytes", archive({{"a", 0, 4}, {"b", 6, 2}}, ten),
       "4 -1 -1 34 2\n5 -1 -1 38 2\n"},
      {"data inside the index", archive({{"a", -30, 4}, {"b", 0, 10}}, ten), "2 0 -1 -1 -1\n"},
      {"names out of order and repeated",
       archive({{"b", 0, 2}, {"a", 2, 2}, {"b", 4, 6}}, ten),
       "6 1 -1 -1 -1\n7 2 0 -1 -1\n"},
      {"names extraction refuses",
       archive({{"", 0, 1}, {"..", 1, 1}, {"CON", 2, 1}, {"a:b", 3, 1},
                {std::string("n\0l", 3), 4, 1}, {"/x", 5, 1}, {std::string(255, 'y'), 6, 1},
                {std::string(256, 'z'), 7, 1}, {"x//y", 8, 1}, {"a/../b", 9, 1}},
               ten),
       "8 0 -1 -1 -1\n8 1 -1 -1 -1\n9 2 -1 -1 -1\n9 3 -1 -1 -1\n8 4 -1 -1 -1\n"
       "6 5 -1 -1 -1\n8 5 -1 -1 -1\n8 7 -1 -1 -1\n6 8 -1 -1 -1\n8 8 -1 -1 -1\n"
       "6 9 -1 -1 -1\n8 9 -1 -1 -1\n"},
      // Paths are names extraction takes; a component Windows refuses is refused there.
      {"paths", archive({{"a/b", 0, 4}, {"a/c/d", 4, 4}, {"a/con/e", 8, 2}}, ten), "9 2 -1 -1 -1\n"},
      {"data shared by two names", archive({{"a", 0, 4}, {"b", 0, 4}, {"c", 4, 6}}, ten),
       "10 1 0 -1 -1\n"},
      // "a!x" sorts between "a" and "a/b": the folder is found by halves, not beside its name.
      {"a file where a folder is needed",
       archive({{"a", 0, 4}, {"a!x", 4, 2}, {"a/b", 6, 4}}, ten), "11 0 2 -1 -1\n"},
      {"no members and bytes after the count", le32(0) + "xyz", "5 -1 -1 4 3\n"},
  };
  scoped_temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const opened o = open_bytes(dir, c.bytes);
    ASSERT_EQ(o.result, QAR_OK);
    collected found;
    EXPECT_EQ(qar_verify(o.archive, collect, &found), QAR_OK);
    EXPECT_EQ(describe(found.findings), c.findings);
    qar_close(o.archive);
  }
  // A member outside the file as it is now: the file shrank after the open.
  const opened o = open_bytes(dir, archive({{"a", 0, 4}, {"b", 4, 6}}, ten));
  ASSERT_EQ(o.result, QAR_OK);
  write_file(dir / "t.qar", archive({{"a", 0, 4}, {"b", 4, 6}}, ten).substr(0, 36));
  collected found;
  EXPECT_EQ(qar_verify(o.archive, collect, &found), QAR_OK);
  EXPECT_EQ(describe(found.findings), "1 1 -1 -1 -1\n");
  qar_close(o.archive);
}

}  // namespace
