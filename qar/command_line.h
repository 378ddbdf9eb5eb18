// The words after a qar command's name, taken the way GNU tools take them, since that is what
// users type by habit: options anywhere among the operands, "--" ending the options, "-Cx" and
// "-C x", "--directory=x" and "--directory x", flags grouped as "-lf".
#pragma once

#include "common/print_line.h"

// One option a command takes: its letter (0 for none), its long name (null for none), and
// whether a value follows it.
struct option_form {
  char letter;
  const char* long_name;
  bool takes_value;
};

// An option as it was given, in command-line order: which of the command's forms, and its value.
struct option_given {
  int form;
  const char* value;
};

struct command_line {
  option_given* options;
  int option_count;
  const char* const* operands;
  int operand_count;
};

enum class command_line_outcome { parsed, help, mistake, no_memory };

// Splits `argv` (the words after the command's name) into options and operands. `help` when
// -h or --help stands before any "--"; `mistake` after printing "qar: COMMAND: what is wrong"
// (an unknown option, named; a missing or empty value; a value given to a flag; an empty
// operand). The arrays live until command_line_release.
command_line_outcome command_line_parse(const char* command, const option_form* forms,
                                        int form_count, int argc, const char* const argv[],
                                        command_line* line, run_output* run);
void command_line_release(command_line* line);

// The value of the last option given for form `form`, or null; whether a flag was given.
const char* command_line_value(const command_line& line, int form);
bool command_line_has(const command_line& line, int form);
