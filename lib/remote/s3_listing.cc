// The archives of a prefix or a pattern in an S3 store: ListObjectsV2, page after page, each
// page's XML parsed by expat as it arrives (expat is loaded when a listing is first asked for, as
// libcurl is), so memory stays the same whatever the number of keys.
#include <dlfcn.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/qar.h"
#include "lib/remote/s3_listing.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_requests.h"

namespace {

// S3's keys are at most 1,024 bytes, its continuation tokens a few hundred: a longer text is a
// reply of something else.
constexpr size_t text_room = 4096;
constexpr size_t failure_room = 1024;
// A listing of more pages than this (100 million keys) is a store that never ends it.
constexpr long most_pages = 100000;

struct expat_functions {
  void* library;
  XML_Parser (*parser_create)(const XML_Char*);
  void (*set_user_data)(XML_Parser, void*);
  void (*set_element_handler)(XML_Parser, XML_StartElementHandler, XML_EndElementHandler);
  void (*set_character_data_handler)(XML_Parser, XML_CharacterDataHandler);
  enum XML_Status (*parse)(XML_Parser, const char*, int, int);
  enum XML_Error (*get_error_code)(XML_Parser);
  const XML_LChar* (*error_string)(enum XML_Error);
  void (*parser_free)(XML_Parser);
};

bool load_expat(expat_functions* expat, char* failure, size_t room) {
  *expat = expat_functions{};
  // (Kept loaded once loaded, as libcurl is.)
  expat->library = dlopen("libexpat.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (expat->library == nullptr) {
    format_into(failure, room, "libexpat cannot be loaded: %s", dlerror());
    return false;
  }
  bool found = true;
  auto take = [&](auto* function, const char* name) {
    void* const symbol = dlsym(expat->library, name);
    found = found && symbol != nullptr;
    std::memcpy(function, &symbol, sizeof symbol);
  };
  take(&expat->parser_create, "XML_ParserCreate");
  take(&expat->set_user_data, "XML_SetUserData");
  take(&expat->set_element_handler, "XML_SetElementHandler");
  take(&expat->set_character_data_handler, "XML_SetCharacterDataHandler");
  take(&expat->parse, "XML_Parse");
  take(&expat->get_error_code, "XML_GetErrorCode");
  take(&expat->error_string, "XML_ErrorString");
  take(&expat->parser_free, "XML_ParserFree");
  if (!found) {
    copy_text(failure, room, "libexpat lacks a function");
    dlclose(expat->library);
    *expat = expat_functions{};
  }
  return found;
}

}  // namespace

bool key_matches(const char* pattern, const char* key) {
  const char* star = nullptr;  // the last '*' met, and where its match ends so far
  const char* star_end = nullptr;
  while (*key != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      star_end = key;
    } else if (*pattern == *key) {
      ++pattern;
      ++key;
    } else if (star != nullptr && *star_end != '/') {
      pattern = star + 1;
      key = ++star_end;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

namespace {

struct listing {
  const expat_functions* expat;
  XML_Parser parser;
  // The pattern, its bucket, and where to give each key that matches.
  const char* pattern;  // the key's part: train/shard-*.qar
  const char* bucket;
  size_t bucket_length;
  qar_listed_url each;
  void* context;
  qar_result stopped;  // what `each` returned when it stopped the listing
  // The page being parsed: the element whose text is gathered, and what it held.
  int depth;
  bool in_contents;
  bool in_prefixes;
  char element[32];
  char text[text_room];
  size_t text_length;
  bool text_too_long;
  char key[text_room];
  long long size;
  bool truncated;
  int entries_on_page;  // keys and common prefixes
  // The last key and common prefix listed, on this page or an earlier one: S3 lists each in
  // ascending order, so one that does not come after the last is a listing going round (a store
  // that hands back earlier tokens), which must fail at once.
  char last_key[text_room];
  char last_prefix[text_room];
  char next_token[text_room];
  char last_token[text_room];
  // A reply that is not a listing: its status, and its first bytes for the store's words.
  long status;
  char bucket_region[64];
  char refusal[2048];
  size_t refusal_length;
  char url[text_room + 128];
  bool parse_failed;
  char failure[failure_room];
};

void on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  listing* const l = static_cast<listing*>(data);
  ++l->depth;
  if (l->depth == 2 && std::strcmp(name, "CommonPrefixes") == 0) {
    ++l->entries_on_page;
    l->in_prefixes = true;
  }
  if (l->depth == 2 && std::strcmp(name, "Contents") == 0) {
    ++l->entries_on_page;
    l->in_contents = true;
    l->key[0] = '\0';
    l->size = -1;
  }
  copy_text(l->element, sizeof l->element, name);
  l->text_length = 0;
  l->text_too_long = false;
}

void on_text(void* data, const XML_Char* text, int length) {
  listing* const l = static_cast<listing*>(data);
  if (length < 0 || static_cast<size_t>(length) > sizeof l->text - 1 - l->text_length) {
    l->text_too_long = true;
    return;
  }
  std::memcpy(l->text + l->text_length, text, static_cast<size_t>(length));
  l->text_length += static_cast<size_t>(length);
}

// Whether `text` comes after `last` (empty for none yet), which it then replaces; otherwise the
// listing fails.
bool comes_after(listing* l, char* last, const char* text) {
  if (last[0] != '\0' && std::strcmp(text, last) <= 0) {
    format_into(l->failure, sizeof l->failure,
                "the listing does not end: the store went back to '%.300s' after '%.300s'", text,
                last);
    l->parse_failed = true;
    return false;
  }
  copy_text(last, text_room, text);
  return true;
}

void on_end(void* data, const XML_Char* name) {
  listing* const l = static_cast<listing*>(data);
  l->text[l->text_length] = '\0';
  const bool text_wanted = std::strcmp(name, l->element) == 0;
  if (text_wanted && l->text_too_long && (l->depth == 2 || (l->depth == 3 && l->in_contents))) {
    copy_text(l->failure, sizeof l->failure, "the listing holds a text longer than S3 allows");
    l->parse_failed = true;
  } else if (l->depth == 3 && l->in_prefixes && text_wanted && std::strcmp(name, "Prefix") == 0) {
    comes_after(l, l->last_prefix, l->text);
  } else if (l->depth == 3 && l->in_contents && text_wanted) {
    if (std::strcmp(name, "Key") == 0) copy_text(l->key, sizeof l->key, l->text);
    if (std::strcmp(name, "Size") == 0) l->size = std::strtoll(l->text, nullptr, 10);
  } else if (l->depth == 2 && std::strcmp(name, "CommonPrefixes") == 0) {
    l->in_prefixes = false;
  } else if (l->depth == 2 && std::strcmp(name, "Contents") == 0) {
    l->in_contents = false;
    if (comes_after(l, l->last_key, l->key) && l->stopped == QAR_OK &&
        key_matches(l->pattern, l->key)) {
      format_into(l->url, sizeof l->url, "s3://%.*s/%s", static_cast<int>(l->bucket_length),
                  l->bucket, l->key);
      l->stopped = l->each(l->context, l->url, l->size);
    }
  } else if (l->depth == 2 && text_wanted && std::strcmp(name, "IsTruncated") == 0) {
    l->truncated = std::strcmp(l->text, "true") == 0;
  } else if (l->depth == 2 && text_wanted && std::strcmp(name, "NextContinuationToken") == 0) {
    copy_text(l->next_token, sizeof l->next_token, l->text);
  }
  l->element[0] = '\0';
  --l->depth;
}

size_t on_page(char* bytes, size_t size, size_t count, void* context) {
  listing* const l = static_cast<listing*>(context);
  const size_t length = size * count;
  if (l->status != 200) {
    keep_start(l->refusal, sizeof l->refusal, &l->refusal_length, bytes, length);
    return length;
  }
  if (l->parse_failed || l->stopped != QAR_OK) return 0;
  if (l->expat->parse(l->parser, bytes, static_cast<int>(length), 0) != XML_STATUS_OK) {
    format_into(l->failure, sizeof l->failure, "the listing is not well-formed XML: %s",
                l->expat->error_string(l->expat->get_error_code(l->parser)));
    l->parse_failed = true;
  }
  return l->parse_failed || l->stopped != QAR_OK ? 0 : length;
}

// A page's parser, made before its reply comes; false when no memory is left.
bool begin_page(listing* l) {
  const expat_functions& expat = *l->expat;
  l->parser = expat.parser_create(nullptr);
  if (l->parser == nullptr) return false;
  expat.set_user_data(l->parser, l);
  expat.set_element_handler(l->parser, on_start, on_end);
  expat.set_character_data_handler(l->parser, on_text);
  l->depth = 0;
  l->in_contents = false;
  l->in_prefixes = false;
  l->truncated = false;
  l->entries_on_page = 0;
  copy_text(l->last_token, sizeof l->last_token, l->next_token);
  l->next_token[0] = '\0';
  return true;
}

// The page's end: what the parser holds must end the document where the whole reply came.
void end_page(listing* l, bool whole) {
  const expat_functions& expat = *l->expat;
  if (whole && !l->parse_failed && l->stopped == QAR_OK &&
      expat.parse(l->parser, "", 0, 1) != XML_STATUS_OK) {
    format_into(l->failure, sizeof l->failure, "the listing is not well-formed XML: %s",
                expat.error_string(expat.get_error_code(l->parser)));
    l->parse_failed = true;
  }
  expat.parser_free(l->parser);
  l->parser = nullptr;
}

size_t on_page_header(char* line, size_t size, size_t count, void* context) {
  listing* const l = static_cast<listing*>(context);
  const size_t length = size * count;
  if (length > 5 && std::strncmp(line, "HTTP/", 5) == 0) {
    const char* const space = static_cast<const char*>(std::memchr(line, ' ', length));
    l->status = space != nullptr ? std::strtol(space + 1, nullptr, 10) : 0;
    l->bucket_region[0] = '\0';
    return length;
  }
  header_value(line, length, "x-amz-bucket-region", l->bucket_region, sizeof l->bucket_region);
  return length;
}

// The request for the page after `token` ("" for the first): the bucket's URL, then the query
// with its parameters in the order SigV4 signs them (by name), each value encoded.
bool page_url(const s3_location& at, const char* prefix, size_t prefix_length, bool by_folder,
              const char* token, char* into, size_t room) {
  size_t used = 0;
  const int written = std::snprintf(into, room, "%.*s%s", static_cast<int>(at.bucket_url_length),
                                    at.url, at.by_path ? "?" : "/?");
  if (written < 0 || static_cast<size_t>(written) >= room) return false;
  used = static_cast<size_t>(written);
  char prefix_text[text_room];
  if (prefix_length >= sizeof prefix_text) return false;
  std::memcpy(prefix_text, prefix, prefix_length);
  prefix_text[prefix_length] = '\0';
  auto add = [&](const char* text) {
    const int n = std::snprintf(into + used, room - used, "%s", text);
    if (n < 0 || static_cast<size_t>(n) >= room - used) return false;
    used += static_cast<size_t>(n);
    return true;
  };
  return (token[0] == '\0' ||
          (add("continuation-token=") && append_percent_encoded(into, room, &used, token, "-._~") &&
           add("&"))) &&
         (!by_folder || add("delimiter=%2F&")) && add("list-type=2&prefix=") &&
         append_percent_encoded(into, room, &used, prefix_text, "-._~");
}

}  // namespace

qar_result s3_listing_parse_page(const char* bytes, size_t length, const char* pattern,
                                 qar_listed_url each, void* context, bool* more, char* message,
                                 size_t room) {
  message[0] = '\0';
  *more = false;
  expat_functions expat;
  if (!load_expat(&expat, message, room)) return QAR_ERROR_NOT_SUPPORTED;
  listing* const l = static_cast<listing*>(std::calloc(1, sizeof(listing)));
  qar_result result = l != nullptr ? QAR_OK : QAR_ERROR_NO_MEMORY;
  if (l != nullptr) {
    l->expat = &expat;
    l->pattern = pattern;
    l->bucket = "bucket";
    l->bucket_length = 6;
    l->each = each;
    l->context = context;
    l->stopped = QAR_OK;
    l->status = 200;
    if (!begin_page(l)) {
      result = QAR_ERROR_NO_MEMORY;
    } else {
      // (In two pieces, as a reply may come.)
      const size_t half = length / 2;
      on_page(const_cast<char*>(bytes), 1, half, l);
      on_page(const_cast<char*>(bytes) + half, 1, length - half, l);
      end_page(l, true);
      result = l->stopped != QAR_OK ? l->stopped : l->parse_failed ? QAR_ERROR_SOURCE : QAR_OK;
      if (l->parse_failed) copy_text(message, room, l->failure);
      *more = l->truncated;
    }
  }
  std::free(l);
  dlclose(expat.library);
  return result;
}

extern "C" {

qar_result qar_list_url(const char* pattern, const qar_url_options* options, unsigned flags,
                        qar_listed_url each, void* context, char* message, size_t message_size) {
  char ignored[1];
  if (message == nullptr || message_size == 0) {
    message = ignored;
    message_size = sizeof ignored;
  }
  message[0] = '\0';
  if (pattern == nullptr || each == nullptr || !is_s3_url(pattern) ||
      (flags & ~QAR_URL_NO_SIGN) != 0) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const char* const bucket = pattern + 5;
  const char* const slash = std::strchr(bucket, '/');
  if (slash == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  const char* const key_pattern = slash + 1;
  const size_t key_length = std::strlen(key_pattern);
  const bool folder = key_length == 0 || key_pattern[key_length - 1] == '/';
  if (!folder && std::strchr(key_pattern, '*') == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  if (key_length >= text_room) return QAR_ERROR_INVALID_ARGUMENT;
  // A folder's archives are the keys "PREFIX/*.qar".
  char wanted[text_room + 8];
  format_into(wanted, sizeof wanted, "%s%s", key_pattern, folder ? "*.qar" : "");
  const char* const star = std::strchr(wanted, '*');
  const size_t prefix_length = static_cast<size_t>(star - wanted);
  // Without a '/' after the first '*', only the keys right under the prefix's folder can match:
  // the store is asked for those alone.
  const bool by_folder = std::strchr(star, '/') == nullptr;
  const qar_url_options given = options_or_defaults(options);

  curl_functions curl;
  expat_functions expat;
  if (!load_curl(&curl, message, message_size)) return QAR_ERROR_NOT_SUPPORTED;
  if (!load_expat(&expat, message, message_size)) {
    dlclose(curl.library);
    return QAR_ERROR_NOT_SUPPORTED;
  }
  listing* const l = static_cast<listing*>(std::calloc(1, sizeof(listing)));
  s3_location at;
  char region[64] = "";
  qar_result result = l != nullptr ? QAR_OK : QAR_ERROR_NO_MEMORY;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char* const url = static_cast<char*>(std::malloc(3 * text_room + 1024));
  if (result == QAR_OK && url == nullptr) result = QAR_ERROR_NO_MEMORY;
  bool located = false;
  bool region_followed = false;
  long pages = 0;
  if (l != nullptr) {
    l->expat = &expat;
    l->pattern = wanted;
    l->bucket = bucket;
    l->bucket_length = static_cast<size_t>(slash - bucket);
    l->each = each;
    l->context = context;
    l->stopped = QAR_OK;
  }
  bool more = result == QAR_OK;
  while (more) {
    if (!located) {
      region_lookup lookup{region[0] != '\0' ? region : nullptr};
      result = s3_locate_bucket(pattern, (flags & QAR_URL_NO_SIGN) != 0, environment_with_region,
                                &lookup, &at, message, message_size);
      if (result != QAR_OK) break;
      located = true;
      if (easy != nullptr) curl.easy_cleanup(easy);
      curl.slist_free_all(headers);
      easy = curl.easy_init();
      headers = with_s3_headers(curl, nullptr, at);
      if (easy == nullptr) {
        copy_text(message, message_size, "the HTTP client could not start");
        result = QAR_ERROR_SOURCE;
        break;
      }
    }
    if (!page_url(at, wanted, prefix_length, by_folder, l->next_token, url,
                  3 * text_room + 1024)) {
      result = QAR_ERROR_NO_MEMORY;
      break;
    }
    if (!begin_page(l)) {
      result = QAR_ERROR_NO_MEMORY;
      break;
    }
    l->status = 0;
    l->refusal_length = 0;
    l->bucket_region[0] = '\0';
    char curl_error[CURL_ERROR_SIZE];
    option_setter set{curl, easy, CURLE_OK};
    set_store_request(set, given, at, url, curl_error);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HEADERFUNCTION, on_page_header);
    set(CURLOPT_HEADERDATA, l);
    set(CURLOPT_WRITEFUNCTION, on_page);
    set(CURLOPT_WRITEDATA, l);
    set(CURLOPT_HTTPHEADER, headers);
    const CURLcode code = set.refused == CURLE_OK ? curl.easy_perform(easy) : set.refused;
    end_page(l, code == CURLE_OK && l->status == 200);
    if (l->stopped != QAR_OK) {
      result = l->stopped;
      break;
    }
    if (l->parse_failed) {
      copy_text(message, message_size, l->failure);
      result = QAR_ERROR_SOURCE;
      break;
    }
    if (code != CURLE_OK) {
      describe_request_failure(curl, code, curl_error, message, message_size);
      result = QAR_ERROR_SOURCE;
      break;
    }
    if (l->status != 200) {
      // A store asked in the wrong region names the bucket's: asked there once more.
      const char* const bucket_region = l->bucket_region;
      if (!region_followed && bucket_region[0] != '\0' &&
          std::strcmp(bucket_region, at.region) != 0) {
        copy_text(region, sizeof region, bucket_region);
        region_followed = true;
        located = false;
        s3_location_release(&at);
        continue;
      }
      if (!s3_error_text(l->refusal, l->refusal_length, message, message_size)) {
        format_into(message, message_size, "HTTP %ld", l->status);
      }
      result = QAR_ERROR_SOURCE;
      break;
    }
    more = l->truncated;
    // A store that says the listing goes on must say from where, and get on with it: else the
    // listing would never end.
    const char* const stuck =
        !more                                                ? nullptr
        : l->next_token[0] == '\0'                           ? "gave no token to go on from"
        : std::strcmp(l->next_token, l->last_token) == 0     ? "gave the same token twice"
        : l->entries_on_page == 0                            ? "sent a page without a key"
        : ++pages == most_pages                              ? "sent 100,000 pages"
                                                             : nullptr;
    if (stuck != nullptr) {
      format_into(message, message_size, "the listing does not end: the store %s", stuck);
      result = QAR_ERROR_SOURCE;
      break;
    }
  }
  if (easy != nullptr) curl.easy_cleanup(easy);
  curl.slist_free_all(headers);
  if (located) s3_location_release(&at);
  std::free(url);
  std::free(l);
  dlclose(expat.library);
  dlclose(curl.library);
  return result;
}

}  // extern "C"
