/*
 * Supplies the steps that requests over libcurl are put together from. A caller first fills a
 * curl_functions with load_curl, since the helpers that reach libcurl do so through that table; it
 * then completes its options, sets up a handle and adds the signed headers. While a reply comes
 * in, header_value and keep_start copy parts of it into bounded buffers, and afterwards
 * s3_error_text or describe_request_failure turns a refusal or a failed transfer into a message.
 * Buffers, handles and header lists belong to the caller.
 */
#include "lib/remote/url_requests.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text of element `name` in an S3 error body, into `text`; false when it has none.
bool xml_element(const char* body, const char* name, char* text, size_t room) {
  // Room for names of up to 28 characters: the closing tag's three marks and the NUL take the
  // other four bytes.
  char open_tag[32];
  char close_tag[32];
  format_into(open_tag, sizeof open_tag, "<%s>", name);
  format_into(close_tag, sizeof close_tag, "</%s>", name);
  const char* const begin = std::strstr(body, open_tag);
  if (begin == nullptr) return false;
  const char* const start = begin + std::strlen(open_tag);
  const char* const end = std::strstr(start, close_tag);
  if (end == nullptr) return false;
  const size_t length = static_cast<size_t>(end - start) < room - 1 ? static_cast<size_t>(end - start)
                                                                    : room - 1;
  std::memcpy(text, start, length);
  text[length] = '\0';
  return true;
}

}  // namespace

// On true the caller owes one dlclose of `library`; on false the table is left all null and
// nothing is owed.
bool load_curl(curl_functions* curl, char* failure, size_t room) {
  *curl = curl_functions{};
  // Once loaded, it stays (RTLD_NODELETE; the dlclose of each use only drops a count): libcurl
  // and the TLS libraries it brings keep thread-local storage and exit handlers that an unload
  // would leave dangling (the leak checker's walk of the threads at exit met a stale block).
  curl->library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (curl->library == nullptr) {
    std::snprintf(failure, room, "libcurl cannot be loaded: %s", dlerror());
    return false;
  }
  bool found = true;
  auto take = [&](auto* function, const char* name) {
    void* const symbol = dlsym(curl->library, name);
    found = found && symbol != nullptr;
    // Copies the pointer's bits, since C++ does not promise a cast from an object pointer to a
    // function pointer.
    std::memcpy(function, &symbol, sizeof symbol);
  };
  take(&curl->easy_init, "curl_easy_init");
  take(&curl->easy_setopt, "curl_easy_setopt");
  take(&curl->easy_getinfo, "curl_easy_getinfo");
  take(&curl->easy_perform, "curl_easy_perform");
  take(&curl->easy_pause, "curl_easy_pause");
  take(&curl->easy_strerror, "curl_easy_strerror");
  take(&curl->easy_cleanup, "curl_easy_cleanup");
  take(&curl->multi_init, "curl_multi_init");
  take(&curl->multi_add_handle, "curl_multi_add_handle");
  take(&curl->multi_remove_handle, "curl_multi_remove_handle");
  take(&curl->multi_perform, "curl_multi_perform");
  take(&curl->multi_poll, "curl_multi_poll");
  take(&curl->multi_info_read, "curl_multi_info_read");
  take(&curl->multi_cleanup, "curl_multi_cleanup");
  take(&curl->slist_append, "curl_slist_append");
  take(&curl->slist_free_all, "curl_slist_free_all");
  if (!found) {
    std::snprintf(failure, room, "%s", "libcurl is older than 7.84: a function is missing");
    dlclose(curl->library);
    *curl = curl_functions{};  // nothing points into the library closed
  }
  return found;
}

const char* curl_failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not connect: ";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out: ";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "TLS: ";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects: ";
    default:
      return is_cut_off(code) ? "the reply was cut short: " : "";
  }
}

bool is_cut_off(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING;
}

void describe_request_failure(const curl_functions& curl, CURLcode code, const char* curl_error,
                              char* message, size_t room) {
  // An empty error buffer means libcurl wrote no words of its own, so the code's general text
  // stands in.
  format_into(message, room, "%s%s", curl_failure_kind(code),
              curl_error[0] != '\0' ? curl_error : curl.easy_strerror(code));
}

void format_into(char* into, size_t room, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(into, room, format, arguments);
  va_end(arguments);
}

// The text goes in as an argument, not as the format, so a percent sign in a server's words is
// copied as it is.
void copy_text(char* into, size_t room, const char* text) { format_into(into, room, "%s", text); }

bool header_value(const char* line, size_t length, const char* name, char* value, size_t room) {
  const size_t name_length = std::strlen(name);
  // The length test comes first because `line` need not end in a NUL, and it makes the byte at
  // `name_length` readable. The colon keeps a longer name that merely starts alike from matching.
  if (length <= name_length || strncasecmp(line, name, name_length) != 0 ||
      line[name_length] != ':') {
    return false;
  }
  const char* begin = line + name_length + 1;
  const char* end = line + length;
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ')) --end;
  // For "x-amz-bucket-region: eu-west-1" with its CR and LF, 32 bytes, `begin` stops at 21 and
  // `end` at 30, so 9 bytes are kept. A header with no value gives an empty text and true.
  const size_t kept = static_cast<size_t>(end - begin) < room - 1 ? static_cast<size_t>(end - begin)
                                                                   : room - 1;
  std::memcpy(value, begin, kept);
  value[kept] = '\0';
  return true;
}

bool s3_error_text(char* body, size_t length, char* text, size_t room) {
  if (length == 0) return false;
  // Ends the text for strstr; keep_start's limit is what leaves this byte free.
  body[length] = '\0';
  char code[64];
  char message[256];
  if (!xml_element(body, "Code", code, sizeof code)) return false;
  if (std::strcmp(code, "SignatureDoesNotMatch") == 0) {
    // (A test server may check another canonical request than S3's: moto's own server signs
    // the decoded path and query, and so refuses listings and many keys.)
    copy_text(message, sizeof message,
              "the secret key does not match the key id, this machine's clock is off, or the "
              "server checks the signature of another form of the request than S3 does");
  } else if (!xml_element(body, "Message", message, sizeof message)) {
    message[0] = '\0';
  }
  format_into(text, room, "%s%s%s", code, message[0] != '\0' ? ": " : "", message);
  return true;
}

void keep_start(char* kept, size_t room, size_t* kept_length, const char* bytes, size_t length) {
  // Relies on `*kept_length` staying at most `room` - 1, or the subtraction would wrap around.
  // With a room of 2048 and 2040 bytes kept, a piece of 16 adds 7, and later pieces add none.
  const size_t taken = length < room - 1 - *kept_length ? length : room - 1 - *kept_length;
  std::memcpy(kept + *kept_length, bytes, taken);
  *kept_length += taken;
}

// Returns the list to go on with, since appending to an empty list makes its head; the caller
// frees it.
curl_slist* with_s3_headers(const curl_functions& curl, curl_slist* headers, const s3_location& at) {
  if (at.key_id == nullptr) return headers;
  headers = curl.slist_append(headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (at.token != nullptr) {
    // The header's name, colon and space take 22 bytes and the NUL one, so 32 leaves some over.
    const size_t token_room = std::strlen(at.token) + 32;
    char* const token = static_cast<char*>(std::malloc(token_room));
    if (token != nullptr) {
      format_into(token, token_room, "x-amz-security-token: %s", at.token);
      headers = curl.slist_append(headers, token);
      // slist_append made its own copy of the string, so this one can go at once.
      std::free(token);
    }
  }
  return headers;
}

const char* environment_variable(void* /*context*/, const char* name) { return std::getenv(name); }

bool is_http_url(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

const char* environment_with_region(void* context, const char* name) {
  const region_lookup* const lookup = static_cast<const region_lookup*>(context);
  // AWS_REGION alone is answered from the lookup; other names, and a lookup without a region, fall
  // through to getenv.
  if (lookup != nullptr && lookup->region != nullptr && std::strcmp(name, "AWS_REGION") == 0) {
    return lookup->region;
  }
  return std::getenv(name);
}

qar_url_options options_or_defaults(const qar_url_options* options) {
  qar_url_options given = options != nullptr ? *options : qar_url_options{};
  // Negative values count as unset too.
  if (given.connect_timeout_ms <= 0) given.connect_timeout_ms = 10000;
  if (given.stall_timeout_ms <= 0) given.stall_timeout_ms = 30000;
  return given;
}

void set_store_request(option_setter& set, const qar_url_options& options, const s3_location& at,
                       const char* url, char* curl_error) {
  char signing[96];
  format_into(signing, sizeof signing, "aws:amz:%s:s3", at.region);
  // Emptied because libcurl may fail without writing here, and describe_request_failure goes by
  // the first byte.
  curl_error[0] = '\0';
  set_connection_options(set, options.ca_file, options);
  set(CURLOPT_URL, url);
  set(CURLOPT_ERRORBUFFER, curl_error);
  // (libcurl copies the signing's text when it is set.)
  set_signing(set, at, signing);
}
