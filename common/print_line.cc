#include "common/print_line.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

const char* const unexpected_end_text = "unexpected end of file";

namespace {

// A line is composed here and handed to the stream in one call: one write for a message on the
// unbuffered standard error, and little per-line cost for a listing of many members.
struct line_writer {
  FILE* stream;
  size_t used;
  char bytes[1024];
};

void flush_line(line_writer* line) {
  std::fwrite(line->bytes, 1, line->used, line->stream);
  line->used = 0;
}

void append(line_writer* line, const char* data, size_t size) {
  if (size > sizeof line->bytes - line->used) {
    flush_line(line);
    if (size >= sizeof line->bytes) {
      std::fwrite(data, 1, size, line->stream);
      return;
    }
  }
  std::memcpy(line->bytes + line->used, data, size);
  line->used += size;
}

bool is_control(unsigned char byte) { return (byte >= 1 && byte <= 31) || byte == 127; }

// Appends `text` up to its NUL, or its first `limit` bytes when it has that many.
void append_escaped(line_writer* line, const char* text, size_t limit) {
  const char* run = text;
  const char* at = text;
  // Counted down rather than compared with text + limit: the limit of a NUL-terminated text is
  // the largest size, which no pointer may be moved by.
  for (; limit > 0 && *at != '\0'; ++at, --limit) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    if (!is_control(byte)) continue;
    append(line, run, static_cast<size_t>(at - run));
    run = at + 1;
    char escape[4] = {'\\', 0, 0, 0};
    size_t size = 2;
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
        size = 4;
    }
    append(line, escape, size);
  }
  append(line, run, static_cast<size_t>(at - run));
}

void append_number(line_writer* line, int value) {
  char digits[12];
  char* const end = digits + sizeof digits;
  char* at = end;
  // Negative numbers are counted in unsigned arithmetic, where INT_MIN has a magnitude.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  append(line, at, static_cast<size_t>(end - at));
}

}  // namespace

void print_line(FILE* stream, const char* format, ...) {
  line_writer line;
  line.stream = stream;
  line.used = 0;
  va_list arguments;
  va_start(arguments, format);
  const char* run = format;
  const char* at = format;
  for (; *at != '\0'; ++at) {
    if (at[0] != '%') continue;
    append(&line, run, static_cast<size_t>(at - run));
    if (at[1] == 'd') {
      append_number(&line, va_arg(arguments, int));
      at += 1;
    } else if (at[1] == 's') {
      append_escaped(&line, va_arg(arguments, const char*), SIZE_MAX);
      at += 1;
    } else {  // "%.*s": a length, then the text
      const int limit = va_arg(arguments, int);
      append_escaped(&line, va_arg(arguments, const char*), static_cast<size_t>(limit));
      at += 3;
    }
    run = at + 1;
  }
  append(&line, run, static_cast<size_t>(at - run));
  va_end(arguments);
  flush_line(&line);
}
