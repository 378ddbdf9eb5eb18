// What the qar subcommands share: the exit codes, messages, and the archive
// opened for them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/print_line.h"
#include "lib/qar.h"

enum qar_exit_code { qar_ok = 0, qar_failed = 1, qar_usage = 2 };

// One subcommand: its name, its usage line, and the function that runs it with the operands
// after its name.
struct subcommand {
  const char* name;
  const char* usage;  // "usage: qar list [-l] ARCHIVE\n"
  int (*run)(int argc, const char* const argv[], run_output* run);
};

extern const subcommand list_subcommand;
extern const subcommand cat_subcommand;
extern const subcommand extract_subcommand;
extern const subcommand verify_subcommand;
extern const subcommand mount_subcommand;

// Prints "qar: `what`" and the subcommand's usage line on standard error; returns qar_usage.
int usage_mistake(const subcommand& command, const char* what, run_output* run);

// Reports each of `names` that is not in the archive ("qar: NAME: not in the archive"), after the
// others are done; true when every name was there.
bool report_missing_names(const qar_archive* archive, const char* const names[], int count,
                          run_output* run);

// Opens the archive for a subcommand; on failure prints "qar: ARCHIVE: why" and returns null.
qar_archive* open_for_command(const char* path, run_output* run);

// A 64-bit number as decimal text, for print_line's "%s".
struct number_text {
  char digits[24];
};
number_text text_of(int64_t value);
