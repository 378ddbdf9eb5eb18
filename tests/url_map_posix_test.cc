// A few names read from a large archive on a server through the map of its index that the
// trailer carries: the same bytes and words as from the disk, for a few requests and bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/qar.h"
#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"
#include "tests/support/web_server_posix.h"

namespace {

// Names that a server's paths would take another way, a member over 1 MiB, and one that sorts
// after every other (the last stretch of the index, whose end the map does not give).
const std::vector<std::pair<std::string, std::string>>& unusual_members() {
  static const std::vector<std::pair<std::string, std::string>> members = {
      {".hidden", "one dot"},
      {"d/a..b.", "dots"},
      {"q?x=1", "question"},
      {"h#frag", "hash"},
      {"p%41%2F", "percent"},
      {"sp ace", "space"},
      {"big", random_bytes((3 << 20) / 2 + 7, 61)},
      {"\xc3\xbc" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9", "last of all"},
  };
  return members;
}

// 20,000 small members and the unusual ones, written with a trailer (and so a map).
std::string write_large_archive(const std::string& path) {
  qar_writer* writer = nullptr;
  EXPECT_EQ(qar_writer_create_path(path.c_str(), &writer), QAR_OK);
  EXPECT_EQ(qar_writer_set_trailer(writer, 1), QAR_OK);
  char name[32];
  for (int k = 0; k < 20000; ++k) {
    std::snprintf(name, sizeof name, "m/%05d", k);
    const std::string bytes = "value " + std::to_string(k);
    EXPECT_EQ(qar_writer_add_bytes(writer, name, std::strlen(name), bytes.data(), bytes.size(),
                                   nullptr),
              QAR_OK);
  }
  for (const auto& m : unusual_members()) {
    EXPECT_EQ(qar_writer_add_bytes(writer, m.first.data(), m.first.size(), m.second.data(),
                                   m.second.size(), nullptr),
              QAR_OK);
  }
  EXPECT_EQ(qar_writer_finish(writer, nullptr), QAR_OK);
  qar_writer_close(writer);
  return read_file(path);
}

// The bytes the server sent for each request, from its log ("206 65536 GET ...").
long long bytes_sent(const std::vector<std::string>& requests) {
  long long sent = 0;
  for (const std::string& request : requests) sent += std::stoll(request.substr(4));
  return sent;
}

// Every unusual name, a small member of the middle and one that is not there come out of
// `qar cat` as from the disk; one member costs few requests and few bytes besides its own.
TEST_F(Url, AFewNamesOfALargeArchiveAreFoundThroughItsMap) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  write_large_archive(dir / "www/large.qar");
  web_server server(dir / "server", dir / "www");
  const std::string path = "www/large.qar";
  const std::string url = server.url("large.qar");
  std::vector<std::string> names = {"m/12345", "not there"};
  for (const auto& m : unusual_members()) names.push_back(m.first);
  std::vector<std::string> local = {"cat", path};
  std::vector<std::string> remote = {"cat", url};
  local.insert(local.end(), names.begin(), names.end());
  remote.insert(remote.end(), names.begin(), names.end());
  expect_same_run(local, remote, path, url, dir.path());
  for (const auto& m : unusual_members()) {
    SCOPED_TRACE(m.first);
    server.forget_requests();
    const program_result one = run_program("qar", {"cat", url, m.first}, dir.path());
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_TRUE(one.out == m.second);
    // The first and the last 64 KiB side by side, a stretch of index with its checksums side by
    // side, the member (and, for the last name, the rest of its stretch at most).
    // (A member read in pieces asks for up to 256 KiB past its first pieces, as from any
    // archive on a server.)
    const long long read_ahead = m.second.size() > (1 << 20) ? 2 * (256 << 10) : 0;
    const auto requests = server.requests(4);
    EXPECT_LE(requests.size(), 6u) << testing::PrintToString(requests);
    EXPECT_LE(bytes_sent(requests),
              static_cast<long long>(m.second.size()) + (256 << 10) + read_ahead)
        << testing::PrintToString(requests);
  }
}

// Through the library: the handle holds the names found, each once, reads them checked, and is
// no archive to verify; a member changed on the server fails its check as it does from the disk.
TEST_F(Url, AHandleOpenedForNamesHoldsThoseFound) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  const std::string bytes = write_large_archive(dir / "www/large.qar");
  web_server server(dir / "server", dir / "www");
  const std::string url = server.url("large.qar");
  const std::string big = unusual_members()[6].second;
  const qar_name wanted[] = {{"big", 3}, {"m/00007", 7}, {"nowhere", 7}, {"big", 3}};
  qar_archive* archive = nullptr;
  char message[256];
  ASSERT_EQ(qar_open_url_members(url.c_str(), nullptr, 0, wanted, 4, &archive, nullptr, message,
                                 sizeof message),
            QAR_OK)
      << message;
  EXPECT_EQ(qar_is_partial(archive), 1);
  ASSERT_EQ(qar_count(archive), 2u);
  uint32_t index = 0;
  ASSERT_EQ(qar_find(archive, "big", 3, &index), QAR_OK);
  std::string read(big.size(), '\0');
  size_t got = 0;
  EXPECT_EQ(qar_read(archive, index, 0, &read[0], read.size(), &got), QAR_OK);
  EXPECT_TRUE(read == big);
  ASSERT_EQ(qar_find(archive, "m/00007", 7, &index), QAR_OK);
  std::string small(7, '\0');
  EXPECT_EQ(qar_read(archive, index, 0, &small[0], small.size(), &got), QAR_OK);
  EXPECT_EQ(small, "value 7");
  EXPECT_EQ(qar_verify(archive, [](void*, const qar_finding*) -> int { return QAR_OK; }, nullptr),
            QAR_ERROR_INVALID_ARGUMENT);
  qar_close(archive);

  // A small archive, or one without a map, is opened whole.
  write_file(dir / "www/small.qar", example_archive());
  const std::string small_url = server.url("small.qar");
  ASSERT_EQ(qar_open_url_members(small_url.c_str(), nullptr, 0, wanted, 1, &archive, nullptr,
                                 message, sizeof message),
            QAR_OK)
      << message;
  EXPECT_EQ(qar_is_partial(archive), 0);
  EXPECT_EQ(qar_count(archive), 2u);
  qar_close(archive);

  // One byte of the large member changed on the server.
  std::string changed = bytes;
  const size_t at = changed.find(big.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  changed[at + 1000000] ^= 0x20;
  write_file(dir / "www/changed.qar", changed);
  write_file(dir / "changed.qar", changed);
  expect_same_run({"cat", "changed.qar", "big"}, {"cat", server.url("changed.qar"), "big"},
                  "changed.qar", server.url("changed.qar"), dir.path());
}

// A map that does not agree with the index (one of its names changed) is not followed: the
// archive is opened whole, and reads as from the disk (whose trailer no longer matches its CRC).
TEST_F(Url, AMapThatDisagreesWithTheIndexIsNotFollowed) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  std::string bytes = write_large_archive(dir / "www/large.qar");
  auto u32_at = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  const size_t end_record = bytes.size() - 52;
  const size_t map = end_record - u32_at(end_record + 20);
  const size_t second_point = map + 4 + u32_at(map) + 4;
  ASSERT_EQ(bytes.substr(second_point + 4, 2), "m/");
  bytes[second_point + 4 + 2] ^= 0x01;
  write_file(dir / "www/large.qar", bytes);
  write_file(dir / "large.qar", bytes);
  web_server server(dir / "server", dir / "www");
  const std::string url = server.url("large.qar");
  // (From the disk the bytes go out before their check fails; from a server small members are
  // fetched ahead and checked first: the words and the exit code are the same.)
  const program_result here = run_program("qar", {"cat", "large.qar", "m/01500", "m/00002"}, dir.path());
  const program_result there = run_program("qar", {"cat", url, "m/01500", "m/00002"}, dir.path());
  EXPECT_EQ(there.exit_code, 1);
  EXPECT_EQ(here.exit_code, 1);
  EXPECT_EQ(there.err, here.err);
  EXPECT_EQ(there.err,
            "qar: m/01500: the archive's checksums are damaged\n"
            "qar: m/00002: the archive's checksums are damaged\n");
  expect_same_run({"cat", "--no-check", "large.qar", "m/01500", "big"},
                  {"cat", "--no-check", url, "m/01500", "big"}, "large.qar", url, dir.path());
}

}  // namespace
