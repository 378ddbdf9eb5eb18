// Putting a file whole into an object store: one signed PUT of its exact length with its
// Content-MD5.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "lib/remote/content_md5.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_put.h"
#include "lib/remote/url_requests.h"
#include "platform/files.h"

namespace {

// A body sent from a file, read at positions as libcurl asks for it.
struct put_body {
  int descriptor;
  int64_t position;
  int64_t size;
  // The reply's body, for a refusal's words, and the bucket's region if it names one.
  char reply[2048];
  // Stays at 2047 or less, which keep_start sees to: s3_error_text later writes a NUL at this
  // index.
  size_t reply_length;
  char bucket_region[64];
};

// libcurl calls this again and again during the upload; `position` carries the progress from one
// call to the next, and a 0 tells libcurl that the body is over.
size_t read_put_body(char* into, size_t size, size_t count, void* context) {
  put_body* const body = static_cast<put_body*>(context);
  const int64_t left = body->size - body->position;
  const int64_t wanted = static_cast<int64_t>(size * count) < left ? static_cast<int64_t>(size * count) : left;
  if (wanted <= 0) return 0;
  const int32_t got = file_read_at(body->descriptor, into,
                                   static_cast<int32_t>(wanted < (1 << 30) ? wanted : (1 << 30)),
                                   body->position);
  // Bytes are still owed here, so an end of file means the file is shorter than `size`: aborting
  // fails the request, where a 0 would pass for the body's regular end.
  if (got <= 0) return CURL_READFUNC_ABORT;
  body->position += got;
  return static_cast<size_t>(got);
}

// Gets the reply's header lines one by one; a line of another name leaves the region as it was.
// The full count goes back either way, since libcurl takes a smaller one for a failed write.
size_t keep_bucket_region(char* line, size_t size, size_t count, void* context) {
  put_body* const body = static_cast<put_body*>(context);
  header_value(line, size * count, "x-amz-bucket-region", body->bucket_region,
               sizeof body->bucket_region);
  return size * count;
}

size_t keep_put_reply(char* bytes, size_t size, size_t count, void* context) {
  put_body* const body = static_cast<put_body*>(context);
  keep_start(body->reply, sizeof body->reply, &body->reply_length, bytes, size * count);
  return size * count;
}

}  // namespace

namespace {

// One request to the object at `url` made in one go: a PUT of the first `size` bytes of the file
// at `descriptor` with their Content-MD5, or, for a descriptor of -1, a DELETE. QAR_OK when the
// store answers `wanted`.
qar_result store_request(const char* url, const qar_url_options* options, int descriptor,
                         int64_t size, long wanted, char* message, size_t room) {
  if (room > 0) message[0] = '\0';
  if (!is_s3_url(url)) return QAR_ERROR_INVALID_ARGUMENT;
  const qar_url_options given = options_or_defaults(options);
  curl_functions curl;
  if (!load_curl(&curl, message, room)) return QAR_ERROR_NOT_SUPPORTED;
  qar_result result = QAR_OK;
  char md5[25];
  // The sum is taken once, ahead of the loop, as both rounds send the same bytes; a failure here
  // skips the loop and goes straight to the dlclose.
  if (descriptor >= 0) {
    char* const buffer = static_cast<char*>(std::malloc(1 << 20));
    if (buffer == nullptr) {
      result = QAR_ERROR_NO_MEMORY;
    } else if (!content_md5(descriptor, size, buffer, 1 << 20, md5)) {
      result = QAR_ERROR_SYSTEM;
    }
    std::free(buffer);
  }
  // Asked once more in the bucket's region when the store names another one.
  char region[64] = "";
  for (int attempt = 0; attempt < 2 && result == QAR_OK; ++attempt) {
    s3_location at;
    region_lookup lookup{region[0] != '\0' ? region : nullptr};
    result = s3_locate(url, false, environment_with_region, &lookup, &at, message, room);
    CURL* const easy = result == QAR_OK ? curl.easy_init() : nullptr;
    if (result == QAR_OK && easy == nullptr) {
      copy_text(message, room, "the HTTP client could not start");
      result = QAR_ERROR_SOURCE;
    }
    curl_slist* headers = nullptr;
    // Made anew in each round, so that a second PUT reads from the file's start and no region from
    // the first reply lingers.
    put_body body{descriptor, 0, size, {}, 0, {}};
    bool again = false;
    if (result == QAR_OK) {
      char curl_error[CURL_ERROR_SIZE];
      option_setter set{curl, easy, CURLE_OK};
      set_store_request(set, given, at, at.url, curl_error);
      if (descriptor >= 0) {
        char header[64];
        format_into(header, sizeof header, "Content-MD5: %s", md5);
        headers = curl.slist_append(headers, header);
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        set(CURLOPT_READFUNCTION, read_put_body);
        set(CURLOPT_READDATA, &body);
      } else {
        set(CURLOPT_CUSTOMREQUEST, "DELETE");
      }
      headers = with_s3_headers(curl, headers, at);
      set(CURLOPT_HEADERFUNCTION, keep_bucket_region);
      set(CURLOPT_HEADERDATA, &body);
      set(CURLOPT_WRITEFUNCTION, keep_put_reply);
      set(CURLOPT_WRITEDATA, &body);
      set(CURLOPT_HTTPHEADER, headers);
      // A refusal kept in `set` takes the place of the transfer's code: nothing is sent, the
      // status stays 0, and it is told as a failed request.
      const CURLcode code = set.refused == CURLE_OK ? curl.easy_perform(easy) : set.refused;
      long status = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // Judged before `code`, since a store may answer and hang up while the upload is still
      // going. Asked in us-east-1, a 301 naming eu-west-1 leads to a second round; a reply naming
      // us-east-1 does not, as asking there again would change nothing.
      again = attempt == 0 && (status == 301 || status == 400) && body.bucket_region[0] != '\0' &&
              std::strcmp(body.bucket_region, at.region) != 0;
      if (again) {
        copy_text(region, sizeof region, body.bucket_region);
      } else if (code != CURLE_OK) {
        describe_request_failure(curl, code, curl_error, message, room);
        result = QAR_ERROR_SOURCE;
      } else if (status != wanted) {
        if (!s3_error_text(body.reply, body.reply_length, message, room)) {
          format_into(message, room, "HTTP %ld", status);
        }
        result = QAR_ERROR_SOURCE;
      }
    }
    if (easy != nullptr) curl.easy_cleanup(easy);
    // libcurl does not copy the header list, so it is freed only once the request is over.
    curl.slist_free_all(headers);
    s3_location_release(&at);
    // Without this a request that succeeded would be sent a second time, as `result` is still
    // QAR_OK.
    if (!again) break;
  }
  // Comes last, because the cleanup calls above go through pointers into this library.
  dlclose(curl.library);
  return result;
}

}  // namespace

qar_result url_put_file(const char* url, const qar_url_options* options, int descriptor,
                        int64_t size, char* message, size_t room) {
  return store_request(url, options, descriptor, size, 200, message, room);
}

qar_result url_delete(const char* url, const qar_url_options* options, char* message,
                      size_t room) {
  // The descriptor of -1 picks the DELETE. S3 answers 204 for a key that holds nothing as well, so
  // taking away an absent object gives QAR_OK.
  return store_request(url, options, -1, 0, 204, message, room);
}
