/*
 * Settles a run's exit code once standard output has taken its lines or failed to, and answers the
 * switches that need no other operand.
 */
#include "common/program_run.h"

#include <cerrno>
#include <cstring>

#include "common/print_line.h"

int finish_standard_output(run_output* run, int code, int output_failed) {
  // Gathered lines must enter the stream first, or the flush below could succeed without having
  // tried them.
  hand_over_gathered_lines(run);
  int result = code;
  if (code == 0 && (std::fflush(run->out) != 0 || std::ferror(run->out))) {
    print_line(run, run->err, "Error writing to standard output: %s\n", std::strerror(errno));
    result = output_failed;
  }
  finish_printing(run);
  return result;
}

bool ran_standard_switch(int argc, const char* const argv[], run_output* run, const char* program,
                         const char* usage) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, run->out);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    print_line(run, run->out, "%s %s\n", program, QAR_VERSION);
    return true;
  }
  return false;
}
