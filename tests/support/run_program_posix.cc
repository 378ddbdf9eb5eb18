#include "tests/support/run_program_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

const char* const line_end = "\n";
const bool on_windows = false;

namespace {

// Reads both pipes until the child has closed them, so that neither can fill up and block it.
void drain(int out, int err, program_result* result) {
  pollfd ends[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* texts[2] = {&result->out, &result->err};
  int open_ends = 2;
  while (open_ends > 0) {
    if (poll(ends, 2, -1) < 0) return;
    for (int k = 0; k < 2; ++k) {
      if (ends[k].fd < 0 || ends[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(ends[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[k]->append(buffer, static_cast<size_t>(got));
      } else {
        close(ends[k].fd);
        ends[k].fd = -1;
        --open_ends;
      }
    }
  }
}

}  // namespace

FILE* create_self_deleting_stream(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Unlinked while open: the file lives exactly as long as the stream.
  unlink(path.c_str());
  return fdopen(fd, "w+");
}

program_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd) {
  return run_program_with_file_size_limit(program, args, cwd, RLIM_INFINITY);
}

namespace {

// Every run must end by then: a program that blocks (on a FIFO, say) is stopped and the test
// fails, instead of the whole suite waiting for good. Far above any run's time here; a build
// under ThreadSanitizer runs programs several times slower (a listing of 900,000 members from a
// server took over 5 s there once), and gets more.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned run_deadline_seconds = 30;
#else
constexpr unsigned run_deadline_seconds = 5;
#endif

struct run_options {
  rlim_t limit = RLIM_INFINITY;
  rlim_t descriptor_limit = RLIM_INFINITY;  // RLIMIT_NOFILE
  std::vector<std::string> environment;  // NAME=value settings added
  stream_mode out = stream_mode::captured;
  stream_mode err = stream_mode::captured;
  std::string out_path;  // when set, standard output goes into this file
  bool error_too = false;  // and standard error into the same open file
};

// In the child: standard output into the file, and standard error with it when asked.
bool direct_into_file(const run_options& options) {
  const int file = open(options.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0 || dup2(file, 1) != 1 || close(file) != 0) return false;
  return !options.error_too || dup2(1, 2) == 2;
}

// In the child: points `descriptor` where `mode` says; false when that failed.
bool direct_stream(int descriptor, int pipe_end, stream_mode mode) {
  switch (mode) {
    case stream_mode::captured:
      return dup2(pipe_end, descriptor) == descriptor;
    case stream_mode::closed:
      return close(descriptor) == 0 || errno == EBADF;
    case stream_mode::full_device:
      break;
  }
  const int full = open("/dev/full", O_WRONLY);
  return full >= 0 && dup2(full, descriptor) == descriptor && close(full) == 0;
}

program_result run_program_under(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd, const run_options& options) {
  const std::string executable = program_directory() + "/" + program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Pipes, not files: a file-size limit on the program must not cut its own messages short.
  int out[2];
  int err[2];
  program_result result{-1, "", ""};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes";
    return result;
  }

  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || !direct_stream(1, out[1], options.out) ||
        !direct_stream(2, err[1], options.err) || chdir(cwd.c_str()) != 0 ||
        (!options.out_path.empty() && !direct_into_file(options))) {
      _exit(127);
    }
    // The pipes' own descriptors close at the exec; a closed stream stays closed.
    if (in > 2) close(in);
    if (options.limit != RLIM_INFINITY) {
      // A write past the limit then comes up short instead of killing the program.
      const rlimit file_size{options.limit, options.limit};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) _exit(127);
    }
    const rlimit descriptors{options.descriptor_limit, options.descriptor_limit};
    if (options.descriptor_limit != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
      _exit(127);
    }
    for (const auto& setting : options.environment) putenv(const_cast<char*>(setting.c_str()));
    // The timer survives the exec; its signal ends the program.
    alarm(run_deadline_seconds);
    execv(executable.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "cannot run " << executable;
    return result;
  }
  drain(out[0], err[0], &result);
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot wait for " << executable;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WTERMSIG(status) == SIGALRM) {
    ADD_FAILURE() << executable << " did not end within " << run_deadline_seconds << " s";
  } else {
    ADD_FAILURE() << executable << " ended by signal " << WTERMSIG(status);
  }
  return result;
}

}  // namespace

program_result run_program_with_file_size_limit(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& cwd, rlim_t limit) {
  run_options options;
  options.limit = limit;
  return run_program_under(program, args, cwd, options);
}

program_result run_program_with_descriptor_limit(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& cwd, rlim_t limit) {
  run_options options;
  options.descriptor_limit = limit;
  return run_program_under(program, args, cwd, options);
}

program_result run_program_with_failing_close(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& cwd, const std::string& failing,
                                              rlim_t limit) {
  // A sanitized program wants its runtime first among the loaded libraries; the shim comes
  // first here, and that is harmless.
  run_options options;
  options.limit = limit;
  options.environment = {"LD_PRELOAD=" + program_directory() + "/libqar_close_failure_shim.so",
                         "QAR_TEST_CLOSE_FAILS_FOR=" + failing,
                         "ASAN_OPTIONS=verify_asan_link_order=0"};
  return run_program_under(program, args, cwd, options);
}

program_result run_program_with_environment(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd,
                                            const std::vector<std::string>& environment) {
  run_options options;
  options.environment = environment;
  return run_program_under(program, args, cwd, options);
}

program_result run_program_with_streams(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& cwd, stream_mode out, stream_mode err) {
  run_options options;
  options.out = out;
  options.err = err;
  return run_program_under(program, args, cwd, options);
}

program_result run_program_into_file(const std::string& program,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& out_path, bool error_too) {
  run_options options;
  options.out_path = out_path;
  options.error_too = error_too;
  return run_program_under(program, args, cwd, options);
}

int free_local_port() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

child_process::child_process(const std::vector<std::string>& argv, const std::string& output) {
  pid_ = fork();
  if (pid_ == 0) {
    // Ended with the test process too, when it ends without its teardown (a sanitizer that
    // halts it, a crash).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    execvp(words[0], words.data());
    _exit(127);
  }
}

void child_process::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int k = 0; k < 250; ++k) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ask_and_wait(int port, const std::string& request) {
  const int asking = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};  // (a hard limit on the wait)
  setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool answered = connect(asking, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  send(asking, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
  char reply[4096];
  ssize_t got = 0;
  while (answered && (got = recv(asking, reply, sizeof reply, 0)) > 0) {
  }
  answered = answered && got == 0;
  close(asking);
  return answered;
}

bool port_answers(int port) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return answered;
}
