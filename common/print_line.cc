#include "common/print_line.h"

#include <cstdarg>
#include <cstdint>

const char* const unexpected_end_text = "unexpected end of file";

namespace {

// Text is composed in a buffer and handed to the stream when the buffer is full or the text
// complete. Bytes are put one at a time as the format and the names are walked, so each is
// looked at once. The position is kept in a local pointer, `out`, passed along and handed back,
// so that it can stay in a register.
struct line_writer {
  FILE* stream;
  char* bytes;
  size_t capacity;
};

char* flush_line(line_writer* line, char* out) {
  std::fwrite(line->bytes, 1, static_cast<size_t>(out - line->bytes), line->stream);
  return line->bytes;
}

// `full` is line->bytes + line->capacity, computed once by the caller: the bytes stored through
// `out` could, as far as the compiler knows, change the writer's fields, so they would be
// loaded again for every byte.
inline char* put(line_writer* line, char* out, const char* full, char byte) {
  if (out == full) out = flush_line(line, out);
  *out = byte;
  return out + 1;
}

// The bytes at which a name's plain bytes stop: its NUL, and the control bytes, which are
// printed as escapes. One look-up per byte keeps a long listing cheap.
struct stop_bytes {
  bool at[256];
};

constexpr stop_bytes make_stop_bytes() {
  stop_bytes table{};
  for (int byte = 0; byte <= 31; ++byte) table.at[byte] = true;
  table.at[127] = true;
  return table;
}

constexpr stop_bytes stops = make_stop_bytes();

char* put_escape(line_writer* line, char* out, unsigned char byte) {
  const char* const full = line->bytes + line->capacity;
  out = put(line, out, full, '\\');
  switch (byte) {
    case '\t':
      return put(line, out, full, 't');
    case '\n':
      return put(line, out, full, 'n');
    case '\r':
      return put(line, out, full, 'r');
    default:
      out = put(line, out, full, static_cast<char>('0' + (byte >> 6)));
      out = put(line, out, full, static_cast<char>('0' + ((byte >> 3) & 7)));
      return put(line, out, full, static_cast<char>('0' + (byte & 7)));
  }
}

// Puts `text` up to its NUL, or its first `limit` bytes when it has that many.
char* put_escaped(line_writer* line, char* out, const char* text, size_t limit) {
  const char* const full = line->bytes + line->capacity;
  // Counted down rather than compared with text + limit: the limit of a NUL-terminated text is
  // the largest size, which no pointer may be moved by.
  for (; limit > 0; ++text, --limit) {
    const unsigned char byte = static_cast<unsigned char>(*text);
    if (!stops.at[byte]) {
      out = put(line, out, full, static_cast<char>(byte));
    } else if (byte == '\0') {
      break;
    } else {
      out = put_escape(line, out, byte);
    }
  }
  return out;
}

char* put_number(line_writer* line, char* out, int value) {
  const char* const full = line->bytes + line->capacity;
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
  for (; at != end; ++at) out = put(line, out, full, *at);
  return out;
}

// Puts the line that `format` and `arguments` make.
char* put_line(line_writer* line, char* out, const char* format, va_list arguments) {
  const char* const full = line->bytes + line->capacity;
  for (const char* at = format; *at != '\0'; ++at) {
    if (at[0] != '%') {
      out = put(line, out, full, *at);
    } else if (at[1] == 'd') {
      out = put_number(line, out, va_arg(arguments, int));
      at += 1;
    } else if (at[1] == 's') {
      out = put_escaped(line, out, va_arg(arguments, const char*), SIZE_MAX);
      at += 1;
    } else {  // "%.*s": a length, then the text
      const int limit = va_arg(arguments, int);
      out = put_escaped(line, out, va_arg(arguments, const char*), static_cast<size_t>(limit));
      at += 3;
    }
  }
  return out;
}

// Lines gathered for one stream, not yet handed to it.
struct gathered_lines {
  line_writer writer;
  char* end;
  char bytes[64 * 1024];
};

gathered_lines gathered{{nullptr, gathered.bytes, sizeof gathered.bytes}, gathered.bytes, {}};

}  // namespace

void hand_over_gathered_lines() {
  if (gathered.end == gathered.bytes) return;
  gathered.end = flush_line(&gathered.writer, gathered.end);
}

void print_line(FILE* stream, const char* format, ...) {
  hand_over_gathered_lines();
  // One line in one call: one write for a message on the unbuffered standard error.
  char bytes[1024];
  line_writer line{stream, bytes, sizeof bytes};
  va_list arguments;
  va_start(arguments, format);
  char* const out = put_line(&line, line.bytes, format, arguments);
  va_end(arguments);
  flush_line(&line, out);
}

void print_line_gathered(FILE* stream, const char* format, ...) {
  if (gathered.writer.stream != stream) {
    hand_over_gathered_lines();
    gathered.writer.stream = stream;
  }
  va_list arguments;
  va_start(arguments, format);
  gathered.end = put_line(&gathered.writer, gathered.end, format, arguments);
  va_end(arguments);
}
