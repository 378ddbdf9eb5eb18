// Running a program under limits that only POSIX can set.
#pragma once

#include <sys/resource.h>

#include "tests/support/test_support.h"

// As run_program, with every file the program writes limited to `limit` bytes (RLIMIT_FSIZE),
// and SIGXFSZ ignored so that a write past it comes up short.
program_result run_program_with_file_size_limit(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& cwd, rlim_t limit);

// As run_program, able to hold at most `limit` descriptors open at once (RLIMIT_NOFILE).
program_result run_program_with_descriptor_limit(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& cwd, rlim_t limit);

// A port on 127.0.0.1 that nothing listens on now, for a server of a test to take.
int free_local_port();

// Whether something listens on 127.0.0.1:`port`.
bool port_answers(int port);
// Sends `request` to 127.0.0.1:`port` and reads the reply to its end (5 s at most); whether it
// came whole.
bool ask_and_wait(int port, const std::string& request);

// A process of the test's (a server, a mount in the foreground) with its standard output and
// error in the file `output`; stopped with SIGTERM (SIGKILL after 5 s) and waited for by stop()
// or when this goes, however the test ends, and sent SIGTERM when the test process ends.
class child_process {
 public:
  child_process(const std::vector<std::string>& argv, const std::string& output);
  ~child_process() { stop(); }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Where a standard stream of the program goes: captured through a pipe, closed before the
// program starts, or to /dev/full, which refuses every write with ENOSPC.
enum class stream_mode { captured, closed, full_device };

// As run_program, with `environment` ("NAME=value", an empty value unsets nothing: it sets "")
// added to the program's environment.
program_result run_program_with_environment(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& cwd,
                                            const std::vector<std::string>& environment);

// As run_program, with standard output and standard error sent where the modes say.
program_result run_program_with_streams(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::string& cwd, stream_mode out, stream_mode err);

// As run_program, with the test shim preloaded so that closing the file named `failing` (its
// last path component) reports EIO after the file is closed; optionally under a file-size limit.
program_result run_program_with_failing_close(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& cwd, const std::string& failing,
                                              rlim_t limit = RLIM_INFINITY);
