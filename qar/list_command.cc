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

// A cut member's line says how many of its bytes the file holds.
void list_long(const qar_archive* archive, run_output* run) {
  const uint32_t count = qar_count(archive);
  const int64_t file_size = qar_file_size(archive);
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
    const char* const length_text = aligned(text_of(entry.length), length_width, length_field);
    const char* const offset_text = aligned(text_of(entry.offset), offset_width, offset_field);
    if (qar_is_cut(archive, k)) {
      const int64_t held = entry.offset < file_size ? file_size - entry.offset : 0;
      print_line_gathered(run, run->out, "%s  %s  %N  (cut: %s bytes in the file)\n",
                          length_text, offset_text, &name, text_of(held).digits);
    } else {
      print_line_gathered(run, run->out, "%s  %s  %N\n", length_text, offset_text, &name);
    }
  }
  print_line(run, run->out, "%s %s, %s bytes\n", text_of(count).digits,
             count == 1 ? "member" : "members", text_of(total).digits);
}

bool is_cut(const qar_archive* archive, uint32_t entry, const void* /*context*/) {
  return qar_is_cut(archive, entry) != 0;
}

enum list_option { long_form };
const option_spec list_options[] = {{'l', "long", false}};

int run_list(const command_line& line, run_output* run) {
  if (line.operand_count != 1) {
    return usage_mistake(list_subcommand, "list takes one archive", run);
  }
  const char* const path = line.operands[0];
  opened_archive opened;
  if (!open_for_command(path, &opened, run)) return qar_failed;
  const qar_archive* const archive = opened.archive;
  if (command_line_has(line, long_form)) {
    list_long(archive, run);
  } else {
    qar_entry entry;
    for (uint32_t k = 0; k < qar_count(archive); ++k) {
      qar_get_entry(archive, k, &entry);
      const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
      print_line_gathered(run, run->out, "%N\n", &name);
    }
  }
  // Every entry is listed; an archive cut short is still a failure to report.
  const uint32_t cut = qar_cut_count(archive);
  report_entries(archive, path, cut, "cut short by the end of the file", is_cut, nullptr, run);
  close_for_command(&opened);
  return cut == 0 ? qar_ok : qar_failed;
}

}  // namespace

const subcommand list_subcommand{"list", "usage: qar list [-l] ARCHIVE\n", list_options, 1,
                                 run_list};
