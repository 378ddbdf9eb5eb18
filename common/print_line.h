// Every line either program prints goes through here. Names come from directories and from
// archives, which can come from anyone: a name holding a newline could add a line of its own,
// and an escape sequence could rewrite the terminal. So each "%s" argument is printed with its
// control bytes as C escapes (\t, \n, \r, or three octal digits such as \033 for the rest of
// 1-31 and 127); every other byte, UTF-8 included, is printed as it is.
#pragma once

#include <cstdio>

// The formats use "%d" (an int), "%s" (a name or an error text) and "%.*s" (a length, then a
// name of at least that many bytes) only.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print_line(FILE* stream, const char* format, ...);

// The error text printed after a read that found the end of the file where more was expected.
extern const char* const unexpected_end_text;

// Ends a run's output: a run that succeeded (`code` 0) but whose standard output could not be
// written in full (a full disk, a closed descriptor) reports it and returns `output_failed`;
// any other run keeps its code and its one message.
int finish_standard_output(FILE* out, FILE* err, int code, int output_failed);

// The words that stand alone as the only operand: "--help" prints `usage` and "--version"
// "<program> <version>", both on standard output. True when one of them was the operand.
bool ran_standard_switch(int argc, const char* const argv[], FILE* out, const char* program,
                         const char* usage);
