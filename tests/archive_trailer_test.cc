#include "common/archive_trailer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crc32c.h"

namespace {

// The check value every CRC-32C implementation gives for "123456789", and the instruction's way
// against the tables' at every length and alignment around the eight-byte steps and the blocks
// of three stretches taken side by side.
TEST(Crc32c, GivesTheStandardValuesEitherWay) {
  EXPECT_EQ(crc32c_extend(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_extend_by_tables(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_extend(0, "", 0), 0u);
  std::vector<unsigned char> bytes(5000);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(k * 131 + 7);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length = 0; start + length <= bytes.size(); length += 7) {
      ASSERT_EQ(crc32c_extend(0, bytes.data() + start, length),
                crc32c_extend_by_tables(0, bytes.data() + start, length))
          << start << " " << length;
    }
  }
  // In two pieces as in one.
  EXPECT_EQ(crc32c_extend(crc32c_extend(0, bytes.data(), 100), bytes.data() + 100, 4900),
            crc32c_extend(0, bytes.data(), 5000));
}

// A trailer of `count` entries, the folders named and a map of step `step`: its bytes, end
// record included.
std::string trailer_of(uint32_t count, const std::vector<std::string>& folders, uint32_t step) {
  std::vector<unsigned char> bytes(count * trailer_entry_size);
  trailer_end end{};
  end.entry_count = count;
  end.folder_count = static_cast<uint32_t>(folders.size());
  end.map_step = step;
  end.map_count = step == 0 ? 0 : (count + step - 1) / step;
  end.index_crc = 77;
  for (uint32_t k = 0; k < count; ++k) {
    put_trailer_entry(bytes.data() + k * trailer_entry_size,
                      trailer_entry{k * 3u, 0100755u, -5 + static_cast<int64_t>(k), 999999999u});
  }
  for (const std::string& name : folders) {
    const size_t at = bytes.size();
    bytes.resize(at + trailer_folder_fixed_size + name.size());
    end.folder_bytes += static_cast<uint32_t>(put_trailer_folder(
        bytes.data() + at,
        trailer_folder{name.data(), static_cast<uint32_t>(name.size()), 040700u, 1765700000, 5}));
  }
  for (uint32_t p = 0; p < end.map_count; ++p) {
    const std::string name = "m" + std::to_string(p * step);
    const size_t at = bytes.size();
    bytes.resize(at + trailer_map_fixed_size + name.size());
    end.map_bytes += static_cast<uint32_t>(put_trailer_map_point(
        bytes.data() + at, trailer_map_point{name.data(), static_cast<uint32_t>(name.size()), p}));
  }
  end.length = bytes.size() + trailer_end_size;
  unsigned char last[trailer_end_size];
  put_trailer_end(last, end, crc32c_extend(0, bytes.data(), bytes.size()));
  std::string t(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return t.append(reinterpret_cast<const char*>(last), trailer_end_size);
}

// Reads a trailer at the end of `file` (whose index ends at `data_end`); the reason of a refusal,
// "none" or "unknown version", or "" with the view filled.
std::string read(const std::string& file, int64_t data_end, uint32_t count, trailer_view* view) {
  if (file.size() < trailer_end_size) return "none";
  trailer_end end;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(file.data());
  switch (read_trailer_end(bytes + file.size() - trailer_end_size,
                           static_cast<int64_t>(file.size()), data_end, &end)) {
    case trailer_end_kind::none:
      return "none";
    case trailer_end_kind::unknown_version:
      return "unknown version";
    case trailer_end_kind::damaged:
      return "damaged";
    case trailer_end_kind::found:
      break;
  }
  const char* const why = read_trailer(bytes + file.size() - end.length, end, count, view);
  return why == nullptr ? "" : why;
}

TEST(ArchiveTrailer, WhatIsWrittenReadsBack) {
  const std::string file = std::string(40, 'x') + trailer_of(5, {"a", "a/empty"}, 2);
  trailer_view view;
  ASSERT_EQ(read(file, 40, 5, &view), "");
  EXPECT_EQ(view.index_crc, 77u);
  EXPECT_EQ(view.map_step, 2u);
  const trailer_entry last = trailer_entry_at(view, 4);
  EXPECT_EQ(last.crc, 12u);
  EXPECT_EQ(last.mode, 0100755u);
  EXPECT_EQ(last.seconds, -1);
  EXPECT_EQ(last.nanoseconds, 999999999u);
  size_t at = 0;
  trailer_folder folder;
  std::vector<std::string> names;
  while (next_trailer_folder(view, &at, &folder)) {
    names.emplace_back(folder.name, folder.name_length);
    EXPECT_EQ(folder.mode, 040700u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a/empty"}));
  at = 0;
  trailer_map_point point;
  names.clear();
  while (next_trailer_map_point(view, &at, &point)) names.emplace_back(point.name, point.name_length);
  EXPECT_EQ(names, (std::vector<std::string>{"m0", "m2", "m4"}));
  // The map alone, as a reader takes it from the file's end.
  trailer_end end;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(file.data());
  ASSERT_EQ(read_trailer_end(bytes + file.size() - trailer_end_size,
                             static_cast<int64_t>(file.size()), 40, &end),
            trailer_end_kind::found);
  trailer_view map;
  ASSERT_EQ(read_trailer_map(bytes + file.size() - trailer_end_size - end.map_bytes, end, &map),
            nullptr);
  at = 0;
  ASSERT_TRUE(next_trailer_map_point(map, &at, &point));
  EXPECT_EQ(std::string(point.name, point.name_length), "m0");
}

// A trailer damaged in each of its parts is refused with words that say where; one of a later
// version is read as if there were none; a plain archive has none.
TEST(ArchiveTrailer, DamageIsNamedAndNeverReadPast) {
  const std::string good = trailer_of(3, {"f"}, 1);
  const std::string pad(20, 'i');
  auto with = [&](size_t at, const std::string& bytes) {
    std::string t = good;
    t.replace(at, bytes.size(), bytes);
    return pad + t;
  };
  // The end record's CRC made right again over changed bytes.
  auto resealed = [&](std::string t) {
    const size_t crc_at = t.size() - trailer_end_size + 28;
    const uint32_t crc = crc32c_extend(0, t.data(), crc_at);
    for (int k = 0; k < 4; ++k) t[crc_at + k] = static_cast<char>(crc >> (8 * k));
    return pad + t;
  };
  const size_t end_at = good.size() - trailer_end_size;
  auto field = [&](size_t at, uint32_t value) {  // a u32 of the end record set
    std::string t = good;
    for (int k = 0; k < 4; ++k) t[end_at + at + k] = static_cast<char>(value >> (8 * k));
    return t;
  };
  std::string long_folder = good;
  long_folder[3 * trailer_entry_size] = 100;  // the folder's name length
  std::string wrong_version = good;
  wrong_version[end_at + 40] = 2;
  const struct {
    std::string file;
    const char* expected;
  } table[] = {
      {pad + good, ""},
      {with(30, "#"), "its checksum does not match its bytes"},
      {with(end_at + 24, "#"), "its checksum does not match its bytes"},  // the index's CRC
      {resealed(long_folder), "its folders are not the size they say"},
      // Counts and sizes that disagree with each other or the index.
      {resealed(field(0, 4)), "damaged"},
      {resealed(field(12, 2)), "its map is not the size it says"},
      {resealed(field(4, 2)), "its folders are not the size they say"},
      {resealed(field(16, 2)), "its map does not fit the index"},
      {pad + wrong_version, "unknown version"},
      {pad + "no trailer at all, just member bytes", "none"},
      // A length reaching into the index, or past the file.
      {std::string(2, 'i') + good, "damaged"},
  };
  for (const auto& row : table) {
    trailer_view view;
    EXPECT_EQ(read(row.file, 20, 3, &view), row.expected) << row.file.size() << " " << row.expected;
  }
  trailer_view counted;
  EXPECT_EQ(read(pad + good, 20, 4, &counted), "its count of members is not the index's");
  // Cut at every length: never found whole, never a read past the bytes (the sanitizers watch).
  const std::string file = pad + good;
  for (size_t cut = 0; cut < file.size(); ++cut) {
    trailer_view view;
    EXPECT_NE(read(file.substr(0, cut), 20, 3, &view), "") << cut;
  }
}

}  // namespace
