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

// As print_line, for a stream that gets many lines in a row (a listing): the lines are gathered
// and handed to the stream 64 KiB at a time, at the next print_line to any stream, or at
// hand_over_gathered_lines, whichever comes first. So every stream gets exactly the bytes, in
// the order, that print_line would have given it, and at the same points relative to the
// other stream's lines.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void print_line_gathered(FILE* stream, const char* format, ...);

// Hands any gathered lines to their stream. Programs call it before they finish their output.
void hand_over_gathered_lines();

// The error text printed after a read that found the end of the file where more was expected.
extern const char* const unexpected_end_text;
