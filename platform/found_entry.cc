#include "platform/found_entry.h"

listing_entry entry_of_found(const found_entry& found, target_lookup look_up, void* context) {
  listing_entry entry{found.name, false, found.size};
  // A link to a folder carries the directory bit itself, and is skipped with the folders.
  if ((found.attributes & found_directory_bit) != 0) return entry;
  if ((found.attributes & found_reparse_point_bit) == 0) {
    entry.is_member = true;
    return entry;
  }
  file_facts target;
  if (!look_up(context, found.name, &target) || target.kind != file_kind::regular) return entry;
  entry.is_member = true;
  entry.size = target.size;
  return entry;
}
