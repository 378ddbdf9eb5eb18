// One connection's requests: a range asked for, its reply's head checked, its body taken as the
// reader has room for it (paused in between).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/remote/url_source.h"

void note_failure(url_source* source, const char* text) {
  pthread_mutex_lock(&source->lock);
  copy_text(source->failure, sizeof source->failure, text);
  pthread_mutex_unlock(&source->lock);
}

namespace {

size_t on_header(char* line, size_t size, size_t count, void* context) {
  transfer* const t = static_cast<transfer*>(context);
  const size_t length = size * count;
  // Each reply of a redirect starts with its status line: what came before is forgotten.
  if (length > 5 && std::strncmp(line, "HTTP/", 5) == 0) {
    t->etag[0] = t->modified[0] = t->range[0] = t->reason[0] = t->bucket_region[0] = '\0';
    const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
    if (space != nullptr) {
      t->status = std::strtol(space + 1, nullptr, 10);
      const char* reason = static_cast<const char*>(
          std::memchr(space + 1, ' ', length - static_cast<size_t>(space + 1 - line)));
      if (reason != nullptr) {
        const char* end = line + length;
        while (end > reason && (end[-1] == '\r' || end[-1] == '\n')) --end;
        const size_t kept = static_cast<size_t>(end - reason - 1) < sizeof t->reason - 1
                                ? static_cast<size_t>(end - reason - 1)
                                : sizeof t->reason - 1;
        std::memcpy(t->reason, reason + 1, kept);
        t->reason[kept] = '\0';
      }
    }
    return length;
  }
  header_value(line, length, "ETag", t->etag, sizeof t->etag) ||
      header_value(line, length, "Last-Modified", t->modified, sizeof t->modified) ||
      header_value(line, length, "Content-Range", t->range, sizeof t->range) ||
      header_value(line, length, "x-amz-bucket-region", t->bucket_region, sizeof t->bucket_region);
  return length;
}

bool s3_refusal(transfer* t) {
  return t->source->s3 && s3_error_text(t->error_body, t->error_length, t->problem, sizeof t->problem);
}

// Whether the reply's head says it is the range asked of the archive opened; else why not, in
// t->problem. At the first request it sets the size and the validator.
bool head_is_fit(transfer* t) {
  url_source* const source = t->source;
  if (t->status == 200) {
    copy_text(t->problem, sizeof t->problem,
              "the server does not answer range requests (it sent the whole file)");
    return false;
  }
  if (t->status == 412) {
    copy_text(t->problem, sizeof t->problem, "the archive changed on the server since it was opened");
    return false;
  }
  if (t->status != 206) {
    if (!s3_refusal(t)) {
      format_into(t->problem, sizeof t->problem, "HTTP %ld%s%s", t->status,
                  t->reason[0] != '\0' ? " " : "", t->reason);
    }
    return false;
  }
  long long first = 0;
  long long last = 0;
  long long total = 0;
  if (std::sscanf(t->range, "bytes %lld-%lld/%lld", &first, &last, &total) != 3 || first < 0 ||
      last < first || total <= last) {
    copy_text(t->problem, sizeof t->problem, "a reply without a valid Content-Range");
    return false;
  }
  if (t->suffix) {
    // The file's last bytes, whatever its size: the open compares the size and the validator
    // with the first reply's.
    const long long asked = t->asked_end < total ? t->asked_end : total;
    if (first != total - asked || last != total - 1) {
      copy_text(t->problem, sizeof t->problem, "the server sent another range than the file's end");
      return false;
    }
    t->suffix_total = total;
    return true;
  }
  if (source->size < 0) {
    source->size = total;
    copy_text(source->etag, sizeof source->etag, t->etag);
    copy_text(source->modified, sizeof source->modified, t->modified);
  } else if (total != source->size || std::strcmp(t->etag, source->etag) != 0 ||
             (source->etag[0] == '\0' && std::strcmp(t->modified, source->modified) != 0)) {
    copy_text(t->problem, sizeof t->problem, "the archive changed on the server since it was opened");
    return false;
  }
  const int64_t expected_last =
      (t->asked_end < total ? t->asked_end : total) - 1;
  if (first != t->asked_start || last != expected_last) {
    format_into(t->problem, sizeof t->problem,
                  "the server sent bytes %lld-%lld, not the range asked (%lld-%lld)", first, last,
                  static_cast<long long>(t->asked_start), static_cast<long long>(expected_last));
    return false;
  }
  return true;
}

size_t on_body(char* bytes, size_t size, size_t count, void* context) {
  transfer* const t = static_cast<transfer*>(context);
  const size_t length = size * count;
  if (!t->head_checked) {
    if (t->source->s3 && t->status >= 300 && t->status != 412 && t->status != 416) {
      // The store's refusal names its reason in a short body: kept, and the head judged at
      // the end.
      keep_start(t->error_body, sizeof t->error_body, &t->error_length, bytes, length);
      return length;
    }
    if (!head_is_fit(t)) return 0;  // ends the transfer: nothing more is downloaded
    t->head_checked = true;
  }
  if (t->got == t->room) return CURL_WRITEFUNC_PAUSE;
  const size_t taken = length < t->room - t->got ? length : t->room - t->got;
  // (No place to put them: bytes of a gap that the reader skips.)
  if (t->into != nullptr) std::memcpy(t->into + t->got, bytes, taken);
  t->got += taken;
  t->next += static_cast<int64_t>(taken);
  if (taken < length) {
    std::memcpy(t->spill, bytes + taken, length - taken);
    t->spill_begin = 0;
    t->spill_end = length - taken;
  }
  return length;
}

}  // namespace

// Sets up the handle once: what every request of the source shares. False, with why in
// t->problem and no handle kept, when libcurl cannot make one or refuses an option (an option it
// does not know, such as the protocols redirects may lead to, is never silently left out).
bool prepare_transfer(transfer* t) {
  url_source* const source = t->source;
  const curl_functions& curl = source->curl;
  t->easy = curl.easy_init();
  t->multi = curl.multi_init();
  if (t->spill == nullptr) t->spill = static_cast<char*>(std::malloc(receive_size));
  CURLcode refused = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    const CURLcode result = curl.easy_setopt(t->easy, option, value);
    if (refused == CURLE_OK) refused = result;
  };
  if (t->easy != nullptr && t->multi != nullptr && t->spill != nullptr) {
    set_connection_options(set, source->ca_file, source->options);
    set(CURLOPT_BUFFERSIZE, receive_size);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A signed request goes where it was signed for: a redirect is a failure to name.
    set(CURLOPT_FOLLOWLOCATION, source->s3 ? 0L : 1L);
    set(CURLOPT_MAXREDIRS, redirects_followed);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, t);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, t);
    set(CURLOPT_ERRORBUFFER, t->curl_error);
    if (source->s3) set_signing(set, source->s3_at, source->s3_signing);
    if (refused == CURLE_OK) return true;
    format_into(t->problem, sizeof t->problem, "the HTTP client refused an option: %s",
                curl.easy_strerror(refused));
  } else {
    copy_text(t->problem, sizeof t->problem, "the HTTP client could not start");
  }
  if (t->easy != nullptr) curl.easy_cleanup(t->easy);
  if (t->multi != nullptr) curl.multi_cleanup(t->multi);
  t->easy = nullptr;
  t->multi = nullptr;
  return false;
}

// Stops whatever body the transfer was taking (its connection is closed).
void stop_transfer(transfer* t) {
  if (t->in_multi) t->source->curl.multi_remove_handle(t->multi, t->easy);
  t->in_multi = false;
  t->streaming = false;
  t->asked_end = 0;
  t->spill_begin = t->spill_end = 0;
}

namespace {

// Words for libcurl's failures that say what happened.
void describe_curl_failure(transfer* t, CURLcode code) {
  const char* const detail = t->curl_error[0] != '\0' ? t->curl_error : t->source->curl.easy_strerror(code);
  t->broke_off = t->broke_off || is_cut_off(code);
  format_into(t->problem, sizeof t->problem, "%s%s", curl_failure_kind(code), detail);
}

// Drives the transfer until the caller's room is full or the reply has ended. QAR_OK, or
// QAR_ERROR_SOURCE with t->problem set.
qar_result drive(transfer* t) {
  for (;;) {
    int running = 0;
    if (t->source->curl.multi_perform(t->multi, &running) != CURLM_OK) {
      copy_text(t->problem, sizeof t->problem, "the HTTP client failed");
      stop_transfer(t);
      return QAR_ERROR_SOURCE;
    }
    int left = 0;
    while (CURLMsg* message = t->source->curl.multi_info_read(t->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode code = message->data.result;
      t->source->curl.multi_remove_handle(t->multi, t->easy);
      t->in_multi = false;
      if (code == CURLE_WRITE_ERROR && t->problem[0] != '\0') return QAR_ERROR_SOURCE;
      if (code != CURLE_OK) {
        describe_curl_failure(t, code);
        return QAR_ERROR_SOURCE;
      }
      // A reply with no body at all never met the checks.
      if (!t->head_checked && !head_is_fit(t)) return QAR_ERROR_SOURCE;
      return QAR_OK;
    }
    if (t->got == t->room) return QAR_OK;
    t->source->curl.multi_poll(t->multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace

namespace {

// Sends a request for `range` ("first-last", or "-count" for the file's last bytes) with
// `headers`, and drives it until `room` bytes are in `into` or the reply has ended.
qar_result send_request(transfer* t, const char* range, curl_slist* headers, int64_t start,
                        int64_t end, char* into, size_t room) {
  url_source* const source = t->source;
  t->source->curl.slist_free_all(t->headers);
  t->headers = headers;
  if (source->s3) t->headers = with_s3_headers(source->curl, t->headers, source->s3_at);
  t->error_length = 0;
  const curl_functions& curl = source->curl;
  if (curl.easy_setopt(t->easy, CURLOPT_URL, source->url) != CURLE_OK ||
      curl.easy_setopt(t->easy, CURLOPT_RANGE, range) != CURLE_OK ||
      curl.easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers) != CURLE_OK) {
    copy_text(t->problem, sizeof t->problem, "the HTTP client refused the request");
    return QAR_ERROR_SOURCE;
  }
  t->asked_start = start;
  t->asked_end = end;
  t->next = start;
  t->into = into;
  t->room = room;
  t->got = 0;
  t->status = 0;
  t->head_checked = false;
  t->problem[0] = '\0';
  t->broke_off = false;
  t->curl_error[0] = '\0';
  if (t->source->curl.multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    copy_text(t->problem, sizeof t->problem, "the HTTP client failed");
    t->asked_end = 0;
    return QAR_ERROR_SOURCE;
  }
  t->in_multi = true;
  t->streaming = true;
  t->last_end = end;
  return drive(t);
}

}  // namespace

// Asks for [start, end) and takes its body into `into` (`room` bytes) as it comes.
qar_result request_range(transfer* t, int64_t start, int64_t end, char* into, size_t room) {
  url_source* const source = t->source;
  stop_transfer(t);
  t->suffix = false;
  if (source->size >= 0 && source->etag[0] == '\0' && source->modified[0] == '\0') {
    // Nothing would tell a replaced archive from the one opened: its bytes could mix.
    copy_text(t->problem, sizeof t->problem,
              "the server sends neither ETag nor Last-Modified, so only the first 64 KiB can be "
              "read safely");
    return QAR_ERROR_SOURCE;
  }
  char range[64];
  std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(start),
                static_cast<long long>(end - 1));
  curl_slist* headers = nullptr;
  char condition[header_room + 32];
  // (A weak ETag never matches If-Match: replies are still checked to carry it.)
  if (source->etag[0] != '\0' && std::strncmp(source->etag, "W/", 2) != 0) {
    format_into(condition, sizeof condition, "If-Match: %s", source->etag);
    headers = source->curl.slist_append(headers, condition);
  } else if (source->modified[0] != '\0') {
    format_into(condition, sizeof condition, "If-Unmodified-Since: %s", source->modified);
    headers = source->curl.slist_append(headers, condition);
  }
  return send_request(t, range, headers, start, end, into, room);
}

qar_result request_suffix(transfer* t, size_t size, char* into) {
  stop_transfer(t);
  t->suffix = true;
  t->suffix_total = -1;
  char range[32];
  std::snprintf(range, sizeof range, "-%zu", size);
  // (Where the bytes start is known only from the reply.)
  return send_request(t, range, nullptr, -1, static_cast<int64_t>(size), into, size);
}

// Goes on with the body of a paused reply whose next byte is the caller's.
qar_result go_on_reading(transfer* t, char* into, size_t room) {
  t->broke_off = false;
  t->into = into;
  t->room = room;
  t->got = 0;
  const size_t spilled = t->spill_end - t->spill_begin;
  const size_t taken = spilled < room ? spilled : room;
  if (into != nullptr) std::memcpy(into, t->spill + t->spill_begin, taken);
  t->spill_begin += taken;
  t->got = taken;
  t->next += static_cast<int64_t>(taken);
  if (t->got == t->room || !t->in_multi) return QAR_OK;
  t->source->curl.easy_pause(t->easy, CURLPAUSE_CONT);
  return drive(t);
}
