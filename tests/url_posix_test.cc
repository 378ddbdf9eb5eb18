// Archives on web servers: a real nginx on 127.0.0.1, set up by each test in its own folder
// (TLS with a certificate made at test time), and a server of the tests' own that misbehaves on
// purpose. Every server a test starts is stopped when the test ends, however it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/qar.h"
#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"
#include "tests/support/web_server_posix.h"

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> sample_files() {
  return {{"empty", ""},
          {"small", "a few bytes"},
          {"d/inner", random_bytes(3000, 1)},
          {"d/e/deep", random_bytes(100, 2)},
          {"large", random_bytes(3 * 1024 * 1024 + 17, 3)},
          {"later", random_bytes(70000, 4)}};
}

// Archives that qarpack and qar pack wrote read over HTTP as they read from the disk: list,
// list -l, cat, extract, verify. A small archive opens with two requests side by side (its first
// and its last 64 KiB), and extracting a whole archive costs a request per MiB or less.
TEST_F(Url, ArchivesReadOverHttpAsFromTheDisk) {
  scoped_temp_dir dir;
  const auto files = sample_files();
  write_tree(dir / "tree", files);
  make_directory(dir / "www");
  ASSERT_EQ(run_program("qar", {"pack", "-o", "www/tree.qar", "-C", "tree", "."}, dir.path())
                .exit_code,
            0);
  make_directory(dir / "flat");
  for (const auto& f : files) {
    if (f.first.find('/') == std::string::npos) write_file(dir / ("flat/" + f.first), f.second);
  }
  // (qar pack and qarpack write the same bytes for a flat folder: the tree archive differs.)
  ASSERT_EQ(run_program("qarpack", {"flat", "www/flat.qar"}, dir.path()).exit_code, 0);
  write_file(dir / "www/example.qar", example_archive());
  web_server server(dir / "server", dir / "www");
  std::map<std::string, std::string> flat_files;
  for (const auto& f : files) {
    if (f.first.find('/') == std::string::npos) flat_files[f.first] = f.second;
  }
  const std::map<std::string, std::map<std::string, std::string>> contents = {
      {"tree.qar", files}, {"flat.qar", flat_files}, {"example.qar", {{"A.txt", "hi"}, {"b.dat", "\1\2\3"}}}};
  for (const auto& archive : contents) {
    const std::string& name = archive.first;
    SCOPED_TRACE(name);
    const std::string path = "www/" + name;
    const std::string url = server.url(name);
    expect_same_run({"list", path}, {"list", url}, path, url, dir.path());
    expect_same_run({"list", "-l", path}, {"list", "-l", url}, path, url, dir.path());
    expect_same_run({"verify", path}, {"verify", url}, path, url, dir.path());
    expect_same_run({"cat", path, "later", "small", "missing"}, {"cat", url, "later", "small", "missing"},
                    path, url, dir.path());
    fs::remove_all(dir / "out");
    make_directory(dir / "out");
    server.forget_requests();
    const program_result extracted = run_program("qar", {"extract", url, "-C", "out"}, dir.path());
    EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
    std::map<std::string, std::string> expected = archive.second;
    if (name == "tree.qar") expected.insert({{"d", "<dir>"}, {"d/e", "<dir>"}});
    EXPECT_EQ(tree_snapshot(dir / "out"), expected);
    const auto requests = server.requests();
    EXPECT_LE(requests.size(), fs::file_size(dir / path) / (1 << 20) + 2)
        << testing::PrintToString(requests);
  }
  server.forget_requests();
  EXPECT_EQ(run_program("qar", {"list", server.url("example.qar")}, dir.path()).out,
            "A.txt\nb.dat\n");
  // (The open asks for the file's first 64 KiB and, beside it, its last: the same 43 bytes.)
  EXPECT_EQ(server.requests(2), std::vector<std::string>(2, "206 43 GET /example.qar HTTP/1.1"));
}

// An index larger than the first request brings takes one more request, whatever its size
// (besides the file's end, asked for beside the first); a member read on its own takes one more
// at most.
TEST_F(Url, ALargeIndexTakesTwoRequestsAndAMemberOne) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members;
  for (int k = 0; k < 20000; ++k) {
    members.push_back({"member-" + std::to_string(100000 + k), std::to_string(k)});
  }
  make_directory(dir / "www");
  write_file(dir / "www/many.qar", archive_of(members));
  web_server server(dir / "server", dir / "www");
  const program_result listed = run_program("qar", {"list", server.url("many.qar")}, dir.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 20000);
  EXPECT_EQ(server.requests(3).size(), 3u);
  server.forget_requests();
  const program_result member =
      run_program("qar", {"cat", server.url("many.qar"), "member-119999"}, dir.path());
  EXPECT_EQ(member.out, "19999");
  EXPECT_LE(server.requests(2).size(), 3u);
  // Many names, fetched several at a time, come out in the order named, repeats and all.
  std::vector<std::string> names = {"cat", "many.qar"};
  for (int k = 0; k < 300; ++k) names.push_back("member-" + std::to_string(100000 + (k * 7919) % 20000));
  names.push_back("member-100003");
  names.push_back("missing");
  names.push_back("member-100003");
  const program_result here = run_program("qar", names, dir / "www");
  names[1] = server.url("many.qar");
  const program_result there = run_program("qar", names, dir.path());
  EXPECT_EQ(there.exit_code, 1);
  EXPECT_EQ(there.out, here.out);
  EXPECT_EQ(there.err, here.err);
  EXPECT_EQ(there.err, "qar: missing: not in the archive\n");
}

// What the server or the connection says goes into the message, exit 1, and the URL's
// credentials never appear.
TEST_F(Url, FailuresOfTheServerAreNamed) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  write_file(dir / "www/big.qar", archive_of({{"x", std::string(64 << 20, 'x')}}));
  web_server server(dir / "server", dir / "www");
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_local_port()) + "/a.qar";
  struct failure {
    std::string url;
    std::string message_start;
  };
  const failure table[] = {
      {server.url("missing.qar"), "HTTP 404 Not Found"},
      {server.url("forbidden/big.qar"), "HTTP 403 Forbidden"},
      {server.url("error/big.qar"), "HTTP 500 Internal Server Error"},
      {server.url("noranges/big.qar"),
       "the server does not answer range requests (it sent the whole file)"},
      {server.url("loop/"), "too many redirects: "},
      {closed, "could not connect: "},
  };
  for (const failure& f : table) {
    SCOPED_TRACE(f.url);
    const program_result listed = run_program("qar", {"list", f.url}, dir.path());
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err.rfind("qar: " + f.url + ": " + f.message_start, 0), 0u) << listed.err;
    EXPECT_EQ(listed.err.back(), '\n');
  }
  // The server that ignores ranges sent what the connection's buffers took before the client
  // hung up, not the 64 MiB file.
  for (const std::string& request : server.requests()) {
    if (request.find("/noranges/") == std::string::npos) continue;
    EXPECT_LT(std::stoll(request.substr(4)), 16 << 20) << request;
  }
  const std::string secret_url =
      "http://reader:s3cret@127.0.0.1:" + server.url("missing.qar").substr(17);
  const program_result hidden = run_program("qar", {"list", secret_url}, dir.path());
  EXPECT_EQ(hidden.err, "qar: " + server.url("missing.qar") + ": HTTP 404 Not Found\n");
  // Nor a signed URL's token, nor the credentials of a scheme written in capitals.
  const program_result signed_url =
      run_program("qar", {"list", server.url("missing.qar?X-Amz-Signature=0ddba11")}, dir.path());
  EXPECT_EQ(signed_url.err, "qar: " + server.url("missing.qar") + ": HTTP 404 Not Found\n");
  const program_result capitals =
      run_program("qar", {"list", "HTTP://reader:s3cret@" + secret_url.substr(21)}, dir.path());
  EXPECT_EQ(capitals.err, "qar: HTTP://" + server.url("missing.qar").substr(7) + ": HTTP 404 Not Found\n");
  // A scheme in capitals is a URL all the same.
  EXPECT_EQ(run_program("qar", {"list", "Http://" + server.url("big.qar").substr(7)}, dir.path()).out,
            "x\n");
  // A redirect to the file is followed.
  EXPECT_EQ(run_program("qar", {"list", server.url("moved/big.qar")}, dir.path()).out, "x\n");
}

// Puts `bytes` at `path` in one rename, dated later than any file written now: a file the server
// serves replaced, its ETag another.
void replace_served_file(const std::string& path, const std::string& bytes) {
  write_file(path + ".new", bytes);
  const struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  utimes((path + ".new").c_str(), later);
  fs::rename(path + ".new", path);
}

// An archive replaced on the server while it is open fails its reads: never bytes of two files.
TEST_F(Url, AnArchiveReplacedWhileOpenFails) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  const std::string before = random_bytes(200000, 6);
  write_file(dir / "www/a.qar", archive_of({{"a", before}}));
  web_server server(dir / "server", dir / "www");
  qar_archive* archive = nullptr;
  char message[256];
  ASSERT_EQ(qar_open_url(server.url("a.qar").c_str(), nullptr, &archive, nullptr, message,
                         sizeof message),
            QAR_OK)
      << message;
  // The same size, other bytes, another time.
  replace_served_file(dir / "www/a.qar", archive_of({{"a", random_bytes(200000, 7)}}));
  std::string buffer(200000, '\0');
  size_t got = 0;
  EXPECT_EQ(qar_read(archive, 0, 100000, &buffer[0], 100000, &got), QAR_ERROR_SOURCE);
  EXPECT_EQ(got, 0u);
  char text[256];
  qar_source_failure(archive, text, sizeof text);
  EXPECT_STREQ(text, "the archive changed on the server since it was opened");
  qar_close(archive);
}

// Certificates are verified: a self-signed one fails unless --cacert names it.
TEST_F(Url, TlsCertificatesAreVerified) {
  if (std::system("command -v openssl > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  scoped_temp_dir dir;
  make_directory(dir / "www");
  write_file(dir / "www/example.qar", example_archive());
  write_file(dir / "www/large.qar", archive_of({{"large", random_bytes(100000, 5)}}));
  ASSERT_EQ(std::system(("cd '" + dir.path() +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                         "cert.pem -days 2 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 > /dev/null 2>&1")
                            .c_str()),
            0);
  web_server server(dir / "server", dir / "www", dir / "cert.pem", dir / "key.pem");
  const std::string url = server.url("example.qar");
  const program_result refused = run_program("qar", {"list", url}, dir.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("qar: " + url + ": TLS: ", 0), 0u) << refused.err;
  const program_result trusted =
      run_program("qar", {"list", "--cacert", dir / "cert.pem", url}, dir.path());
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "A.txt\nb.dat\n");
  // A mount's server, in the background, leaves the command's folder: a CA file named by a
  // relative path still verifies the connections it makes (for bytes past the first reply), and
  // the command's own are closed.
  const int fuse = open("/dev/fuse", O_RDWR);
  if (fuse < 0 || std::system("command -v fusermount3 > /dev/null 2>&1") != 0) {
    if (fuse >= 0) close(fuse);
    return;  // (mounts are tested where FUSE is at hand)
  }
  close(fuse);
  make_directory(dir / "mnt");
  struct unmounted_at_end {
    std::string folder;
    ~unmounted_at_end() { std::system(("fusermount3 -u '" + folder + "' 2> /dev/null").c_str()); }
  } unmount{dir / "mnt"};
  const program_result mounted = run_program(
      "qar", {"mount", "--cacert", "cert.pem", server.url("large.qar"), "mnt"}, dir.path());
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_TRUE(read_file(dir / "mnt/large") == random_bytes(100000, 5));
  EXPECT_EQ(run_program("qar", {"umount", "mnt"}, dir.path()).exit_code, 0);
}

// A server of the tests' own that cuts a reply short (every time it is asked again), stalls,
// sends another range than the one asked, or no validator: each read fails, naming why, and a
// stall ends within the timeout.
TEST_F(Url, RepliesCutStalledOrOtherThanAskedFail) {
  if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"head", "h"}, {"tail", random_bytes(300000, 8)}}));
  struct misbehaviour {
    const char* mode;
    std::string message_start;
  };
  const misbehaviour table[] = {
      {"cut", "qar: tail: the reply was cut short: "},
      {"stall", "qar: tail: timed out: "},
      {"wrong", "qar: tail: the server sent bytes 38-300036, not the range asked (37-300036)\n"},
      // Nothing would tell a replaced archive: nothing is read past the first reply.
      {"bare", "qar: tail: the server sends neither ETag nor Last-Modified, so only the first "
               "64 KiB can be read safely\n"},
  };
  for (const misbehaviour& m : table) {
    SCOPED_TRACE(m.mode);
    const misbehaving_server server(dir / "a.qar", m.mode, dir / "server.out");
    const int port = server.port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.qar";
    const auto started = std::chrono::steady_clock::now();
    const program_result read = run_program("qar", {"cat", "--timeout", "1", url, "tail"}, dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(read.exit_code, 1);
    EXPECT_EQ(read.err.rfind(m.message_start, 0), 0u) << read.err;
    EXPECT_LE(read.out.size(), 300000u - 65536u);
  }
}

// Every connection paused in a body that covers the next read, none of them near it: the read
// takes one of them for its own request at once (it used to wait for one to come free, forever).
TEST_F(Url, AReadNeverWaitsForConnectionsNoOneUses) {
  scoped_temp_dir dir;
  std::vector<std::pair<std::string, std::string>> members = {{"00pad", random_bytes(128 << 10, 1)}};
  for (int k = 0; k < 8; ++k) {
    members.push_back({"k" + std::to_string(k) + "a", random_bytes(1 << 10, 10 + k)});
    members.push_back({"k" + std::to_string(k) + "b", random_bytes(299 << 10, 20 + k)});
  }
  members.push_back({"k8", random_bytes(1 << 10, 30)});
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of(members));
  web_server server(dir / "server", dir / "www");
  const std::string url = server.url("a.qar");
  const int code = exit_code_within(20, [&] {
    qar_archive* const archive = open_url_or_fail(url);
    if (archive == nullptr) return 2;
    for (int k = 0; k < 8; ++k) {
      const std::string a = "k" + std::to_string(k) + "a";
      const std::string b = "k" + std::to_string(k) + "b";
      if (read_member(archive, a, 1 << 20) != members[1 + 2 * k].second) return 3;
      // Its first byte only: the body goes on to cover k8, paused.
      uint32_t index = 0;
      char byte = 0;
      size_t got = 0;
      if (qar_find(archive, b.data(), b.size(), &index) != QAR_OK ||
          qar_read(archive, index, 0, &byte, 1, &got) != QAR_OK || got != 1) {
        return 4;
      }
    }
    const bool right = read_member(archive, "k8", 1 << 20) == members.back().second;
    qar_close(archive);
    return right ? 0 : 5;
  });
  EXPECT_EQ(code, 0) << "-1: the reads did not end within 20 s";
}

// Without libcurl, or with one that lacks a function, a URL fails with the reason, exit 1 (it
// used to crash on the way out).
TEST_F(Url, WithoutLibcurlAUrlFailsPlainly) {
  scoped_temp_dir dir;
  make_directory(dir / "empty");
  write_file(dir / "empty/libcurl.so.4", "");
  const std::string unrelated = std::string(QAR_SOURCE_DIR) + "/tests/http/unrelated.c";
  make_directory(dir / "old");
  ASSERT_EQ(std::system(("cc -shared -fPIC -o '" + dir.path() + "/old/libcurl.so.4' '" +
                         unrelated + "'")
                            .c_str()),
            0);
  struct case_row {
    const char* folder;
    std::string message;
  };
  const case_row table[] = {
      // Not a library at all: what the loader says.
      {"empty", "libcurl cannot be loaded: " + dir.path() + "/empty/libcurl.so.4: file too short"},
      // A library without libcurl's functions.
      {"old", "libcurl is older than 7.84: a function is missing"},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(free_local_port()) + "/a.qar";
  for (const case_row& row : table) {
    SCOPED_TRACE(row.folder);
    setenv("LD_LIBRARY_PATH", (dir / row.folder).c_str(), 1);
    const program_result listed = run_program("qar", {"list", url}, dir.path());
    unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "qar: " + url + ": " + row.message + "\n");
  }
}

// A body left paused until the server gave up on it (nginx's send_timeout) is asked for again
// from where it stopped: the member comes whole.
TEST_F(Url, ABodyTheServerClosedIsAskedForAgain) {
  scoped_temp_dir dir;
  const std::string data = random_bytes(32 << 20, 40);
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of({{"big", data}}));
  web_server server(dir / "server", dir / "www");
  qar_archive* const archive = open_url_or_fail(server.url("impatient/a.qar"));
  ASSERT_NE(archive, nullptr);
  std::string bytes(data.size(), '\0');
  const size_t piece = 1 << 20;
  for (size_t done = 0; done < bytes.size(); done += piece) {
    // Halfway the reader stops for longer than the server waits: its body is closed.
    if (done == 8 * piece) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    size_t got = 0;
    ASSERT_EQ(qar_read(archive, 0, done, &bytes[done], piece, &got), QAR_OK) << done;
    ASSERT_EQ(got, piece);
  }
  EXPECT_TRUE(bytes == data);
  qar_close(archive);
  // The body that was closed, and the one that took up from there.
  int cut = 0;
  for (const std::string& request : server.requests()) {
    if (request.rfind("206 ", 0) == 0 && std::stoll(request.substr(4)) < (8 << 20)) ++cut;
  }
  EXPECT_GE(cut, 1) << testing::PrintToString(server.requests());
}

// What other users see of a running qar (its command line in ps and /proc) holds neither a URL's
// password nor its query: a mount serves for days.
TEST_F(Url, RunningCommandsShowNoSecrets) {
  if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"head", "h"}, {"tail", random_bytes(300000, 8)}}));
  const misbehaving_server server(dir / "a.qar", "stall", dir / "server.out");
  const int port = server.port;
  const std::string url =
      "http://reader:s3cret@127.0.0.1:" + std::to_string(port) + "/a.qar?token=0ddba11";
  // (The stalled reply keeps it running.)
  child_process reader({program_directory() + "/qar", "cat", "--timeout", "5", url, "tail"},
                       dir / "reader.out");
  std::string shown;
  for (int k = 0; k < 250; ++k) {
    std::ifstream command_line("/proc/" + std::to_string(reader.pid()) + "/cmdline");
    shown.assign(std::istreambuf_iterator<char>(command_line), std::istreambuf_iterator<char>());
    if (shown.find("/qar\0cat", 0, 8) != std::string::npos && shown.find('*') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::replace(shown.begin(), shown.end(), '\0', ' ');
  EXPECT_EQ(shown, program_directory() + "/qar cat --timeout 5 http://*************@127.0.0.1:" +
                       std::to_string(port) + "/a.qar?************* tail ");
}

// A split's first part on a web server brings the parts after it, as on the disk: each part's
// open costs two requests side by side, and the part after the last two more (404).
TEST_F(Url, ASplitOnAServerOpensFromItsFirstPart) {
  scoped_temp_dir dir;
  std::map<std::string, std::string> files;
  for (int k = 10; k < 50; ++k) files["m" + std::to_string(k)] = random_bytes(3000, k);
  write_tree(dir / "src", files);
  make_directory(dir / "www");
  ASSERT_EQ(run_program("qar", {"pack", "-o", "www/s.qar", "--split", "20K", "-C", "src", "."},
                        dir.path())
                .exit_code,
            0);
  size_t parts = 0;
  for (const auto& entry : fs::directory_iterator(dir / "www")) parts += entry.is_regular_file();
  ASSERT_GT(parts, 3u);
  web_server server(dir / "server", dir / "www");
  const std::string path = "www/s.part0001.qar";
  const std::string url = server.url("s.part0001.qar");
  expect_same_run({"list", "-l", path}, {"list", "-l", url}, path, url, dir.path());
  EXPECT_EQ(run_program("qar", {"cat", url, "m49"}, dir.path()).out, files["m49"]);
  server.forget_requests();
  const std::string listed = run_program("qar", {"list", url}, dir.path()).out;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 40);
  // (Each part's open asks for its first and its last bytes side by side.)
  const auto requests = server.requests(2 * (parts + 1));
  ASSERT_EQ(requests.size(), 2 * (parts + 1)) << testing::PrintToString(requests);
  EXPECT_EQ(requests.back().rfind("404 ", 0), 0u) << requests.back();
}

// Names that share one copy of bytes (links packed once) are extracted from one fetch of it:
// every byte of the archive comes over once, on a request or two, besides the read of the
// trailer's 64 KiB at the end (beside the first member's, for their checks).
TEST_F(Url, SharedBytesAreFetchedOnce) {
  scoped_temp_dir dir;
  std::map<std::string, std::string> files;
  for (int k = 10; k < 40; ++k) files["a/f" + std::to_string(k)] = random_bytes(50000, k);
  write_tree(dir / "src", files);
  fs::create_directories(dir / "src/z");
  for (int k = 10; k < 40; ++k) {
    fs::create_hard_link(dir / ("src/a/f" + std::to_string(k)), dir / ("src/z/l" + std::to_string(k)));
  }
  make_directory(dir / "www");
  ASSERT_EQ(run_program("qar", {"pack", "-o", "www/a.qar", "-C", "src", "."}, dir.path()).exit_code,
            0);
  web_server server(dir / "server", dir / "www");
  make_directory(dir / "out");
  const program_result extracted =
      run_program("qar", {"extract", server.url("a.qar"), "-C", "out"}, dir.path());
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(read_file(dir / "out/z/l25"), files["a/f25"]);
  long long sent = 0;
  const auto requests = server.requests();
  for (const std::string& request : requests) sent += std::stoll(request.substr(4));
  EXPECT_LE(requests.size(), 4u) << testing::PrintToString(requests);
  EXPECT_LE(sent, static_cast<long long>(fs::file_size(dir / "www/a.qar")) + 2 * 65536);
}

// s3:// objects on a store addressed by path: a public bucket read with --no-sign-request and no
// credentials at all (and the refusal without it naming where credentials were looked for); a
// bucket of another region asked for once more, signed for the region the store names.
TEST_F(Url, PublicBucketsAndBucketsOfAnotherRegion) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  write_file(dir / "www/a.qar", archive_of({{"m", "member"}}));
  web_server server(dir / "server", dir / "www");
  const std::string endpoint = server.url("").substr(0, server.url("").size() - 1);
  const std::vector<std::string> no_credentials = {"HOME=" + dir.path(),
                                                   "AWS_ENDPOINT_URL=" + endpoint};
  std::vector<std::string> credentials = no_credentials;
  credentials.push_back("AWS_ACCESS_KEY_ID=AKIAEXAMPLE");
  credentials.push_back("AWS_SECRET_ACCESS_KEY=secret");
  struct store_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int exit_code;
    std::string out;
    std::string err;
  };
  const store_case cases[] = {
      {"unsigned, without credentials", {"cat", "--no-sign-request", "s3://public/a.qar", "m"},
       no_credentials, 0, "member", ""},
      {"unsigned, credentials left alone", {"cat", "--no-sign-request", "s3://public/a.qar", "m"},
       credentials, 0, "member", ""},
      {"signed: the public bucket refuses it", {"cat", "s3://public/a.qar", "m"}, credentials, 1,
       "", "qar: s3://public/a.qar: HTTP 403 Forbidden\n"},
      {"no credentials, no --no-sign-request", {"list", "s3://public/a.qar"}, no_credentials, 1,
       "",
       "qar: s3://public/a.qar: no AWS credentials: none in AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY, nor for profile 'default' in " + dir.path() +
           "/.aws/credentials or " + dir.path() +
           "/.aws/config (a public bucket is read unsigned: --no-sign-request, anonymous=True "
           "in Python)\n"},
      {"another region", {"cat", "s3://far/a.qar", "m"}, credentials, 0, "member", ""},
      // (Put again in the bucket's region, where nginx takes no PUT.)
      {"an upload to another region", {"pack", "-o", "s3://far/new.qar", "-C", "www", "a.qar"},
       credentials, 1,
       "", "qar: s3://far/new.qar: HTTP 405\n"},
  };
  for (const store_case& c : cases) {
    SCOPED_TRACE(c.name);
    const program_result result =
        run_program_with_environment("qar", c.arguments, dir.path(), c.environment);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // The bucket of another region: each time one refusal, then the request in its region (an
  // open's two: the first bytes and the last).
  std::vector<std::string> far;
  for (const std::string& line : server.requests()) {
    const size_t at = line.find(" /far/");
    if (at != std::string::npos) far.push_back(line.substr(0, 4) + line.substr(at - 3, 3));
  }
  EXPECT_EQ(far, (std::vector<std::string>{"301 GET", "301 GET", "206 GET", "206 GET", "301 PUT",
                                           "405 PUT"}));
}

// An archive opened again from its index and validator (as a process that unpickles it does)
// makes no request until a member is read, and that read still checks the file is the one
// opened; a head that is no archive's index, a head past the size and a validator of another
// kind are refused.
TEST_F(Url, AnArchiveOpensAgainFromItsIndexWithoutARequest) {
  scoped_temp_dir dir;
  make_directory(dir / "www");
  const std::string member = random_bytes(100000, 8);
  const std::string bytes = archive_of({{"a", "first"}, {"b", member}});
  write_file(dir / "www/a.qar", bytes);
  web_server server(dir / "server", dir / "www");
  const std::string url = server.url("a.qar");
  qar_archive* first = nullptr;
  char message[256];
  ASSERT_EQ(qar_open_url(url.c_str(), nullptr, &first, nullptr, message, sizeof message), QAR_OK);
  char validator[320];
  ASSERT_EQ(qar_url_validator(first, validator, sizeof validator), QAR_OK);
  EXPECT_EQ(std::string(validator).rfind("ETag: \"", 0), 0u) << validator;
  const std::string head = bytes.substr(0, static_cast<size_t>(qar_data_start(first)));
  const int64_t size = qar_file_size(first);
  qar_close(first);
  server.requests(2);  // (the open's two, logged once they have ended)
  server.forget_requests();

  qar_archive* again = nullptr;
  ASSERT_EQ(qar_open_url_known(url.c_str(), nullptr, 0, head.data(), head.size(), size, validator,
                               &again, nullptr, message, sizeof message),
            QAR_OK)
      << message;
  EXPECT_EQ(qar_count(again), 2u);
  EXPECT_TRUE(server.requests().empty());
  std::string read(member.size(), '\0');
  size_t got = 0;
  EXPECT_EQ(qar_read(again, 1, 0, &read[0], read.size(), &got), QAR_OK);
  EXPECT_TRUE(read == member);
  EXPECT_EQ(server.requests(1).size(), 1u);
  qar_close(again);

  struct refused_case {
    const char* name;
    std::string head;
    int64_t size;
    const char* validator;
    qar_result result;
  };
  const refused_case refused[] = {
      {"a head that is no index", std::string("\xff\xff\xff\x7f", 4), size, validator,
       QAR_ERROR_BAD_COUNT},
      {"a head without the whole index", head.substr(0, head.size() - 1), size, validator,
       QAR_ERROR_INVALID_ARGUMENT},
      {"a head past the size", head, static_cast<int64_t>(head.size()) - 1, validator,
       QAR_ERROR_INVALID_ARGUMENT},
      {"a validator of another kind", head, size, "Content-Length: 5", QAR_ERROR_INVALID_ARGUMENT},
  };
  for (const refused_case& r : refused) {
    SCOPED_TRACE(r.name);
    qar_archive* archive = nullptr;
    EXPECT_EQ(qar_open_url_known(url.c_str(), nullptr, 0, r.head.data(), r.head.size(), r.size,
                                 r.validator, &archive, nullptr, message, sizeof message),
              r.result);
    EXPECT_EQ(archive, nullptr);
  }

  // Replaced since: opened all the same (nothing is asked), then its first read fails.
  replace_served_file(dir / "www/a.qar",
                      archive_of({{"a", "FIRST"}, {"b", random_bytes(100000, 9)}}));
  ASSERT_EQ(qar_open_url_known(url.c_str(), nullptr, 0, head.data(), head.size(), size, validator,
                               &again, nullptr, message, sizeof message),
            QAR_OK);
  EXPECT_EQ(qar_read(again, 1, 0, &read[0], read.size(), &got), QAR_ERROR_SOURCE);
  char text[256];
  qar_source_failure(again, text, sizeof text);
  EXPECT_STREQ(text, "the archive changed on the server since it was opened");
  qar_close(again);
}

// A store whose listing never ends, or is no listing, fails the command with why; never a loop,
// and no more pages than it takes to see it go round.
TEST_F(Url, ListingsThatDoNotEndOrAreNoListingsFail) {
  if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  scoped_temp_dir dir;
  write_file(dir / "a.qar", archive_of({{"m", "member"}}));
  const std::pair<const char*, const char*> table[] = {
      {"endless", "the listing does not end: the store went back to 'k.qar' after 'k.qar'"},
      {"alternating", "the listing does not end: the store went back to 'k1.qar' after 'k2.qar'"},
      {"empty", "the listing does not end: the store sent a page without a key"},
      {"broken", "the listing is not well-formed XML: no element found"},
      {"long-key", "the listing holds a text longer than S3 allows"},
  };
  for (const auto& [mode, why] : table) {
    SCOPED_TRACE(mode);
    const misbehaving_server server(dir / "a.qar", mode, dir / "server.out");
    const int port = server.port;
    const program_result result = run_program_with_environment(
        "qar", {"list", "--no-sign-request", "s3://bucket/shards/"}, dir.path(),
        {"HOME=" + dir.path(), "AWS_ENDPOINT_URL=http://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("qar: s3://bucket/shards/: ") + why + "\n");
  }
}

}  // namespace
