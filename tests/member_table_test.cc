#include "pack/member_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A table whose records hold the given names and lengths, as the scan would leave it.
member_record** table_of(const std::vector<std::pair<std::string, int32_t>>& members) {
  member_record** const table = member_table_create(static_cast<int32_t>(members.size()));
  for (size_t k = 0; k < members.size(); ++k) {
    EXPECT_TRUE(
        member_record_set_name(table, table[k], members[k].first.c_str(), members[k].first.size()));
    table[k]->length = members[k].second;
  }
  return table;
}

TEST(MemberTable, SortsNamesByUnsignedBytes) {
  const std::vector<std::pair<std::string, int32_t>> members = {
      {"b", 0}, {"B", 0}, {"a.txt", 0}, {"a", 0}, {"_x", 0}, {"\xc3\xa9", 0}, {"~", 0}};
  member_record** const table = table_of(members);
  member_table_sort(table, static_cast<int32_t>(members.size()));
  std::vector<std::string> sorted;
  for (size_t k = 0; k < members.size(); ++k) sorted.emplace_back(table[k]->name);
  // Upper case before the underscore before lower case; a prefix first; bytes over 0x7f last.
  EXPECT_EQ(sorted, (std::vector<std::string>{"B", "_x", "a", "a.txt", "b", "~", "\xc3\xa9"}));
  member_table_release(table, static_cast<int32_t>(members.size()));
}

// Names that agree in their first eight bytes, or where one is the other's start, around the
// eighth byte, over bytes on both sides of 0x80: the order is memcmp's, a prefix first.
TEST(MemberTable, SortsNamesThatShareTheirFirstBytes) {
  const char alphabet[] = {'a', 'b', '\x7f', '\x80', '\xff'};
  std::srand(7);
  std::set<std::string> distinct;
  while (distinct.size() < 3000) {
    std::string name(static_cast<size_t>(1 + std::rand() % 12), 'a');
    for (char& c : name) c = alphabet[std::rand() % 5];
    distinct.insert(name);
  }
  std::vector<std::pair<std::string, int32_t>> members;
  for (const std::string& name : distinct) members.emplace_back(name, 0);
  std::reverse(members.begin(), members.end());
  std::swap(members[0], members[members.size() / 2]);
  member_record** const table = table_of(members);
  member_table_sort(table, static_cast<int32_t>(members.size()));
  std::vector<std::string> sorted;
  for (size_t k = 0; k < members.size(); ++k) sorted.emplace_back(table[k]->name);
  // std::set keeps strings in the order of unsigned bytes, a prefix first.
  EXPECT_EQ(sorted, std::vector<std::string>(distinct.begin(), distinct.end()));
  member_table_release(table, static_cast<int32_t>(members.size()));
}

// Laid out in table order, every record keeps its name and length, the records follow one
// another in memory, and so do the names.
TEST(MemberTable, LayingOutInOrderKeepsEveryRecord) {
  std::vector<std::pair<std::string, int32_t>> members;
  for (int k = 0; k < 500; ++k) members.emplace_back("n" + std::to_string((k * 7919) % 500), k);
  const int32_t n = static_cast<int32_t>(members.size());
  member_record** const table = table_of(members);
  member_table_sort(table, n);
  std::vector<std::pair<std::string, int32_t>> sorted;
  for (int32_t k = 0; k < n; ++k) sorted.emplace_back(table[k]->name, table[k]->length);
  member_table_lay_out_in_order(table, n);
  for (int32_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::string(table[k]->name), sorted[static_cast<size_t>(k)].first);
    EXPECT_EQ(table[k]->name_length, static_cast<int32_t>(sorted[static_cast<size_t>(k)].first.size()));
    EXPECT_EQ(table[k]->length, sorted[static_cast<size_t>(k)].second);
    EXPECT_EQ(table[k], table[0] + k);
    if (k > 0) {
      EXPECT_EQ(table[k]->name, table[k - 1]->name + table[k - 1]->name_length + 1);
    }
  }
  member_table_release(table, n);
}

TEST(MemberTable, LaysOutOffsetsInTableOrder) {
  member_record** const table = table_of({{"x", 10}, {"y", 0}, {"z", 5}});
  EXPECT_EQ(member_table_layout(table, 3, 50), -1);
  EXPECT_EQ(table[0]->offset, 50);
  EXPECT_EQ(table[1]->offset, 60);
  EXPECT_EQ(table[2]->offset, 60);
  member_table_release(table, 3);
}

TEST(MemberTable, EmptyTableIsATable) {
  member_record** const table = member_table_create(0);
  ASSERT_NE(table, nullptr);
  member_table_sort(table, 0);
  EXPECT_EQ(member_table_layout(table, 0, 4), -1);
  member_table_release(table, 0);
}

TEST(MemberTable, LayoutNamesTheFirstOffsetPastTheFieldsRange) {
  struct overflow_case {
    int64_t header_size;
    std::vector<std::pair<std::string, int32_t>> members;
    int32_t first_unplaceable;
  };
  const overflow_case cases[] = {
      // The last offset is exactly 2^31 - 1: it fits, although the member ends past it.
      {4, {{"a", INT32_MAX - 4}, {"b", 100}}, -1},
      {4, {{"a", INT32_MAX - 3}, {"b", 0}}, 1},
      {4, {{"a", INT32_MAX}, {"b", INT32_MAX}, {"c", 0}}, 1},
      // A header that itself passes the range leaves no room for the first member.
      {int64_t{INT32_MAX} + 1, {{"a", 0}}, 0},
  };
  for (const auto& c : cases) {
    const auto n = static_cast<int32_t>(c.members.size());
    member_record** const table = table_of(c.members);
    EXPECT_EQ(member_table_layout(table, n, c.header_size), c.first_unplaceable);
    member_table_release(table, n);
  }
}

TEST(MemberTable, NamesKeepTheirBytesAcrossTheChunksThatHoldThem) {
  // 20,000 names fill several chunks of the table's name storage; one name is longer than a
  // chunk, and one is empty.
  std::vector<std::pair<std::string, int32_t>> members;
  for (int k = 0; k < 20000; ++k) members.emplace_back("name-" + std::to_string(k), k);
  members.emplace_back(std::string(100000, 'L'), 1);
  members.emplace_back("", 2);
  member_record** const table = table_of(members);
  for (size_t k = 0; k < members.size(); ++k) {
    ASSERT_EQ(std::string(table[k]->name), members[k].first) << k;
    ASSERT_EQ(table[k]->name_length, static_cast<int32_t>(members[k].first.size()));
  }
  member_table_release(table, static_cast<int32_t>(members.size()));
}

}  // namespace
