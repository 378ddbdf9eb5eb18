#include "qar/bucket_listing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/print_line.h"
#include "common/split_names.h"

namespace {

bool add_path(listed_paths* listed, int* room, const char* path) {
  if (listed->count == *room) {
    const int grown_room = *room * 2 + 8;
    char** const grown =
        static_cast<char**>(std::realloc(listed->paths, sizeof(char*) * static_cast<size_t>(grown_room)));
    if (grown == nullptr) return false;
    listed->paths = grown;
    *room = grown_room;
  }
  const size_t length = std::strlen(path);
  char* const copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, path, length + 1);
  listed->paths[listed->count++] = copy;
  return true;
}

struct gathering {
  listed_paths* listed;
  int* room;
  run_output* run;
  int found;
  // The stem of the last first part of a split listed ("s3://b/data" of "s3://b/data.part0001.qar"),
  // in the listed path that holds it; 0 for none.
  const char* first_part;
  size_t stem;
};

// Keeps a listed archive, but not the later parts of a split whose first part is listed: that
// brings them, in their order (keys come in order, so the first part comes first). Later parts
// without their first part are no archives of their own: each is said and left out.
qar_result add_listed(void* context, const char* url, int64_t /*size*/) {
  gathering* const g = static_cast<gathering*>(context);
  uint64_t number = 0;
  if (g->first_part != nullptr && is_split_part_of(url, g->first_part, g->stem, &number)) {
    return QAR_OK;
  }
  size_t stem = 0;
  if (is_split_part(url, &stem, &number) && number >= 2) {
    print_line(g->run, g->run->err, "qar: %s: its split's first part is missing: %.*s.part0001.qar\n",
               url, static_cast<int>(stem), url);
    g->listed->damaged = true;
    return QAR_OK;
  }
  if (!add_path(g->listed, g->room, url)) return QAR_ERROR_NO_MEMORY;
  ++g->found;
  if (is_split_first_part(url, &stem)) {
    g->first_part = g->listed->paths[g->listed->count - 1];
    g->stem = stem;
  }
  return QAR_OK;
}

qar_result note_found(void* context, const char* /*url*/, int64_t /*size*/) {
  *static_cast<bool*>(context) = true;
  return QAR_ERROR_INVALID_ARGUMENT;  // (stops the listing: one is enough)
}

}  // namespace

bool is_prefix_with_archives(const char* url, const url_settings* urls) {
  const size_t length = std::strlen(url);
  if (std::strncmp(url, "s3://", 5) != 0 || length == 0 || url[length - 1] == '/') return false;
  char* const prefix = static_cast<char*>(std::malloc(length + 2));
  if (prefix == nullptr) return false;
  std::memcpy(prefix, url, length);
  std::memcpy(prefix + length, "/", 2);
  bool found = false;
  char message[256];
  qar_list_url(prefix, urls != nullptr ? &urls->options : nullptr,
               urls != nullptr ? urls->flags : 0, note_found, &found, message, sizeof message);
  std::free(prefix);
  return found;
}

bool is_listing_source(const char* path) {
  if (std::strncmp(path, "s3://", 5) != 0) return false;
  const size_t length = std::strlen(path);
  return path[length - 1] == '/' || std::strchr(path, '*') != nullptr;
}

bool list_sources(const char* const paths[], int count, const url_settings* urls,
                  listed_paths* listed, run_output* run) {
  *listed = listed_paths{nullptr, 0, false};
  int room = 0;
  for (int k = 0; k < count; ++k) {
    if (!is_listing_source(paths[k])) {
      if (!add_path(listed, &room, paths[k])) {
        print_line(run, run->err, "qar: %s\n", std::strerror(ENOMEM));
        listed_paths_release(listed);
        return false;
      }
      continue;
    }
    gathering g{listed, &room, run, 0, nullptr, 0};
    char message[1024];
    const qar_result result =
        qar_list_url(paths[k], urls != nullptr ? &urls->options : nullptr,
                     urls != nullptr ? urls->flags : 0, add_listed, &g, message, sizeof message);
    if (result != QAR_OK || g.found == 0) {
      const char* const why = result == QAR_OK           ? "no archive there"
                              : message[0] != '\0'       ? message
                              : result == QAR_ERROR_NO_MEMORY ? std::strerror(ENOMEM)
                                                         : result_text(result);
      print_line(run, run->err, "qar: %s: %s\n", paths[k], why);
      listed_paths_release(listed);
      return false;
    }
  }
  return true;
}

void listed_paths_release(listed_paths* listed) {
  for (int k = 0; k < listed->count; ++k) std::free(listed->paths[k]);
  std::free(listed->paths);
  *listed = listed_paths{nullptr, 0, false};
}
