// How reads of archives on a web server go in requests: a small read asks for little, a large
// one goes in parts side by side, pieces come in order, many members in one call, reads in order
// fetched ahead, a part that fails fails the read, and threads reading at once. nginx on
// 127.0.0.1 (and a misbehaving server of the tests' own), stopped when each test ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/qar.h"
#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"
#include "tests/support/web_server_posix.h"

namespace fs = std::filesystem;

namespace {

// A small read in the middle of a large member asks for little more than its bytes, so that a
// body left unread costs little; reads that go on in order ask for more and more at once.
TEST_F(Url, ASmallReadFetchesLittle) {
  scoped_temp_dir dir;
  const std::string data = random_bytes(64 << 20, 50);
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of({{"big", data}}));
  web_server server(dir / "server", dir / "www");
  qar_archive* const archive = open_url_or_fail(server.url("a.qar"));
  ASSERT_NE(archive, nullptr);
  std::string piece(4096, '\0');
  size_t got = 0;
  ASSERT_EQ(qar_read(archive, 0, 10 << 20, &piece[0], piece.size(), &got), QAR_OK);
  EXPECT_TRUE(piece == data.substr(10 << 20, 4096));
  qar_close(archive);
  // (The open's two, then the read's.)
  const auto requests = server.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_LE(std::stoll(requests[2].substr(4)), 4096 + (256 << 10)) << requests[2];
}

// A large read goes in parts of 8 MiB side by side, each asked for exactly: the bytes sent are
// the member's; one connection asks for it in one request.
TEST_F(Url, ALargeReadGoesInPartsSideBySide) {
  scoped_temp_dir dir;
  const std::string data = random_bytes((40 << 20) + 5, 51);
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of({{"big", data}}));
  web_server server(dir / "server", dir / "www");
  for (const int connections : {4, 1}) {
    SCOPED_TRACE(connections);
    server.forget_requests();
    qar_archive* const archive = open_url_or_fail(server.url("a.qar"));
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(qar_url_set_connections(archive, 0), QAR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(qar_url_set_connections(archive, 17), QAR_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(qar_url_set_connections(archive, connections), QAR_OK);
    std::string whole(data.size(), '\0');
    size_t got = 0;
    ASSERT_EQ(qar_read(archive, 0, 0, &whole[0], whole.size(), &got), QAR_OK);
    EXPECT_EQ(got, data.size());
    EXPECT_TRUE(whole == data);
    qar_close(archive);
    // The open's two (the file's first and last 64 KiB), then the parts: the last part, of
    // 5 bytes, came with the file's end.
    const size_t expected = connections == 1 ? 3 : 2 + 5;
    const auto requests = server.requests(expected);
    ASSERT_EQ(requests.size(), expected);
    long long sent = 0;
    for (size_t k = 2; k < requests.size(); ++k) {
      const long long bytes = std::stoll(requests[k].substr(4));
      if (connections > 1) {
        EXPECT_LE(bytes, 8 << 20) << requests[k];
      }
      sent += bytes;
    }
    EXPECT_LE(sent, static_cast<long long>(data.size()));
  }
  // A file's archive takes no such number.
  write_file(dir / "b.qar", archive_of({{"b", "b"}}));
  qar_archive* local = nullptr;
  ASSERT_EQ(qar_open_path((dir / "b.qar").c_str(), &local, nullptr), QAR_OK);
  EXPECT_EQ(qar_url_set_connections(local, 4), QAR_ERROR_INVALID_ARGUMENT);
  qar_close(local);
}

// qar_read_pieces hands a large member over in order, part after part, however the parts come;
// a handler that stops ends the read, with few parts fetched past it.
TEST_F(Url, PiecesComeInOrder) {
  scoped_temp_dir dir;
  const std::string data = random_bytes((50 << 20) + 7, 53);
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of({{"big", data}}));
  write_file(dir / "a.qar", archive_of({{"big", data}}));
  web_server server(dir / "server", dir / "www");
  struct taken {
    std::string bytes;
    size_t pieces = 0;
    size_t largest = 0;
    size_t stop_after = 0;  // 0: never
  };
  const qar_piece_handler take = [](void* context, const void* bytes, size_t size) {
    taken* const t = static_cast<taken*>(context);
    t->bytes.append(static_cast<const char*>(bytes), size);
    t->largest = size > t->largest ? size : t->largest;
    return ++t->pieces == t->stop_after ? QAR_ERROR_CHANGED : QAR_OK;
  };
  qar_archive* const remote = open_url_or_fail(server.url("a.qar"));
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(qar_url_set_connections(remote, 3), QAR_OK);
  qar_archive* local = nullptr;
  ASSERT_EQ(qar_open_path((dir / "a.qar").c_str(), &local, nullptr), QAR_OK);
  for (qar_archive* const archive : {remote, local}) {
    taken whole;
    ASSERT_EQ(qar_read_pieces(archive, 0, 0, take, &whole), QAR_OK);
    EXPECT_TRUE(whole.bytes == data);
    EXPECT_LE(whole.largest, size_t{8} << 20);
    taken from_middle;
    ASSERT_EQ(qar_read_pieces(archive, 0, 20 << 20, take, &from_middle), QAR_OK);
    EXPECT_TRUE(from_middle.bytes == data.substr(20 << 20));
  }
  server.forget_requests();
  taken stopped;
  stopped.stop_after = 2;
  EXPECT_EQ(qar_read_pieces(remote, 0, 0, take, &stopped), QAR_ERROR_CHANGED);
  EXPECT_TRUE(stopped.bytes == data.substr(0, stopped.bytes.size()));
  EXPECT_EQ(stopped.pieces, 2u);
  // (Parts in flight when it stopped end; none is asked for after: at most the two handed over,
  // the three slots' and one more.)
  EXPECT_LE(server.requests().size(), 6u);
  qar_close(remote);
  qar_close(local);
}

// Many members in one call: read side by side, neighbours as one range (fewer requests than
// members), each member's bytes in its own buffer whatever the order asked; the same from a file.
TEST_F(Url, ManyMembersAreReadInOneCall) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; k < 300; ++k) {
    members.push_back({"m" + std::to_string(1000 + k), random_bytes(16384 + k, 200 + k)});
  }
  members.push_back({"large", random_bytes(20 << 20, 54)});
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of(members));
  write_file(dir / "a.qar", archive_of(members));
  web_server server(dir / "server", dir / "www");
  qar_archive* const remote = open_url_or_fail(server.url("a.qar"));
  ASSERT_NE(remote, nullptr);
  qar_archive* local = nullptr;
  ASSERT_EQ(qar_open_path((dir / "a.qar").c_str(), &local, nullptr), QAR_OK);
  // Out of order, a repeat, neighbours and far ones, and the large member.
  const std::vector<uint32_t> asked = {299, 3, 4, 5, 150, 3, 300, 0, 298, 77};
  for (qar_archive* const archive : {remote, local}) {
    server.forget_requests();
    std::vector<std::string> got(asked.size());
    std::vector<void*> buffers;
    for (size_t k = 0; k < asked.size(); ++k) {
      got[k].resize(members[asked[k]].second.size());
      buffers.push_back(&got[k][0]);
    }
    ASSERT_EQ(qar_read_members(archive, asked.data(), asked.size(), buffers.data(), nullptr), QAR_OK);
    for (size_t k = 0; k < asked.size(); ++k) {
      EXPECT_TRUE(got[k] == members[asked[k]].second) << asked[k];
    }
  }
  // 3, 4, 5 as one range; 298 and 299 as one; the large member in its parts.
  EXPECT_LE(server.requests().size(), 10u);
  const uint32_t past[] = {2, 301};
  void* nowhere[] = {nullptr, nullptr};
  EXPECT_EQ(qar_read_members(remote, past, 2, nowhere, nullptr), QAR_ERROR_INVALID_ARGUMENT);
  qar_close(remote);
  qar_close(local);
  // A member cut short is named by its place.
  const std::string whole = archive_of({{"a", "1"}, {"b", random_bytes(100000, 55)}});
  write_file(dir / "www/cut.qar", whole.substr(0, whole.size() - 10));
  qar_archive* const cut = open_url_or_fail(server.url("cut.qar"));
  ASSERT_NE(cut, nullptr);
  const uint32_t both[] = {0, 1};
  std::string a(1, '\0');
  std::string b(100000, '\0');
  void* into[] = {&a[0], &b[0]};
  size_t failed = 99;
  EXPECT_EQ(qar_read_members(cut, both, 2, into, &failed), QAR_ERROR_SHORT_FILE);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(a, "1");
  qar_close(cut);
}

// A part cut short, answered with other bytes, or of an archive replaced since: the read fails
// with the server's words, and nothing of the member is written.
TEST_F(Url, APartThatFailsFailsTheWholeRead) {
  if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"head", "h"}, {"tail", random_bytes(20 << 20, 52)}}));
  const std::pair<const char*, const char*> table[] = {
      {"cut", "qar: tail: the reply was cut short: "},
      {"wrong", "qar: tail: the server sent bytes "},
      {"replaced", "qar: tail: the archive changed on the server since it was opened\n"},
  };
  for (const auto& [mode, message_start] : table) {
    SCOPED_TRACE(mode);
    const misbehaving_server server(dir / "a.qar", mode, dir / "server.out");
    const int port = server.port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.qar";
    const program_result read = run_program(
        "qar", {"cat", "--connections", "4", "--timeout", "2", url, "tail"}, dir.path());
    EXPECT_EQ(read.exit_code, 1);
    EXPECT_EQ(read.err.rfind(message_start, 0), 0u) << read.err;
    EXPECT_EQ(read.out.size(), 0u);
  }
  const program_result mistaken = run_program("qar", {"cat", "--connections", "17", "x", "y"}, dir.path());
  EXPECT_EQ(mistaken.exit_code, 2);
  EXPECT_EQ(mistaken.err.rfind("qar: --connections takes a number from 1 to 16\n", 0), 0u)
      << mistaken.err;
}

// Reads that go on in order through a long run (a member read piece by piece, as a mount reads
// it; a large index at its open) are fetched ahead in parts side by side: every byte as it is, no
// part past 8 MiB, a part a connection at most for a reader that stops early; a part that fails
// ends the read with the server's words, never with other bytes.
TEST_F(Url, ReadsInOrderAreFetchedAheadInParts) {
  scoped_temp_dir dir;
  const std::string data = random_bytes((40 << 20) + 9, 56);
  std::vector<std::pair<std::string, std::string>> many;
  for (int k = 0; k < 900000; ++k) many.push_back({"n" + std::to_string(1000000 + k), ""});
  many.back().second = "last";
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of({{"big", data}}));
  write_file(dir / "www/many.qar", archive_of(many));
  write_file(dir / "a.qar", archive_of({{"big", data}}));
  web_server server(dir / "server", dir / "www");
  constexpr size_t piece = 128 * 1024;
  auto read_in_pieces = [&](qar_archive* archive, size_t upto, std::string* got) {
    got->assign(upto, '\0');
    for (size_t at = 0; at < upto; at += piece) {
      size_t taken = 0;
      const size_t wanted = upto - at < piece ? upto - at : piece;
      const qar_result result = qar_read(archive, 0, at, &(*got)[at], wanted, &taken);
      if (result != QAR_OK || taken != wanted) {
        got->resize(at);
        return result == QAR_OK ? QAR_ERROR_SHORT_FILE : result;
      }
    }
    return QAR_OK;
  };
  qar_archive* archive = open_url_or_fail(server.url("a.qar"));
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(qar_url_set_connections(archive, 4), QAR_OK);
  server.forget_requests();
  std::string whole;
  ASSERT_EQ(read_in_pieces(archive, data.size(), &whole), QAR_OK);
  EXPECT_TRUE(whole == data);
  // The first piece on its own, then the rest in five parts. (On a loaded machine one piece
  // in a run went its own way once, a request of its own size more: the parts' bytes are
  // still fetched once, as the bound on the bytes sent says.)
  auto requests = server.requests(6);
  EXPECT_GE(requests.size(), 6u);
  EXPECT_LE(requests.size(), 7u) << testing::PrintToString(requests);
  long long sent = 0;
  for (const std::string& request : requests) {
    const long long bytes = std::stoll(request.substr(4));
    EXPECT_LE(bytes, 8 << 20) << request;
    sent += bytes;
  }
  EXPECT_LE(sent, static_cast<long long>(data.size()) + 512 * 1024);
  // A reader who stops after 1 MiB: a part on each of the four connections at most.
  server.forget_requests();
  std::string head;
  ASSERT_EQ(read_in_pieces(archive, 1 << 20, &head), QAR_OK);
  EXPECT_TRUE(head == data.substr(0, 1 << 20));
  qar_close(archive);
  EXPECT_LE(server.requests().size(), 5u);

  // A large index: the same bytes listed as from the disk, the first range (and the file's end
  // beside it) then a part on each of the eight connections.
  server.forget_requests();
  const program_result listed = run_program("qar", {"list", server.url("many.qar")}, dir.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 900000);
  EXPECT_EQ(listed.out.substr(listed.out.size() - 9), "n1899999\n");
  // (A body of a.qar left paused may be logged late, when its connection closes.)
  requests = server.requests(10);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find("/many.qar") != std::string::npos; }),
            10);
  const program_result last = run_program("qar", {"cat", server.url("many.qar"), "n1899999"}, dir.path());
  EXPECT_EQ(last.out, "last");

  if (std::system("command -v python3 > /dev/null 2>&1") != 0) return;
  for (const char* mode : {"cut", "replaced"}) {
    SCOPED_TRACE(mode);
    const misbehaving_server bad(dir / "a.qar", mode, dir / "server.out");
    archive = open_url_or_fail("http://127.0.0.1:" + std::to_string(bad.port) + "/a.qar");
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(qar_url_set_connections(archive, 4), QAR_OK);
    std::string some;
    EXPECT_EQ(read_in_pieces(archive, data.size(), &some), QAR_ERROR_SOURCE);
    EXPECT_TRUE(some == data.substr(0, some.size()));
    qar_close(archive);
  }
}

// Sixteen threads reading members at random over one archive get every member's bytes (the
// ThreadSanitizer build runs this one for races between them).
TEST_F(Url, ThreadsReadingAtOnceGetTheirBytes) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; k < 64; ++k) {
    members.push_back({"m" + std::to_string(100 + k), random_bytes((k % 7 + 1) * 50000, 100 + k)});
  }
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of(members));
  web_server server(dir / "server", dir / "www");
  qar_archive* const archive = open_url_or_fail(server.url("a.qar"));
  ASSERT_NE(archive, nullptr);
  std::vector<int> wrong(16, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 24; ++k) {
        const auto& member = members[(t * 29 + k * 13) % members.size()];
        if (read_member(archive, member.first, (t % 3 + 1) * 40000) != member.second) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  qar_close(archive);
  EXPECT_EQ(wrong, std::vector<int>(16, 0));
}

}  // namespace
