// Every line either program prints goes through here. Names come from directories and from
// archives, which can come from anyone: a name holding a newline could add a line of its own,
// and an escape sequence could rewrite the terminal. So names and texts are printed with their
// control bytes as C escapes: \t, \n, \r, or three octal digits such as \033 for the rest of
// 0-31 and 127, and for the C1 controls, which terminals obey as they obey ESC: U+0080-U+009F
// in UTF-8 (C2 80 to C2 9F, both bytes escaped) and a byte 80-9F that is not part of a valid
// UTF-8 sequence. Every other byte, valid UTF-8 included, is printed as it is.
//
// Lines keep their place across streams: before a line goes to one stream, whatever was
// printed to another is handed to the system (gathered lines and the stream's own buffer), so
// that standard output and standard error sent to one file read in the order they were printed.
#pragma once

#include <cstdint>
#include <cstdio>

// A member name from an archive: bytes and a length, since it may hold any byte, NUL
// included. A name too long to be held is left where it lies in the archive and read from
// there as it is printed: `bytes` is then null, and `source` and `source_position` say where.
struct name_view {
  const char* bytes;
  int32_t length;
  int source;
  int64_t source_position;
};

inline name_view held_name(const char* bytes, int32_t length) { return {bytes, length, -1, 0}; }

// Where one run of a program prints: its two streams, the stream it printed to last, and the
// lines gathered for a stream but not yet handed to it. Each run has its own, so runs in one
// process (tests, the fuzzer) and threads stay apart.
struct run_output {
  FILE* out;
  FILE* err;
  FILE* last;
  FILE* gathered_stream;
  char* gathered_end;
  char gathered[64 * 1024];
};

void run_output_start(run_output* run, FILE* out, FILE* err);

// The formats use "%d" (an int), "%s" (a NUL-terminated name or error text), "%.*s" (a length,
// then exactly that many bytes) and "%N" (a const name_view*: the whole name, NULs included);
// "%Q" is "%N" with a backslash doubled, so that no two names print alike; "%R" is the name's
// bytes as they are, and "%Z" a NUL byte (for listings that scripts split at NULs).
void print_line(run_output* run, FILE* stream, const char* format, ...);

// As print_line, for a stream that gets many lines in a row (a listing): the lines are gathered
// and handed to the stream 64 KiB at a time, at the next print_line, or at
// hand_over_gathered_lines, whichever comes first. So every stream gets exactly the bytes, in
// the order, that print_line would have given it, and at the same points relative to the
// other stream's lines.
void print_line_gathered(run_output* run, FILE* stream, const char* format, ...);

// Hands any gathered lines to their stream.
void hand_over_gathered_lines(run_output* run);

// Ends the printing of a run: hands over what was gathered and the stream's buffer.
void finish_printing(run_output* run);

// The error text printed after a read that found the end of the file where more was expected.
extern const char* const unexpected_end_text;
