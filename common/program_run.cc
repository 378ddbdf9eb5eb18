#include "common/program_run.h"

#include <cerrno>
#include <cstring>

#include "common/print_line.h"

int finish_standard_output(FILE* out, FILE* err, int code, int output_failed) {
  hand_over_gathered_lines();
  int result = code;
  if (code == 0 && (std::fflush(out) != 0 || std::ferror(out))) {
    print_line(err, "Error writing to standard output: %s\n", std::strerror(errno));
    result = output_failed;
  }
  finish_printing();
  return result;
}

bool ran_standard_switch(int argc, const char* const argv[], FILE* out, const char* program,
                         const char* usage) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, out);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    print_line(out, "%s %s\n", program, QAR_VERSION);
    return true;
  }
  return false;
}
