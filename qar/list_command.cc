// qar list [-l] ARCHIVE: one name a line; with -l each member's length and offset in aligned
// columns before it, and a last line with the count and the total bytes.
#include <cstring>

#include "common/print_line.h"
#include "qar/archive_set.h"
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

// Calls `list` with each entry listed, archive by archive: every entry of one archive; of
// several, not one whose name an earlier archive holds.
template <typename List>
void for_each_listed(const archive_set& set, List list) {
  qar_entry entry;
  for (uint32_t a = 0; a < set.count; ++a) {
    const qar_archive* const archive = set.archives[a].archive;
    for (uint32_t k = 0; k < qar_count(archive); ++k) {
      if (archive_set_is_shadowed(set, a, k)) continue;
      qar_get_entry(archive, k, &entry);
      list(archive, k, entry);
    }
  }
}

// A cut member's line says how many of its bytes the file holds.
void list_long(const archive_set& set, run_output* run) {
  int64_t total = 0;
  int64_t listed_count = 0;
  int64_t widest_length = 0;
  int64_t widest_offset = 0;
  for_each_listed(set, [&](const qar_archive*, uint32_t, const qar_entry& entry) {
    ++listed_count;
    total += entry.length;
    if (entry.length > widest_length) widest_length = entry.length;
    if (entry.offset > widest_offset) widest_offset = entry.offset;
  });
  const int length_width = digits_of(widest_length);
  const int offset_width = digits_of(widest_offset);
  char length_field[32];
  char offset_field[32];
  for_each_listed(set, [&](const qar_archive* archive, uint32_t k, const qar_entry& entry) {
    const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
    const char* const length_text = aligned(text_of(entry.length), length_width, length_field);
    const char* const offset_text = aligned(text_of(entry.offset), offset_width, offset_field);
    if (qar_is_cut(archive, k)) {
      const int64_t file_size = qar_file_size(archive);
      const int64_t held = entry.offset < file_size ? file_size - entry.offset : 0;
      print_line_gathered(run, run->out, "%s  %s  %Q  (cut: %s bytes in the file)\n", length_text,
                          offset_text, &name, text_of(held).digits);
    } else {
      print_line_gathered(run, run->out, "%s  %s  %Q\n", length_text, offset_text, &name);
    }
  });
  print_line(run, run->out, "%s %s, %s bytes\n", text_of(listed_count).digits,
             listed_count == 1 ? "member" : "members", text_of(total).digits);
}

bool is_cut(const qar_archive* archive, uint32_t entry, const void* /*context*/) {
  return qar_is_cut(archive, entry) != 0;
}

bool is_shadowed(const qar_archive* /*archive*/, uint32_t entry, const void* context) {
  const archive_set_place& place = *static_cast<const archive_set_place*>(context);
  return archive_set_is_shadowed(*place.set, place.archive, entry);
}

enum list_option { long_form, null, cacert, timeout, no_sign, connections };
const option_form list_options[] = {
    {'l', "long", false}, {'0', "null", false}, cacert_form, timeout_form, no_sign_form, connections_form};

int run_list(const command_line& line, run_output* run) {
  if (line.operand_count < 1) {
    return usage_mistake(list_subcommand, "list takes an archive, or several", run);
  }
  const bool raw = command_line_has(line, null);
  if (raw && command_line_has(line, long_form)) {
    return usage_mistake(list_subcommand, "list: --null prints the names alone, not with -l", run);
  }
  url_settings urls;
  int mistake = 0;
  if (!url_options_of(line, cacert, timeout, no_sign, connections, list_subcommand, &urls, run, &mistake)) return mistake;
  archive_set set;
  if (!archive_set_open(line.operands, line.operand_count, &urls, &set, run)) return qar_failed;
  if (command_line_has(line, long_form)) {
    list_long(set, run);
  } else {
    // Names as they are, each ended by a NUL, for scripts (xargs -0); else escaped, a line each.
    for_each_listed(set, [&](const qar_archive*, uint32_t, const qar_entry& entry) {
      const name_view name = held_name(entry.name, static_cast<int32_t>(entry.name_length));
      print_line_gathered(run, run->out, raw ? "%R%Z" : "%Q\n", &name);
    });
  }
  // Every entry is listed; an archive cut short, or a split that misses a part, is still a
  // failure to report.
  int code = set.damaged ? qar_failed : qar_ok;
  for (uint32_t a = 0; a < set.count; ++a) {
    const qar_archive* const archive = set.archives[a].archive;
    const uint32_t cut = qar_cut_count(archive);
    report_entries(archive, set.paths[a], cut, "cut short by the end of the file", is_cut, nullptr,
                   run);
    if (cut > 0) code = qar_failed;
    uint32_t shadowed = 0;
    for (uint32_t k = 0; k < qar_count(archive) && !set.ranges_apart && a > 0; ++k) {
      shadowed += archive_set_is_shadowed(set, a, k) ? 1 : 0;
    }
    const archive_set_place context{&set, a};
    report_entries(archive, set.paths[a], shadowed, "left out (names an earlier archive holds)",
                   is_shadowed, &context, run);
  }
  archive_set_close(&set);
  return code;
}

}  // namespace

const subcommand list_subcommand{
    "list", "usage: qar list [-l | -0] ARCHIVE...\n", list_options, 6, run_list,
    "Lists the names, a line each (control bytes escaped, a backslash doubled).\n"
    "  -l, --long             each member's length and offset too, then the totals\n"
    "  -0, --null             names as they are, each ended by a NUL (xargs -0)\n"
    QAR_URL_OPTIONS_HELP};
