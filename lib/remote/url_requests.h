// What qar's requests to web servers and object stores share: libcurl's functions, loaded when a
// URL is first used; the options every request sets; the signing of a request to an S3 store and
// its headers; the store's refusals in its words; bounded message texts.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "lib/qar.h"
#include "lib/remote/s3_location.h"

// libcurl's functions, found when a URL is first opened: a program that never opens one does not
// pay for loading libcurl and the thirty libraries it brings (12 ms at every start here).
struct curl_functions {
  void* library;
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// False, with why in `failure`, when libcurl cannot be loaded.
bool load_curl(curl_functions* curl, char* failure, size_t room);

// Formats into a fixed room, cutting what does not fit: messages are bounded.
__attribute__((format(printf, 3, 4))) void format_into(char* into, size_t room, const char* format,
                                                       ...);
void copy_text(char* into, size_t room, const char* text);

// Words for a kind of libcurl's failures that say what happened, put before libcurl's own:
// "could not connect: ", "timed out: ", "TLS: ", "too many redirects: ", "the reply was cut
// short: ", else "".
const char* curl_failure_kind(CURLcode code);

// Whether the failure is a reply cut off on its way (asked for again where that is safe).
bool is_cut_off(CURLcode code);

// libcurl's failure as a message: its kind's words, then its own (its error buffer's, else its
// code's text).
void describe_request_failure(const curl_functions& curl, CURLcode code, const char* curl_error,
                              char* message, size_t room);

// A header's value without the spaces around it, when `line` is that header.
bool header_value(const char* line, size_t length, const char* name, char* value, size_t room);

// An object store's refusal in its own words ("AccessDenied: Access Denied"), from the XML body
// it sent (`length` bytes of `body`, which has a byte more of room); false when there is none to
// tell.
bool s3_error_text(char* body, size_t length, char* text, size_t room);

// Keeps the first bytes of a short body (a refusal's) in `kept` (`room` bytes, one left for a
// NUL), as many as fit.
void keep_start(char* kept, size_t room, size_t* kept_length, const char* bytes, size_t length);

// What every request of qar's sets, a GET of an archive or a listing, a PUT: no signals, HTTP only,
// certificates verified, the timeouts. `set` sets one option.
template <typename Set>
void set_connection_options(Set set, const char* ca_file, const qar_url_options& options) {
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file != nullptr) set(CURLOPT_CAINFO, ca_file);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
  // A reply that stalls (not one byte a second for this long) fails.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>((options.stall_timeout_ms + 999) / 1000));
  set(CURLOPT_USERAGENT, "qar/" QAR_VERSION);
}

// A request to an object of an S3 store: its key's path sent as it is (a key may hold "." and
// ".." segments, which libcurl would otherwise resolve, signing and asking for another object),
// and signed with its credentials (AWS Signature Version 4, `signing` being
// "aws:amz:REGION:s3"), where it has them.
template <typename Set>
void set_signing(Set set, const s3_location& at, const char* signing) {
  set(CURLOPT_PATH_AS_IS, 1L);
  if (at.key_id == nullptr) return;
  set(CURLOPT_AWS_SIGV4, signing);
  set(CURLOPT_USERNAME, at.key_id);
  set(CURLOPT_PASSWORD, at.secret);
}

// The options given, the timeouts they leave at zero set to their defaults (10 s to connect, 30 s
// of a stalled reply).
qar_url_options options_or_defaults(const qar_url_options* options);

// Sets options on one handle, keeping the first that libcurl refuses: an option it does not know
// is never silently left out.
struct option_setter {
  const curl_functions& curl;
  CURL* easy;
  CURLcode refused;
  template <typename Value>
  void operator()(CURLoption option, Value value) {
    const CURLcode outcome = curl.easy_setopt(easy, option, value);
    if (refused == CURLE_OK) refused = outcome;
  }
};

// What a request to an S3 store made in one go (a page of a listing, an upload) is set up with:
// the connection's options, `url`, where libcurl puts its words for a failure, and the signing
// for the location's region.
void set_store_request(option_setter& set, const qar_url_options& options, const s3_location& at,
                       const char* url, char* curl_error);

// The headers a signed request to an S3 store adds: libcurl signs a request only with its
// payload's hash named (a GET has none; a PUT's is not computed), and a session token goes along.
curl_slist* with_s3_headers(const curl_functions& curl, curl_slist* headers, const s3_location& at);

// getenv, as an environment_lookup.
const char* environment_variable(void* context, const char* name);

bool is_http_url(const char* url);

// The environment, but for the region when `region` is set: where a store said a bucket is.
struct region_lookup {
  const char* region;
};
const char* environment_with_region(void* context, const char* name);
