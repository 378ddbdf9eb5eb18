// qar list [-l] ARCHIVE: one name a line; with -l each member's length and offset in aligned
// columns before it, and a last line with the count and the total bytes.
#include <cstring>

#include "common/print_line.h"
#include "qar/command.h"

namespace {

int digits_of(int64_t value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// `text` right-aligned in `width` columns, in `field`.
const char* aligned(const number_text& text, int width, char (&field)[32]) {
  const int length = static_cast<int>(std::strlen(text.digits));
  const int pad = width > length ? width - length : 0;
  std::memset(field, ' ', static_cast<size_t>(pad));
  std::memcpy(field + pad, text.digits, static_cast<size_t>(length) + 1);
  return field;
}

void list_long(const qar_archive* archive, run_output* run) {
  const uint32_t count = qar_count(archive);
  int64_t total = 0;
  int64_t widest_length = 0;
  int64_t widest_offset = 0;
  qar_entry entry;
  for (uint32_t k = 0; k < count; ++k) {
    qar_get_entry(archive, k, &entry);
    total += entry.length;
    if (entry.length > widest_length) widest_length = entry.length;
    if (entry.offset > widest_offset) widest_offset = entry.offset;
  }
  const int length_width = digits_of(widest_length);
  const int offset_width = digits_of(widest_offset);
  char length_field[32];
  char offset_field[32];
  for (uint32_t k = 0; k < count; ++k) {
    qar_get_entry(archive, k, &entry);
    const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
    print_line_gathered(run, run->out, "%s  %s  %N\n",
                        aligned(text_of(entry.length), length_width, length_field),
                        aligned(text_of(entry.offset), offset_width, offset_field), &name);
  }
  print_line(run, run->out, "%s %s, %s bytes\n", text_of(count).digits,
             count == 1 ? "member" : "members", text_of(total).digits);
}

int run_list(int argc, const char* const argv[], run_output* run) {
  bool long_form = false;
  int at = 0;
  if (at < argc && std::strcmp(argv[at], "-l") == 0) {
    long_form = true;
    ++at;
  }
  if (at < argc && argv[at][0] == '-' && argv[at][1] != '\0') {
    return usage_mistake(list_subcommand, "list: unknown option", run);
  }
  if (argc - at != 1) {
    return usage_mistake(list_subcommand, "list takes one archive", run);
  }
  qar_archive* const archive = open_for_command(argv[at], run);
  if (archive == nullptr) return qar_failed;
  if (long_form) {
    list_long(archive, run);
  } else {
    qar_entry entry;
    for (uint32_t k = 0; k < qar_count(archive); ++k) {
      qar_get_entry(archive, k, &entry);
      const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
      print_line_gathered(run, run->out, "%N\n", &name);
    }
  }
  qar_close(archive);
  return qar_ok;
}

}  // namespace

const subcommand list_subcommand{"list", "usage: qar list [-l] ARCHIVE\n", run_list};
