#include "common/archive_trailer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crc32c.h"

namespace {

// The check value every CRC-32C implementation gives for "123456789", and the instruction's way
// against the tables' at every length and alignment around the eight-byte steps.
TEST(Crc32c, GivesTheStandardValuesEitherWay) {
  EXPECT_EQ(crc32c_extend(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_extend_by_tables(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_extend(0, "", 0), 0u);
  std::vector<unsigned char> bytes(300);
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(k * 131 + 7);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length = 0; start + length <= bytes.size(); length += 7) {
      ASSERT_EQ(crc32c_extend(0, bytes.data() + start, length),
                crc32c_extend_by_tables(0, bytes.data() + start, length))
          << start << " " << length;
    }
  }
  // In two pieces as in one.
  EXPECT_EQ(crc32c_extend(crc32c_extend(0, bytes.data(), 100), bytes.data() + 100, 200),
            crc32c_extend(0, bytes.data(), 300));
}

struct built {
  std::string bytes;  // the body, then the end record
};

built trailer_of(uint32_t count, const std::vector<std::string>& folders, uint32_t step) {
  std::vector<unsigned char> body(trailer_head_size + count * trailer_entry_size);
  uint32_t points = step == 0 ? 0 : (count + step - 1) / step;
  put_trailer_head(body.data(), count, static_cast<uint32_t>(folders.size()), points, step, 77);
  for (uint32_t k = 0; k < count; ++k) {
    put_trailer_entry(body.data() + trailer_head_size + k * trailer_entry_size,
                      trailer_entry{k * 3u, 0100755u, -5 + static_cast<int64_t>(k), 999999999u});
  }
  for (const std::string& name : folders) {
    const size_t at = body.size();
    body.resize(at + 20 + name.size());
    put_trailer_folder(body.data() + at, trailer_folder{name.data(),
                                                        static_cast<uint32_t>(name.size()),
                                                        040700u, 1765700000, 5});
  }
  for (uint32_t p = 0; p < points; ++p) {
    const std::string name = "m" + std::to_string(p * step);
    const size_t at = body.size();
    body.resize(at + 8 + name.size());
    put_trailer_map_point(body.data() + at,
                          trailer_map_point{name.data(), static_cast<uint32_t>(name.size()), p});
  }
  unsigned char end[trailer_end_size];
  put_trailer_end(end, crc32c_extend(0, body.data(), body.size()), body.size() + trailer_end_size);
  built b;
  b.bytes.assign(reinterpret_cast<const char*>(body.data()), body.size());
  b.bytes.append(reinterpret_cast<const char*>(end), trailer_end_size);
  return b;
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
  const char* const why = read_trailer_body(bytes + file.size() - end.length,
                                            end.length - trailer_end_size, end, count, view);
  return why == nullptr ? "" : why;
}

TEST(ArchiveTrailer, WhatIsWrittenReadsBack) {
  const std::string file = std::string(40, 'x') + trailer_of(5, {"a", "a/empty"}, 2).bytes;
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
}

// A trailer damaged in each of its parts is refused with words that say where; one of a later
// version is read as if there were none; a plain archive has none.
TEST(ArchiveTrailer, DamageIsNamedAndNeverReadPast) {
  const std::string good = trailer_of(3, {"f"}, 1).bytes;
  const std::string pad(20, 'i');
  auto with = [&](size_t at, const std::string& bytes) {
    std::string t = good;
    t.replace(at, bytes.size(), bytes);
    return pad + t;
  };
  auto resealed = [&](std::string t) {  // the body's CRC made right again
    unsigned char end[trailer_end_size];
    put_trailer_end(end, crc32c_extend(0, t.data(), t.size() - trailer_end_size), t.size());
    t.replace(t.size() - trailer_end_size, trailer_end_size, reinterpret_cast<const char*>(end),
              trailer_end_size);
    return pad + t;
  };
  std::string wrong_count = good;
  wrong_count[4] = 9;
  std::string long_folder = good;
  long_folder[trailer_head_size + 3 * trailer_entry_size] = 100;
  std::string wrong_map = good;
  wrong_map[12] = 2;  // two points for three entries of step 1
  std::string wrong_version = good;
  wrong_version[good.size() - 12] = 2;
  const struct {
    std::string file;
    const char* expected;
  } table[] = {
      {pad + good, ""},
      {with(30, "#"), "its checksum does not match its bytes"},
      {resealed(wrong_count), "its count of members is not the index's"},
      {resealed(long_folder), "its folders run past its end"},
      {resealed(wrong_map), "its map does not fit the index"},
      {pad + "QARX" + good.substr(4), "its checksum does not match its bytes"},
      {resealed(good.substr(0, good.size() - trailer_end_size) + "extra" +
                good.substr(good.size() - trailer_end_size)),
       "it holds bytes after its map"},
      {pad + wrong_version, "unknown version"},
      {pad + "no trailer at all, just member bytes", "none"},
      // A length reaching into the index, or past the file.
      {std::string(2, 'i') + good, "damaged"},
  };
  for (const auto& row : table) {
    trailer_view view;
    EXPECT_EQ(read(row.file, 20, 3, &view), row.expected) << row.file.size();
  }
  // Cut at every length: never found whole, never a read past the bytes (the sanitizers watch).
  const std::string file = pad + good;
  for (size_t cut = 0; cut < file.size(); ++cut) {
    trailer_view view;
    EXPECT_NE(read(file.substr(0, cut), 20, 3, &view), "") << cut;
  }
}

}  // namespace
