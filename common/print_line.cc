#include "common/print_line.h"

#include <cstdarg>

#include "platform/files.h"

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

// The bytes at which a name's plain bytes stop: the control bytes, printed as escapes, and
// every byte over 127, which is looked at as part of UTF-8. One look-up per byte keeps a long
// listing of ASCII names cheap.
struct stop_bytes {
  bool at[256];
};

constexpr stop_bytes make_stop_bytes() {
  stop_bytes table{};
  for (int byte = 0; byte <= 31; ++byte) table.at[byte] = true;
  for (int byte = 127; byte <= 255; ++byte) table.at[byte] = true;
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

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at `bytes` (2 to 4), or 0 when none
// does. `available` bytes can be looked at; `*cut` is set when more bytes could still make the
// sequence valid.
size_t utf8_sequence_length(const unsigned char* bytes, size_t available, bool* cut) {
  const unsigned char lead = bytes[0];
  size_t length;
  // The range the second byte must lie in: it rules out overlong forms, surrogates and code
  // points past U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (k == available) {
      *cut = true;
      return 0;
    }
    const unsigned char byte = bytes[k];
    if (k == 1 ? byte < low || byte > high : !is_continuation(byte)) return 0;
  }
  return length;
}

// Puts the bytes that stop the plain run at `bytes[0]` (a control byte or a byte over 127) and
// returns how many it took; 0 when `more` bytes follow that could decide what they are.
size_t put_stop(line_writer* line, char** out, const unsigned char* bytes, size_t available,
                bool more) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) {
    *out = put_escape(line, *out, lead);
    return 1;
  }
  bool cut = false;
  const size_t length = utf8_sequence_length(bytes, available, &cut);
  if (cut && more) return 0;
  if (length == 0) {
    // A byte that belongs to no valid sequence: C1's range is escaped, the rest kept.
    if (lead <= 0x9f) {
      *out = put_escape(line, *out, lead);
    } else {
      *out = put(line, *out, line->bytes + line->capacity, static_cast<char>(lead));
    }
    return 1;
  }
  if (lead == 0xc2 && bytes[1] <= 0x9f) {  // U+0080-U+009F
    *out = put_escape(line, *out, lead);
    *out = put_escape(line, *out, bytes[1]);
    return 2;
  }
  const char* const full = line->bytes + line->capacity;
  for (size_t k = 0; k < length; ++k) *out = put(line, *out, full, static_cast<char>(bytes[k]));
  return length;
}

// Puts `size` bytes of a name, escaped; every byte counts, NUL included. With `more`, bytes
// follow these, and a sequence that the end cuts is left for the next call: the count taken
// is returned. With `backslash_too`, a backslash is doubled, so that no two names print alike.
size_t put_escaped_bytes(line_writer* line, char** out, const char* text, size_t size, bool more,
                         bool backslash_too = false) {
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text);
  const char* const full = line->bytes + line->capacity;
  size_t at = 0;
  while (at < size) {
    const unsigned char byte = bytes[at];
    if (!stops.at[byte]) {
      if (byte == '\\' && backslash_too) *out = put(line, *out, full, '\\');
      *out = put(line, *out, full, static_cast<char>(byte));
      ++at;
      continue;
    }
    const size_t taken = put_stop(line, out, bytes + at, size - at, more);
    if (taken == 0) break;
    at += taken;
  }
  return at;
}

// Puts a NUL-terminated text.
char* put_escaped_text(line_writer* line, char* out, const char* text) {
  size_t size = 0;
  while (text[size] != '\0') ++size;
  put_escaped_bytes(line, &out, text, size, false);
  return out;
}

// Puts a name that is left in the archive, reading it piece by piece. A read that fails ends
// the name where it got to.
char* put_streamed_name(line_writer* line, char* out, const name_view& name, bool backslash_too) {
  char piece[4096];
  size_t kept = 0;  // bytes of a cut sequence carried to the front of `piece`
  int64_t position = name.source_position;
  int64_t left = name.length;
  while (left > 0) {
    const int32_t want = static_cast<int32_t>(
        left < static_cast<int64_t>(sizeof piece - kept) ? left : sizeof piece - kept);
    const int32_t got = file_read_at(name.source, piece + kept, want, position);
    if (got <= 0) break;
    position += got;
    left -= got;
    const size_t size = kept + static_cast<size_t>(got);
    const size_t taken = put_escaped_bytes(line, &out, piece, size, left > 0, backslash_too);
    kept = size - taken;
    for (size_t k = 0; k < kept; ++k) piece[k] = piece[taken + k];
  }
  if (kept > 0) put_escaped_bytes(line, &out, piece, kept, false, backslash_too);
  return out;
}

char* put_name(line_writer* line, char* out, const name_view& name, bool backslash_too) {
  if (name.bytes == nullptr) return put_streamed_name(line, out, name, backslash_too);
  put_escaped_bytes(line, &out, name.bytes, static_cast<size_t>(name.length), false,
                    backslash_too);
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
      out = put_escaped_text(line, out, va_arg(arguments, const char*));
      at += 1;
    } else if (at[1] == 'R') {
      // Raw bytes, for a listing that a script splits at NULs; a name left in the archive
      // (longer than any file name) is escaped still.
      const name_view& name = *va_arg(arguments, const name_view*);
      if (name.bytes == nullptr) {
        out = put_name(line, out, name, true);
      } else {
        for (int32_t k = 0; k < name.length; ++k) out = put(line, out, full, name.bytes[k]);
      }
      at += 1;
    } else if (at[1] == 'Z') {
      out = put(line, out, full, '\0');
      at += 1;
    } else if (at[1] == 'N' || at[1] == 'Q') {
      out = put_name(line, out, *va_arg(arguments, const name_view*), at[1] == 'Q');
      at += 1;
    } else {  // "%.*s": a length, then the bytes
      const int size = va_arg(arguments, int);
      const char* const text = va_arg(arguments, const char*);
      put_escaped_bytes(line, &out, text, static_cast<size_t>(size), false);
      at += 3;
    }
  }
  return out;
}

void switch_to(run_output* run, FILE* stream) {
  if (stream == run->last) return;
  hand_over_gathered_lines(run);
  if (run->last != nullptr) std::fflush(run->last);
  run->last = stream;
}

}  // namespace

void run_output_start(run_output* run, FILE* out, FILE* err) {
  run->out = out;
  run->err = err;
  run->last = nullptr;
  run->gathered_stream = nullptr;
  run->gathered_end = run->gathered;
}

void hand_over_gathered_lines(run_output* run) {
  if (run->gathered_end == run->gathered) return;
  std::fwrite(run->gathered, 1, static_cast<size_t>(run->gathered_end - run->gathered),
              run->gathered_stream);
  run->gathered_end = run->gathered;
}

void finish_printing(run_output* run) {
  hand_over_gathered_lines(run);
  if (run->last != nullptr) std::fflush(run->last);
}

void print_line(run_output* run, FILE* stream, const char* format, ...) {
  switch_to(run, stream);
  hand_over_gathered_lines(run);
  // One line in one call: one write for a message on the unbuffered standard error.
  char bytes[1024];
  line_writer line{stream, bytes, sizeof bytes};
  va_list arguments;
  va_start(arguments, format);
  char* const out = put_line(&line, line.bytes, format, arguments);
  va_end(arguments);
  flush_line(&line, out);
}

void print_line_gathered(run_output* run, FILE* stream, const char* format, ...) {
  switch_to(run, stream);
  run->gathered_stream = stream;
  line_writer line{stream, run->gathered, sizeof run->gathered};
  va_list arguments;
  va_start(arguments, format);
  run->gathered_end = put_line(&line, run->gathered_end, format, arguments);
  va_end(arguments);
}
