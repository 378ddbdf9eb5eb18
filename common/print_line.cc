#include "common/print_line.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

const char* const unexpected_end_text = "unexpected end of file";

namespace {

bool is_control(unsigned char byte) { return (byte >= 1 && byte <= 31) || byte == 127; }

// Prints `text` up to its NUL, or its first `limit` bytes when it has that many.
void print_escaped(FILE* stream, const char* text, size_t limit) {
  const char* run = text;
  const char* const end = text + limit;
  const char* at = text;
  for (; at != end && *at != '\0'; ++at) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    if (!is_control(byte)) continue;
    std::fwrite(run, 1, static_cast<size_t>(at - run), stream);
    run = at + 1;
    char escape[5] = {'\\', 0, 0, 0, 0};
    switch (byte) {
      case '\t':
        escape[1] = 't';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      default:
        escape[1] = static_cast<char>('0' + (byte >> 6));
        escape[2] = static_cast<char>('0' + ((byte >> 3) & 7));
        escape[3] = static_cast<char>('0' + (byte & 7));
    }
    std::fputs(escape, stream);
  }
  std::fwrite(run, 1, static_cast<size_t>(at - run), stream);
}

void print_number(FILE* stream, int value) {
  char digits[12];
  char* at = digits + sizeof digits;
  *--at = '\0';
  // Negative numbers are counted in unsigned arithmetic, where INT_MIN has a magnitude.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  std::fputs(at, stream);
}

}  // namespace

int finish_standard_output(FILE* out, FILE* err, int code, int output_failed) {
  if (code != 0) return code;
  if (std::fflush(out) == 0 && !std::ferror(out)) return code;
  print_line(err, "Error writing to standard output: %s\n", std::strerror(errno));
  return output_failed;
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

void print_line(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const char* run = format;
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] != '%') continue;
    std::fwrite(run, 1, static_cast<size_t>(at - run), stream);
    if (at[1] == 'd') {
      print_number(stream, va_arg(arguments, int));
      at += 1;
    } else if (at[1] == 's') {
      print_escaped(stream, va_arg(arguments, const char*), SIZE_MAX);
      at += 1;
    } else {  // "%.*s": a length, then the text
      const int limit = va_arg(arguments, int);
      print_escaped(stream, va_arg(arguments, const char*), static_cast<size_t>(limit));
      at += 3;
    }
    run = at + 1;
  }
  std::fputs(run, stream);
  va_end(arguments);
}
