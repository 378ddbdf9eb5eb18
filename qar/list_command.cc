// qar list [-l] ARCHIVE: one name a line; with -l each member's length and offset in aligned
// columns before it, and a last line with the count and the total bytes.
#include <cstdio>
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

// A mode as ls shows it ("-rwxr-xr-x"), and a time as "2026-12-14 20:27" (UTC), for the members
// of an archive whose trailer records them; dashes where it records none.
struct attribute_text {
  char mode[11];
  char time[96];
};

attribute_text attributes_of(const qar_archive* archive, uint32_t entry) {
  attribute_text shown;
  std::memcpy(shown.mode, "----------", 11);
  std::memcpy(shown.time, "----------------", 17);
  qar_attributes attributes;
  if (qar_get_attributes(archive, entry, &attributes) != QAR_OK || attributes.mode == 0) {
    return shown;
  }
  const uint32_t mode = attributes.mode;
  const char* const letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    if ((mode & (0400u >> bit)) != 0) shown.mode[1 + bit] = letters[bit];
  }
  if ((mode & 04000u) != 0) shown.mode[3] = (mode & 0100u) != 0 ? 's' : 'S';
  if ((mode & 02000u) != 0) shown.mode[6] = (mode & 010u) != 0 ? 's' : 'S';
  if ((mode & 01000u) != 0) shown.mode[9] = (mode & 01u) != 0 ? 't' : 'T';
  // Days since 1970 to a civil date (the proleptic Gregorian calendar).
  int64_t days = attributes.seconds / 86400;
  int64_t rest = attributes.seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t of_era = days - era * 146097;
  const int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const int64_t day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  std::snprintf(shown.time, sizeof shown.time, "%04lld-%02lld-%02lld %02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60));
  return shown;
}

bool has_attributes(const archive_set& set) {
  for (uint32_t a = 0; a < set.count; ++a) {
    qar_trailer_info trailer;
    if (qar_trailer(set.archives[a].archive, &trailer) == QAR_OK &&
        trailer.kind == QAR_TRAILER_FOUND) {
      return true;
    }
  }
  return false;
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
  // Archives with a trailer show each member's mode and time first.
  const bool attributes = has_attributes(set);
  for_each_listed(set, [&](const qar_archive* archive, uint32_t k, const qar_entry& entry) {
    if (attributes) {
      const attribute_text shown = attributes_of(archive, k);
      print_line_gathered(run, run->out, "%s  %s  ", shown.mode, shown.time);
    }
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
    "  -l, --long             each member's length and offset too (with a trailer,\n"
    "                         its mode and time, UTC, first), then the totals\n"
    "  -0, --null             names as they are, each ended by a NUL (xargs -0)\n"
    QAR_URL_OPTIONS_HELP};
