// A real S3 server for a test: moto's (tests/s3/moto_fixture.py), with its signature checks on,
// on a free 127.0.0.1 port, serving a private bucket "bucket" that holds the files of a folder;
// stopped when the test ends however it ends. Each request it serves after its start is logged
// in SCRATCH/ready.requests. Needs QAR_SOURCE_DIR from the test that includes it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program_posix.h"
#include "tests/support/test_support.h"

// The server comes with the machine's Python (moto, with boto3): a machine without it fails the
// tests that need it with this reason rather than skipping them.
constexpr const char* s3_server_missing =
    "the S3 tests need moto and boto3 in the python3 on PATH (this machine's Python ships them; "
    "see tools/install-dependencies)";

inline bool s3_server_available() {
  return std::system("python3 -c 'import moto, boto3' 2>/dev/null") == 0;
}

class s3_server {
 public:
  s3_server(const std::string& folder, const std::string& scratch)
      : port_(free_local_port()), ready_(scratch + "/ready") {
    const std::string script = std::string(QAR_SOURCE_DIR) + "/tests/s3/moto_fixture.py";
    server_ = std::make_unique<child_process>(
        std::vector<std::string>{"python3", script, std::to_string(port_), "bucket", folder, ready_},
        scratch + "/server.log");
    // A hard limit: the server makes its user, key and bucket within seconds, and puts a
    // thousand keys within half a minute on a busy machine.
    for (int waited = 0; waited < 900 && !path_exists(ready_); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (path_exists(ready_)) {
      const std::string keys = read_file(ready_);
      const size_t space = keys.find(' ');
      key_id_ = keys.substr(0, space);
      secret_ = keys.substr(space + 1, keys.find('\n') - space - 1);
    } else {
      log_ = read_file(scratch + "/server.log");
    }
  }
  bool started() const { return !key_id_.empty(); }
  const std::string& log() const { return log_; }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  const std::string& key_id() const { return key_id_; }
  const std::string& secret() const { return secret_; }
  // A command's environment: the server's endpoint and key, HOME at `home` (nothing of the
  // machine's own ~/.aws is read).
  std::vector<std::string> signed_environment(const std::string& home) const {
    return {"HOME=" + home, "AWS_ENDPOINT_URL=" + endpoint(), "AWS_ACCESS_KEY_ID=" + key_id_,
            "AWS_SECRET_ACCESS_KEY=" + secret_};
  }

 private:
  int port_;
  std::string ready_;
  std::unique_ptr<child_process> server_;
  std::string key_id_;
  std::string secret_;
  std::string log_;
};
