#include "platform/found_entry.h"

#include <cstring>

bool found_name_is_lossy(const char* name) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    if (*c < 32 || std::strchr("\\/:*?\"<>|", *c) != nullptr) return true;
  }
  return false;
}

listing_step step_of_found(const found_entry& found, target_lookup look_up, void* context,
                           listing_entry* entry, int* error) {
  if ((found.attributes & found_directory_bit) == 0 && found_name_is_lossy(found.name)) {
    *error = found_invalid_name_error;
    return listing_step::failed;
  }
  *entry = entry_of_found(found, look_up, context);
  return listing_step::entry;
}

listing_entry entry_of_found(const found_entry& found, target_lookup look_up, void* context) {
  listing_entry entry{found.name, false, found.size, false, 0, 0, 0, 0, 0};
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
