// nginx on 127.0.0.1 for the tests of archives read over HTTP, a server of the tests' own that
// misbehaves on purpose, and the helpers those tests share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/qar.h"
#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"

namespace web_server_fs = std::filesystem;

inline std::string why_no_nginx() {
  if (std::system("command -v nginx > /dev/null 2>&1") != 0 &&
      !web_server_fs::exists("/usr/sbin/nginx")) {
    return "no nginx (tools/install-dependencies installs it)";
  }
  return "";
}

inline std::string nginx_program() { return web_server_fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

// nginx serving `root` on 127.0.0.1, set up in `folder`: plain HTTP, or TLS with the
// certificate `certificate` and its key. Besides the files: /noranges/ ignores ranges,
// /forbidden/ answers 403, /error/ 500, /loop/ redirects to itself, /moved/ redirects to the file.
// As a bucket of an S3 store addressed by path: /public/ serves only requests that are not
// signed, /far/ answers one signed for us-east-1 as AWS does a bucket of another region (301, and
// the bucket's region eu-west-1 in x-amz-bucket-region); nothing checks a signature.
// The access log gives each request's status and the body bytes sent.
class web_server {
 public:
  web_server(const std::string& folder, const std::string& root, const std::string& certificate = "",
             const std::string& key = "")
      : folder_(folder), port_(free_local_port()), tls_(!certificate.empty()) {
    web_server_fs::create_directories(folder + "/temp");
    std::ostringstream config;
    config << "daemon off;\nworker_processes 1;\npid " << folder << "/nginx.pid;\n"
           << "error_log " << folder << "/error.log;\n"
           << (geteuid() == 0 ? "user root;\n" : "") << "events { worker_connections 64; }\n"
           << "http {\n  log_format counted '$status $body_bytes_sent $request';\n"
           << "  access_log " << folder << "/access.log counted;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      config << "  " << temp << "_temp_path " << folder << "/temp;\n";
    }
    // (A small send buffer: a body the client leaves paused blocks the server soon.)
    config << "  server {\n    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "")
           << " sndbuf=65536;\n"
           << "    root " << root << ";\n";
    if (tls_) {
      config << "    ssl_certificate " << certificate << ";\n    ssl_certificate_key " << key
             << ";\n";
    }
    config << "    location /noranges/ { max_ranges 0; alias " << root << "/; }\n"
           << "    location /forbidden/ { return 403; }\n"
           << "    location /error/ { return 500; }\n"
           << "    location /loop/ { return 302 /loop/; }\n"
           << "    location /moved/ { rewrite ^/moved/(.*)$ /$1 redirect; }\n"
           << "    location /impatient/ { send_timeout 1s; alias " << root << "/; }\n"
           << "    location /public/ { if ($http_authorization) { return 403; } alias " << root
           << "/; }\n"
           << "    location /far/ { if ($http_authorization ~ \"/us-east-1/s3/\") {\n"
           << "      add_header x-amz-bucket-region eu-west-1 always; return 301; }\n"
           << "      alias " << root << "/; }\n"
           << "  }\n}\n";
    write_file(folder + "/nginx.conf", config.str());
    server_ = std::make_unique<child_process>(
        std::vector<std::string>{nginx_program(), "-c", folder + "/nginx.conf", "-p", folder,
                                 "-e", folder + "/error.log"},
        folder + "/nginx.out");
    for (int k = 0; k < 250 && !port_answers(port_); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" +
           path;
  }

  // The access log's lines so far ("206 65536 GET /a.qar HTTP/1.1"): each request once it has
  // ended, which for one cut off by the client may come a moment after.
  std::vector<std::string> requests(size_t at_least = 0) const {
    std::vector<std::string> lines;
    for (int k = 0; k < 100; ++k) {
      lines.clear();
      std::ifstream log(folder_ + "/access.log");
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }
  // Forgets the requests logged so far. One that a program left before its reply ended is
  // logged once nginx sees its connection gone, which may come after the program ended (on a
  // busy machine, after the next program began): a request of the fixture's own, answered after
  // nginx met those, fences them off, and the log is emptied once it holds the fence.
  void forget_requests() const {
    ask_and_wait(port_, "GET /.fence HTTP/1.0\r\n\r\n");
    for (int k = 0; k < 250; ++k) {
      std::ifstream log(folder_ + "/access.log");
      const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (logged.find(" /.fence ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    write_file(folder_ + "/access.log", "");
  }

 private:
  std::string folder_;
  int port_;
  bool tls_;
  std::unique_ptr<child_process> server_;
};

class Url : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = why_no_nginx();
    if (!why.empty()) GTEST_SKIP() << "web server tests skipped: " << why;
  }
};

// The same command against the local archive and against its URL: the same output, the URL in
// place of the path, and the same exit code.
inline void expect_same_run(const std::vector<std::string>& local, const std::vector<std::string>& remote,
                     const std::string& path, const std::string& url, const std::string& cwd) {
  const program_result here = run_program("qar", local, cwd);
  const program_result there = run_program("qar", remote, cwd);
  auto with_url = [&](std::string text) {
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
      text.replace(at, path.size(), url);
      at += url.size();
    }
    return text;
  };
  EXPECT_EQ(there.exit_code, here.exit_code) << there.err;
  EXPECT_EQ(there.out, with_url(here.out));
  EXPECT_EQ(there.err, with_url(here.err));
}

inline void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& f : files) {
    web_server_fs::create_directories(web_server_fs::path(root + "/" + f.first).parent_path());
    write_file(root + "/" + f.first, f.second);
  }
}

// The misbehaving server (tests/http/misbehaving_server.py) serving `archive` in `mode`, on a
// free port, once it answers; stopped with the test.
struct misbehaving_server {
  int port;
  child_process process;
  misbehaving_server(const std::string& archive, const char* mode, const std::string& output)
      : port(free_local_port()),
        process({"python3", std::string(QAR_SOURCE_DIR) + "/tests/http/misbehaving_server.py",
                 std::to_string(port), archive, mode},
                output) {
    for (int k = 0; k < 250 && !port_answers(port); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// Runs `work` in a child process that must end within `seconds`: a read that waits forever
// fails the test rather than hanging it. The child's exit code, or -1 when it was killed.
inline int exit_code_within(int seconds, const std::function<int()>& work) {
  const pid_t child = fork();
  if (child == 0) _exit(work());
  for (int k = 0; k < seconds * 50; ++k) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

inline qar_archive* open_url_or_fail(const std::string& url) {
  qar_archive* archive = nullptr;
  char message[256] = "";
  EXPECT_EQ(qar_open_url(url.c_str(), nullptr, &archive, nullptr, message, sizeof message), QAR_OK)
      << message;
  return archive;
}

// The member `name` read whole in pieces of `piece` bytes, or "" when a read fails.
inline std::string read_member(qar_archive* archive, const std::string& name, size_t piece) {
  uint32_t index = 0;
  qar_entry entry;
  if (qar_find(archive, name.data(), name.size(), &index) != QAR_OK ||
      qar_get_entry(archive, index, &entry) != QAR_OK) {
    return "";
  }
  std::string bytes(static_cast<size_t>(entry.length), '\0');
  for (size_t done = 0; done < bytes.size();) {
    size_t got = 0;
    const size_t wanted = std::min(piece, bytes.size() - done);
    if (qar_read(archive, index, done, &bytes[done], wanted, &got) != QAR_OK || got != wanted) {
      return "";
    }
    done += got;
  }
  return bytes;
}
