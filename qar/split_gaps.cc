/*
 * Searches past a gap in a split for the nearest later part and reports the damage when one turns
 * up. Names come from a bucket listing through a callback or from a folder's entries in a loop,
 * and both pass through the same filter, which keeps a running minimum. If that minimum is still 0
 * at the end, nothing is printed, also where memory or the listing failed.
 */
#include "qar/split_gaps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/member_name_safety.h"
#include "common/print_line.h"
#include "common/split_names.h"
#include "platform/directory_listing.h"

namespace {

// The lowest part number past `missing` among the names seen, 0 while none is.
struct beyond {
  // Points into the caller's path and runs on past the stem, so it is used only together with
  // stem_length.
  const char* stem;
  size_t stem_length;
  uint64_t missing;
  uint64_t lowest;
};

void consider(beyond* b, const char* name) {
  uint64_t number = 0;
  // Names may come in any order: with 3 missing, the names 7, 5, 2 set lowest to 7, then 5, and
  // leave 2 out. A match is above `missing`, so at least 1, which keeps 0 free for "none".
  if (is_split_part_of(name, b->stem, b->stem_length, &number) && number > b->missing &&
      (b->lowest == 0 || number < b->lowest)) {
    b->lowest = number;
  }
}

qar_result consider_listed(void* context, const char* url, int64_t /*size*/) {
  consider(static_cast<beyond*>(context), url);
  return QAR_OK;
}

// The folder's entries: where the stem's folder ends in `first` (after its last separator).
void look_in_folder(const char* first, beyond* b) {
  // For the stem "logs/a" base ends at 5: the folder is "logs/", the name "a". Keeping the
  // separator makes "/a" give "/", not an empty path.
  size_t base = b->stem_length;
  const bool backslash_too = platform_name_rules == name_rules::windows;
  while (base > 0 && first[base - 1] != '/' && !(backslash_too && first[base - 1] == '\\')) {
    --base;
  }
  // Two bytes more than base, so that "." and its terminator fit when base is 0.
  char* const folder = static_cast<char*>(std::malloc(base + 2));
  if (folder == nullptr) return;
  if (base == 0) {
    std::memcpy(folder, ".", 2);
  } else {
    std::memcpy(folder, first, base);
    folder[base] = '\0';
  }
  char scratch[264];
  int error = 0;
  directory_listing* const listing = listing_open(folder, scratch, &error);
  std::free(folder);
  if (listing == nullptr) return;
  // Entries are matched by bare name, so the stem is cut to its part after the folder.
  beyond in_folder{first + base, b->stem_length - base, b->missing, 0};
  listing_entry entry;
  while (listing_next(listing, &entry, &error) == listing_step::entry) consider(&in_folder, entry.name);
  listing_close(listing);
  b->lowest = in_folder.lowest;
}

}  // namespace

bool report_missing_part(const char* first, uint64_t missing, const url_settings* urls,
                         run_output* run) {
  size_t stem_length = 0;
  if (!is_split_first_part(first, &stem_length)) return false;
  beyond b{first, stem_length, missing, 0};
  if (std::strncmp(first, "s3://", 5) == 0) {
    // "STEM.part*.qar": one listing (a '*' of the stem's own matches more, which is left out).
    char* const pattern = static_cast<char*>(std::malloc(stem_length + 16));
    if (pattern == nullptr) return false;
    std::snprintf(pattern, stem_length + 16, "%.*s.part*.qar", static_cast<int>(stem_length),
                  first);
    char message[1024];
    qar_list_url(pattern, urls != nullptr ? &urls->options : nullptr,
                 urls != nullptr ? urls->flags : 0, consider_listed, &b, message, sizeof message);
    std::free(pattern);
  } else if (!is_url(first)) {
    look_in_folder(first, &b);
  }
  if (b.lowest == 0) return false;
  char* const missing_path = new_split_part_name(first, stem_length, missing);
  char* const later_path = new_split_part_name(first, stem_length, b.lowest);
  // Without memory for both names the first part is named instead; the result stays true, as the
  // gap is certain.
  if (missing_path != nullptr && later_path != nullptr) {
    print_line(run, run->err, "qar: %s: missing, though its split goes on with %s\n",
               missing_path, later_path);
  } else {
    print_line(run, run->err, "qar: %s: a part of the split is missing\n", first);
  }
  std::free(missing_path);
  std::free(later_path);
  return true;
}
