// Archives on web servers, read with HTTP range requests through libcurl.
//
// A source holds a few connections (transfers), each a libcurl handle in a multi handle of its
// own, so that one thread can drive one transfer and pause its body. A read asks for exactly its
// range, unless it starts where the transfer's last range ended: reads in order then ask for
// everything up to the caller's limit on one request and take the body as it comes, paused
// whenever the reader has what it asked for. The first reply fixes the archive's size and its
// validator (ETag, else Last-Modified), which every later request sends back (If-Match, or
// If-Unmodified-Since) and every later reply must carry: a file replaced on the server fails
// the read, never mixes two files' bytes. Every reply is checked to be the range asked for.
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "lib/archive_index.h"
#include "lib/qar.h"
#include "lib/s3_location.h"
#include "lib/url_requests.h"

namespace {

// The first request asks for this much: the count and, for most archives, the whole index.
constexpr size_t first_range = 64 * 1024;
// Connections at most: a large read's parts go side by side on up to `connections` of them (8
// unless the caller says otherwise), and readers on several threads share them.
constexpr int transfer_count = 16;
constexpr int default_connections = 8;
// A read of two parts or more is split into parts of this size, each asked for on a connection
// of its own: what the fastest object-store clients settled on after measuring.
constexpr int64_t part_size = 8 << 20;
constexpr long redirects_followed = 10;
constexpr size_t failure_room = 1024;
constexpr size_t header_room = 256;
// What libcurl hands over at most at a time: pieces large enough for few calls on bodies of many
// MiB, small enough that what a short read leaves over costs little to keep (measured: 16 KiB
// slows a mount's large reads, 256 KiB many small reads).
constexpr long receive_size = 64 * 1024;
// Reads in order ask for this much ahead at first, doubling up to the largest.
constexpr int64_t first_window = 4 << 20;
constexpr int64_t largest_window = int64_t{1} << 30;
// A read that starts at most this far ahead of where a body stands skips to it on that body
// (after waiting up to out_of_order_wait_ns for the reads of the gap) rather than asking anew.
constexpr int64_t skip_bound = 8 << 20;
constexpr long out_of_order_wait_ns = 50 * 1000 * 1000;
// A reader alone skips this much at most: less than a round trip's worth of bytes. A read that
// does not go on in order asks for as much beyond its own bytes, at most.
constexpr int64_t alone_skip_bound = 256 * 1024;
// A read whose connection broke off asks for the rest again this many times at most.
constexpr int times_asked_again = 3;

struct url_source;

// A transfer is held by one read at a time. The source's lock guards `busy`, `taken_at`,
// `claimed_next` and `claimed_end`; every other field belongs to the read that holds the transfer,
// and other reads look at them only under the lock while the transfer is not held (its last
// holder wrote them before it gave the transfer back under the lock).
struct transfer {
  url_source* source = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool busy = false;
  // When it was last taken (the source's count of takes), and where its body stood then (-1 for
  // none): what other reads go by while it is held.
  uint64_t taken_at = 0;
  int64_t claimed_next = -1;
  int64_t claimed_end = -1;
  // Whether the handle is in its multi handle: a request under way.
  bool in_multi = false;
  // A reply whose body the reader can still take (paused between reads, or ended with bytes
  // left over in the spill), whose next byte lies at `next`.
  bool streaming = false;
  int64_t next = 0;
  // Where the last range asked for ended: a read that starts there reads on in order, and asks
  // for `window` bytes ahead, four times as many as the time before: a read that stops early leaves
  // little fetched for nothing, a long one soon goes on one request.
  int64_t last_end = -1;
  int64_t window = 0;
  // The request in hand: the range asked, and where the body goes.
  int64_t asked_start = 0;
  int64_t asked_end = 0;  // one past
  char* into = nullptr;
  size_t room = 0;
  size_t got = 0;
  char* spill = nullptr;  // receive_size bytes: what a piece brought past the reader's room
  size_t spill_begin = 0;
  size_t spill_end = 0;
  // The last short gap skipped on this body (alone_skip_bound bytes of room, made at the first
  // skip): a read of those bytes that comes late, from another thread, takes them from here
  // rather than ask for them again.
  char* kept = nullptr;
  int64_t kept_start = 0;
  size_t kept_length = 0;
  // The reply's head.
  long status = 0;
  bool head_checked = false;
  char reason[64];
  char etag[header_room];
  char modified[header_room];
  char range[header_room];
  // Where a store says the bucket is when asked in another region.
  char bucket_region[64];
  // Why the reply was refused, when this transfer refused it; whether the connection broke off
  // (the server closed it, say while the body was paused): worth asking again from there.
  char problem[failure_room];
  bool broke_off = false;
  // An object store's refusal comes with an XML body naming it: its first bytes, kept.
  char error_body[2048];
  size_t error_length = 0;
  char curl_error[CURL_ERROR_SIZE];
  curl_slist* headers = nullptr;
};


struct url_source {
  curl_functions curl;
  char* url;  // after the first reply: where redirects led
  // An object of an S3 store: where it is and the credentials requests are signed with
  // (AWS Signature Version 4, made by libcurl); url is `s3.url` then.
  bool s3;
  s3_location s3_at;
  char s3_signing[96];  // "aws:amz:REGION:s3"
  qar_url_options options;
  char* ca_file;
  // Connections a large read's parts may use side by side (1: one at a time).
  int connections = default_connections;
  int64_t size = -1;
  char etag[header_room];
  char modified[header_room];
  // The first range, kept: the index's reads and small members in it cost no request.
  char* first = nullptr;
  size_t first_length = 0;
  // Opening from a head handed over (qar_open_url_known): reads are served from it alone, the
  // bytes past it as zeros (the open then checks that the index ended within the head).
  bool opening_from_head = false;
  // The process that made the connections: a child of a fork leaves them to its parent.
  pid_t owner = 0;
  pthread_mutex_t lock;
  pthread_cond_t freed;
  // Guarded by the lock: reads under way (taking or holding a transfer), and takes so far.
  int readers = 0;
  uint64_t takes = 0;
  transfer transfers[transfer_count];
  char failure[failure_room];
};


void note_failure(url_source* source, const char* text) {
  pthread_mutex_lock(&source->lock);
  copy_text(source->failure, sizeof source->failure, text);
  pthread_mutex_unlock(&source->lock);
}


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


// Sets up the handle once: what every request of the source shares. False, with why in
// t->problem and no handle kept, when libcurl cannot make one or refuses an option (an option it
// does not know, such as the protocols redirects may lead to, is never silently left out).
bool prepare(transfer* t) {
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
void stop(transfer* t) {
  if (t->in_multi) t->source->curl.multi_remove_handle(t->multi, t->easy);
  t->in_multi = false;
  t->streaming = false;
  t->asked_end = 0;
  t->spill_begin = t->spill_end = 0;
}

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
      stop(t);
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

// Asks for [start, end) and takes its body into `into` (`room` bytes) as it comes.
qar_result request(transfer* t, int64_t start, int64_t end, char* into, size_t room) {
  url_source* const source = t->source;
  stop(t);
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
  t->source->curl.slist_free_all(t->headers);
  t->headers = nullptr;
  char condition[header_room + 32];
  // (A weak ETag never matches If-Match: replies are still checked to carry it.)
  if (source->etag[0] != '\0' && std::strncmp(source->etag, "W/", 2) != 0) {
    format_into(condition, sizeof condition, "If-Match: %s", source->etag);
    t->headers = t->source->curl.slist_append(t->headers, condition);
  } else if (source->modified[0] != '\0') {
    format_into(condition, sizeof condition, "If-Unmodified-Since: %s", source->modified);
    t->headers = t->source->curl.slist_append(t->headers, condition);
  }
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

// Goes on with the body of a paused reply whose next byte is the caller's.
qar_result go_on(transfer* t, char* into, size_t room) {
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

struct timespec moment_from_now() {
  struct timespec moment;
  clock_gettime(CLOCK_REALTIME, &moment);
  moment.tv_nsec += out_of_order_wait_ns;
  if (moment.tv_nsec >= 1000000000) {
    moment.tv_sec += 1;
    moment.tv_nsec -= 1000000000;
  }
  return moment;
}

// Whether the transfer is a better one to ask a new range on than `than` (null: any is): an idle
// one before one paused in a body (whose connection the new request closes), the one whose last
// range ended at `position` first among idle ones, and the one left longest among paused ones.
bool better_spare(const transfer& t, const transfer* than, int64_t position) {
  auto rank = [position](const transfer& x) {
    const bool body_left = x.streaming && x.next < x.asked_end;
    return body_left ? 2 : x.last_end == position ? 0 : 1;
  };
  if (than == nullptr) return true;
  if (rank(t) != rank(*than)) return rank(t) < rank(*than);
  return t.taken_at < than->taken_at;
}

// The window the next request of reads going on in order asks for: four times the last.
int64_t next_window(const transfer& t) {
  return t.window < first_window     ? first_window
         : t.window < largest_window ? 4 * t.window
                                     : largest_window;
}

// Marks `t` taken by the read of [position, position + size) (the source's lock held), with the
// body it will stream, for the readers that look at it while it is in use: the one it goes on
// with, or the one it asks for (reads in order ask for a window ahead). A read of the next bytes
// then waits for this one rather than ask for them on another connection.
transfer* claim(url_source* source, transfer* t, int64_t position, size_t size, bool in_order,
                bool exact) {
  const bool body_left = t->streaming && t->next < t->asked_end;
  const int64_t end = position + static_cast<int64_t>(size);
  t->busy = true;
  t->taken_at = ++source->takes;
  t->claimed_next = body_left ? t->next : position;
  t->claimed_end = body_left ? t->asked_end : exact ? end : end + alone_skip_bound;
  if (in_order && t->claimed_end < end + next_window(*t)) t->claimed_end = end + next_window(*t);
  pthread_mutex_unlock(&source->lock);
  return t;
}

// Takes a transfer for this read: one whose body goes on at `position`; else one whose body will
// reach it soon (readers on several threads asking for the pieces of one run of bytes, as a
// mount's read-ahead does, may come out of order: the ones ahead wait a moment for the ones
// behind, then skip the gap rather than ask again; a reader alone skips a short gap at once);
// else an idle one, else the paused one left longest. It waits only while every transfer is in
// use or one in use will reach the position, and each of those is given back when its read ends.
// Null when the bytes were there already, skipped and kept by a reader ahead: copied to `into`.
// Copies [position, position + size) into `into` from the bytes a transfer not in use skipped
// and kept (the source's lock held); false when none holds them all.
bool take_kept(url_source* source, int64_t position, size_t size, char* into) {
  for (const transfer& t : source->transfers) {
    if (t.busy || t.kept_length == 0 || position < t.kept_start ||
        position + static_cast<int64_t>(size) > t.kept_start + static_cast<int64_t>(t.kept_length)) {
      continue;
    }
    std::memcpy(into, t.kept + (position - t.kept_start), size);
    return true;
  }
  return false;
}

// An `exact` read (a part of a large read, whose neighbours go on other connections) waits for
// no body and skips none: it takes a body that goes on at its position, else a spare transfer.
transfer* take_transfer(url_source* source, int64_t position, size_t size, char* into,
                        bool* in_order, bool exact) {
  pthread_mutex_lock(&source->lock);
  if (take_kept(source, position, size, into)) {
    pthread_mutex_unlock(&source->lock);
    return nullptr;
  }
  ++source->readers;
  struct timespec deadline = moment_from_now();
  int64_t seen_next = -1;
  bool waited = false;
  for (;;) {
    transfer* behind = nullptr;  // the nearest body that will reach the position
    transfer* spare = nullptr;
    bool wait_for_behind = false;
    for (transfer& t : source->transfers) {
      if (t.busy) {
        // (A body in use may have brought its reader's bytes already and stand at the position.)
        wait_for_behind |= !exact && t.claimed_next >= 0 && t.claimed_next <= position &&
                           position < t.claimed_end && position - t.claimed_next <= skip_bound;
        continue;
      }
      const bool body_left = t.streaming && t.next < t.asked_end;
      if (body_left && t.next == position) {
        *in_order = !exact;
        return claim(source, &t, position, size, !exact, exact);
      }
      if (!exact && body_left && t.next < position && position < t.asked_end &&
          position - t.next <= skip_bound && (behind == nullptr || t.next > behind->next)) {
        behind = &t;
      }
      if (better_spare(t, spare, position)) spare = &t;
    }
    // A body in use that will reach the position: waited for as long as it goes on. One that is
    // idle and behind: waited for a moment, then skipped forward.
    if (wait_for_behind) {
      pthread_cond_wait(&source->freed, &source->lock);
      if (take_kept(source, position, size, into)) {
        --source->readers;
        pthread_mutex_unlock(&source->lock);
        return nullptr;
      }
      continue;
    }
    if (behind != nullptr && source->readers == 1) {
      // Alone, no one else will read the gap: a short one is skipped at once, a long one left.
      if (position - behind->next > alone_skip_bound) behind = nullptr;
    } else if (behind != nullptr) {
      // The moment runs anew while the body moves on towards the position.
      if (behind->next != seen_next) {
        seen_next = behind->next;
        deadline = moment_from_now();
        waited = false;
      }
      if (!waited) {
        waited = pthread_cond_timedwait(&source->freed, &source->lock, &deadline) == ETIMEDOUT;
        continue;
      }
    }
    transfer* const chosen = behind != nullptr ? behind : spare;
    if (chosen != nullptr) {
      *in_order = !exact && (chosen == behind || chosen->last_end == position);
      return claim(source, chosen, position, size, *in_order, exact);
    }
    pthread_cond_wait(&source->freed, &source->lock);
  }
}

void give_back(url_source* source, transfer* t) {
  pthread_mutex_lock(&source->lock);
  t->busy = false;
  --source->readers;
  // Waiters wait for different transfers: each looks again.
  pthread_cond_broadcast(&source->freed);
  pthread_mutex_unlock(&source->lock);
}

// Makes fresh transfers in a child of a fork. The connections it inherited are its parent's,
// still in use there: reading from them would take the parent's bytes, closing them would end
// the parent's TLS sessions, so the child forgets them (their memory stays, never touched).
// The first read of the child to get here does it; others of its threads wait for it.
void leave_to_parent(url_source* source) {
  const pid_t self = getpid();
  pid_t seen = __atomic_load_n(&source->owner, __ATOMIC_ACQUIRE);
  if (seen != self && seen != -self &&
      __atomic_compare_exchange_n(&source->owner, &seen, -self, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    // (A lock another thread of the parent held at the fork would never open here.)
    pthread_mutex_init(&source->lock, nullptr);
    pthread_cond_init(&source->freed, nullptr);
    source->readers = 0;
    for (transfer& t : source->transfers) {
      t.easy = nullptr;
      t.multi = nullptr;
      t.headers = nullptr;
      t.busy = t.in_multi = t.streaming = false;
      t.asked_end = 0;
      t.last_end = -1;
      t.claimed_next = t.claimed_end = -1;
      t.spill_begin = t.spill_end = 0;
      t.kept_length = 0;
    }
    __atomic_store_n(&source->owner, self, __ATOMIC_RELEASE);
    return;
  }
  while (__atomic_load_n(&source->owner, __ATOMIC_ACQUIRE) != self) sched_yield();
}

// Reads [position, position + size) on one connection; an `exact` read asks for no byte past it.
qar_result read_range(url_source* source, void* buffer, size_t size, int64_t position,
                      int64_t limit, bool exact, size_t* read) {
  *read = 0;
  if (size == 0 || position >= source->size) return QAR_OK;
  if (static_cast<int64_t>(size) > source->size - position) {
    size = static_cast<size_t>(source->size - position);
  }
  if (source->opening_from_head) {
    const size_t held = position < static_cast<int64_t>(source->first_length)
                            ? source->first_length - static_cast<size_t>(position)
                            : 0;
    const size_t taken = held < size ? held : size;
    std::memcpy(buffer, source->first + position, taken);
    std::memset(static_cast<char*>(buffer) + taken, 0, size - taken);
    *read = size;
    return QAR_OK;
  }
  // What the first reply brought.
  if (position + static_cast<int64_t>(size) <= static_cast<int64_t>(source->first_length)) {
    std::memcpy(buffer, source->first + position, size);
    *read = size;
    return QAR_OK;
  }
  if (getpid() != __atomic_load_n(&source->owner, __ATOMIC_ACQUIRE)) leave_to_parent(source);
  bool in_order = false;
  transfer* const t =
      take_transfer(source, position, size, static_cast<char*>(buffer), &in_order, exact);
  if (t == nullptr) {
    *read = size;
    return QAR_OK;
  }

  if (t->easy == nullptr && !prepare(t)) {
    note_failure(source, t->problem);
    give_back(source, t);
    return QAR_ERROR_SOURCE;
  }
  char* const into = static_cast<char*>(buffer);
  qar_result result = QAR_OK;
  size_t done = 0;
  int asked_again = 0;
  // A read may run past the end of the range its transfer streams: the rest is asked for next,
  // reading on in order.
  if (t->streaming && t->next < position && position < t->asked_end) {
    // A gap that readers on other threads did not read yet: skipped on this body, and kept
    // when short, for them.
    const size_t gap = static_cast<size_t>(position - t->next);
    if (gap <= static_cast<size_t>(alone_skip_bound) && t->kept == nullptr) {
      t->kept = static_cast<char*>(std::malloc(alone_skip_bound));
    }
    char* const keep = gap <= static_cast<size_t>(alone_skip_bound) ? t->kept : nullptr;
    t->kept_start = t->next;
    t->kept_length = 0;
    result = go_on(t, keep, gap);
    if (keep != nullptr && result == QAR_OK) t->kept_length = t->got;
    if (result == QAR_OK && t->got < gap) {
      copy_text(t->problem, sizeof t->problem, "the reply ended before the range asked");
      result = QAR_ERROR_SOURCE;
    }
    if (result != QAR_OK && t->broke_off) {  // asked anew below, from the position
      ++asked_again;
      stop(t);
      result = QAR_OK;
    }
  }
  while (result == QAR_OK && done < size) {
    const int64_t at = position + static_cast<int64_t>(done);
    size_t wanted = size - done;
    if (t->streaming && t->next == at && t->next < t->asked_end) {
      if (static_cast<int64_t>(wanted) > t->asked_end - at) {
        wanted = static_cast<size_t>(t->asked_end - at);
      }
      result = go_on(t, into + done, wanted);
    } else {
      // A read asks for its range and a little of what follows up to the caller's limit (the
      // rest of the member, of the index): a body left unread costs no more than that. Reads
      // that go on in order ask for a window ahead, growing.
      int64_t end = at + static_cast<int64_t>(wanted);
      if (limit > end) end = limit < end + alone_skip_bound ? limit : end + alone_skip_bound;
      if (exact) {
        t->window = 0;
      } else if (in_order || done > 0) {
        t->window = next_window(*t);
        if (at + t->window > end) end = at + t->window;
      } else {
        t->window = 0;
      }
      if (end > source->size) end = source->size;
      result = request(t, at, end, into + done, wanted);
    }
    if (result == QAR_OK && t->got < wanted) {
      copy_text(t->problem, sizeof t->problem, "the reply ended before the range asked");
      result = QAR_ERROR_SOURCE;
    }
    if (result != QAR_OK && t->broke_off && asked_again < times_asked_again) {
      // The connection broke off (a server closes a body paused too long): what came is kept,
      // and the rest asked for anew.
      ++asked_again;
      done += t->got;
      stop(t);
      result = QAR_OK;
      continue;
    }
    if (result == QAR_OK) done += t->got;
  }
  if (result == QAR_OK) {
    *read = done;
  } else {
    stop(t);
    t->last_end = -1;
    note_failure(source, t->problem);
  }
  give_back(source, t);
  return result;
}

// A large read's parts, taken in turn by the threads that read them side by side (the caller's
// among them); the first failure ends the taking.
struct parts_read {
  url_source* source;
  char* buffer;
  int64_t position;
  size_t size;
  size_t part_count;
  size_t next_part;  // atomic
  int failed;        // atomic: a qar_result, QAR_OK while none failed
  int error;         // errno of the failure that set `failed`
};

void* read_parts(void* context) {
  parts_read* const job = static_cast<parts_read*>(context);
  for (;;) {
    const size_t k = __atomic_fetch_add(&job->next_part, 1, __ATOMIC_RELAXED);
    if (k >= job->part_count || __atomic_load_n(&job->failed, __ATOMIC_ACQUIRE) != QAR_OK) break;
    const size_t offset = k * static_cast<size_t>(part_size);
    const size_t length =
        job->size - offset < static_cast<size_t>(part_size) ? job->size - offset : part_size;
    const int64_t at = job->position + static_cast<int64_t>(offset);
    size_t got = 0;
    qar_result result = read_range(job->source, job->buffer + offset, length, at, at + length,
                                   true, &got);
    if (result == QAR_OK && got < length) {
      note_failure(job->source, "the reply ended before the range asked");
      result = QAR_ERROR_SOURCE;
    }
    int expected = QAR_OK;
    if (result != QAR_OK) {
      const int error = errno;
      if (__atomic_compare_exchange_n(&job->failed, &expected, static_cast<int>(result), false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        job->error = error;
      }
    }
  }
  return nullptr;
}

qar_result read_at(void* context, void* buffer, size_t size, int64_t position, int64_t limit,
                   size_t* read) {
  url_source* const source = static_cast<url_source*>(context);
  *read = 0;
  if (position < source->size && static_cast<int64_t>(size) > source->size - position) {
    size = static_cast<size_t>(source->size - position);
  }
  const int connections = __atomic_load_n(&source->connections, __ATOMIC_RELAXED);
  if (connections < 2 || source->opening_from_head || static_cast<int64_t>(size) < 2 * part_size) {
    return read_range(source, buffer, size, position, limit, false, read);
  }
  // Two parts or more: side by side, each on a connection of its own, straight into the
  // caller's buffer; every part whole, or the read fails (never a short or mixed result).
  parts_read job{source, static_cast<char*>(buffer), position, size,
                 (size + part_size - 1) / part_size, 0, QAR_OK, 0};
  const size_t wanted_threads = job.part_count < static_cast<size_t>(connections)
                                    ? job.part_count
                                    : static_cast<size_t>(connections);
  pthread_t threads[transfer_count];
  size_t started = 0;
  for (; started + 1 < wanted_threads; ++started) {
    if (pthread_create(&threads[started], nullptr, read_parts, &job) != 0) break;
  }
  read_parts(&job);
  for (size_t k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
  if (job.failed != QAR_OK) {
    errno = job.error;
    return static_cast<qar_result>(job.failed);
  }
  *read = size;
  return QAR_OK;
}

// A run of bytes read in parts side by side and handed over in order: `slots` parts of
// part_size at most are in flight or waiting to be handed over, each in a slot of its own (part k
// in slot k % slots), so memory stays slots x part_size whatever the run's length.
struct ordered_parts {
  url_source* source;
  int64_t start;
  int64_t size;
  size_t part_count;
  size_t slots;
  char* room;  // slots x part_size
  // Guarded by the lock: the next part to fetch, the parts handed over, which part each slot
  // holds ready (its number + 1, 0 for none), the first failure and whether all stop.
  pthread_mutex_t lock;
  pthread_cond_t changed;
  size_t next_part;
  size_t handed;
  size_t* ready;
  qar_result failed;
  int error;
  bool stop;
};

size_t part_length(const ordered_parts& job, size_t k) {
  const int64_t left = job.size - static_cast<int64_t>(k) * part_size;
  return static_cast<size_t>(left < part_size ? left : part_size);
}

void* fetch_parts(void* context) {
  ordered_parts* const job = static_cast<ordered_parts*>(context);
  pthread_mutex_lock(&job->lock);
  for (;;) {
    // A part waits for its slot: the part `slots` before it handed over.
    while (!job->stop && job->next_part < job->part_count &&
           job->next_part >= job->handed + job->slots) {
      pthread_cond_wait(&job->changed, &job->lock);
    }
    if (job->stop || job->next_part >= job->part_count) break;
    const size_t k = job->next_part++;
    pthread_mutex_unlock(&job->lock);
    const size_t length = part_length(*job, k);
    const int64_t at = job->start + static_cast<int64_t>(k) * part_size;
    size_t got = 0;
    qar_result result = read_range(job->source, job->room + (k % job->slots) * part_size, length,
                                   at, at + static_cast<int64_t>(length), true, &got);
    const int error = errno;
    if (result == QAR_OK && got < length) {
      note_failure(job->source, "the reply ended before the range asked");
      result = QAR_ERROR_SOURCE;
    }
    pthread_mutex_lock(&job->lock);
    if (result != QAR_OK) {
      if (job->failed == QAR_OK) {
        job->failed = result;
        job->error = error;
      }
      job->stop = true;
    } else {
      job->ready[k % job->slots] = k + 1;
    }
    pthread_cond_broadcast(&job->changed);
  }
  pthread_mutex_unlock(&job->lock);
  return nullptr;
}

qar_result read_parts_in_order(url_source* source, int64_t start, int64_t size, int connections,
                               qar_piece_handler handler, void* context) {
  ordered_parts job{};
  job.source = source;
  job.start = start;
  job.size = size;
  job.part_count = static_cast<size_t>((size + part_size - 1) / part_size);
  job.slots = job.part_count < static_cast<size_t>(connections) ? job.part_count
                                                                : static_cast<size_t>(connections);
  job.room = static_cast<char*>(std::malloc(job.slots * static_cast<size_t>(part_size)));
  job.ready = static_cast<size_t*>(std::calloc(job.slots, sizeof(size_t)));
  job.failed = QAR_OK;
  if (job.room == nullptr || job.ready == nullptr) {
    std::free(job.room);
    std::free(job.ready);
    return QAR_ERROR_NO_MEMORY;
  }
  pthread_mutex_init(&job.lock, nullptr);
  pthread_cond_init(&job.changed, nullptr);
  pthread_t threads[transfer_count];
  size_t started = 0;
  for (; started < job.slots; ++started) {
    if (pthread_create(&threads[started], nullptr, fetch_parts, &job) != 0) break;
  }
  qar_result result = started > 0 ? QAR_OK : QAR_ERROR_NO_MEMORY;
  for (size_t k = 0; result == QAR_OK && k < job.part_count; ++k) {
    pthread_mutex_lock(&job.lock);
    while (job.ready[k % job.slots] != k + 1 && job.failed == QAR_OK) {
      pthread_cond_wait(&job.changed, &job.lock);
    }
    if (job.failed != QAR_OK) {
      result = job.failed;
      errno = job.error;
    }
    pthread_mutex_unlock(&job.lock);
    if (result != QAR_OK) break;
    result = handler(context, job.room + (k % job.slots) * part_size, part_length(job, k));
    pthread_mutex_lock(&job.lock);
    job.ready[k % job.slots] = 0;
    ++job.handed;
    if (result != QAR_OK) job.stop = true;
    pthread_cond_broadcast(&job.changed);
    pthread_mutex_unlock(&job.lock);
  }
  pthread_mutex_lock(&job.lock);
  job.stop = true;
  pthread_cond_broadcast(&job.changed);
  pthread_mutex_unlock(&job.lock);
  const int error = errno;
  for (size_t k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
  errno = error;
  pthread_cond_destroy(&job.changed);
  pthread_mutex_destroy(&job.lock);
  std::free(job.room);
  std::free(job.ready);
  return result;
}

// Members read side by side: planned as ranges of neighbouring members (a gap of at most
// merge_gap between them, merge_limit in all), each range asked for exactly on a connection of
// its own, taken in turn by up to `connections` threads.
constexpr int64_t merge_gap = 64 * 1024;
constexpr int64_t merge_limit = part_size;

struct member_ranges {
  url_source* source;
  const qar_archive* archive;
  const uint32_t* indexes;
  void* const* buffers;
  const size_t* order;  // the places of `indexes` by their members' offsets
  size_t* starts;       // range k is order[starts[k] .. starts[k + 1])
  size_t range_count;
  size_t next_range;  // atomic
  qar_result* results;  // by place
  int* errors;          // by place: errno of a failure
};

void read_member_range(member_ranges& job, size_t k, char** scratch) {
  const entry_record* const records = job.archive->records;
  const size_t first = job.starts[k];
  const size_t end = job.starts[k + 1];
  const entry_record& lead = records[job.indexes[job.order[first]]];
  const int64_t start = lead.offset;
  int64_t stop = start;
  for (size_t m = first; m < end; ++m) {
    const entry_record& r = records[job.indexes[job.order[m]]];
    if (r.offset + static_cast<int64_t>(r.length) > stop) stop = r.offset + r.length;
  }
  const size_t length = static_cast<size_t>(stop - start);
  qar_result result = QAR_OK;
  size_t got = 0;
  if (end - first == 1) {
    // One member: straight into its buffer (in parts side by side when it is large).
    void* const into = job.buffers[job.order[first]];
    result = length > static_cast<size_t>(merge_limit)
                 ? read_at(job.source, into, length, start, stop, &got)
                 : read_range(job.source, into, length, start, stop, true, &got);
  } else {
    if (*scratch == nullptr) *scratch = static_cast<char*>(std::malloc(merge_limit));
    result = *scratch == nullptr
                 ? QAR_ERROR_NO_MEMORY
                 : read_range(job.source, *scratch, length, start, stop, true, &got);
    for (size_t m = first; result == QAR_OK && got == length && m < end; ++m) {
      const entry_record& r = records[job.indexes[job.order[m]]];
      std::memcpy(job.buffers[job.order[m]], *scratch + (r.offset - start),
                  static_cast<size_t>(r.length));
    }
  }
  if (result == QAR_OK && got < length) {
    note_failure(job.source, "the reply ended before the range asked");
    result = QAR_ERROR_SOURCE;
  }
  const int error = errno;
  for (size_t m = first; m < end; ++m) {
    job.results[job.order[m]] = result;
    job.errors[job.order[m]] = error;
  }
}

void* read_member_ranges(void* context) {
  member_ranges& job = *static_cast<member_ranges*>(context);
  char* scratch = nullptr;
  for (;;) {
    const size_t k = __atomic_fetch_add(&job.next_range, 1, __ATOMIC_RELAXED);
    if (k >= job.range_count) break;
    read_member_range(job, k, &scratch);
  }
  std::free(scratch);
  return nullptr;
}

qar_result read_members_side_by_side(const qar_archive* archive, url_source* source,
                                     const uint32_t* indexes, size_t count, void* const* buffers,
                                     size_t* failed) {
  size_t* const order = static_cast<size_t*>(std::malloc(count * sizeof(size_t) + 1));
  size_t* const starts = static_cast<size_t*>(std::malloc((count + 1) * sizeof(size_t)));
  qar_result* const results = static_cast<qar_result*>(std::calloc(count + 1, sizeof(qar_result)));
  int* const errors = static_cast<int*>(std::calloc(count + 1, sizeof(int)));
  qar_result outcome = QAR_OK;
  if (order == nullptr || starts == nullptr || results == nullptr || errors == nullptr) {
    outcome = QAR_ERROR_NO_MEMORY;
  } else if (!members_by_offset(archive, indexes, count, order)) {
    outcome = QAR_ERROR_INVALID_ARGUMENT;
  }
  if (outcome == QAR_OK) {
    // The plan: empty and cut members are done with at once; the rest in ranges, in order.
    size_t kept = 0;  // members to read, moved to the front of `order`
    size_t ranges = 0;
    int64_t range_start = 0;
    int64_t range_end = 0;
    bool alone = false;
    for (size_t k = 0; k < count; ++k) {
      const size_t place = order[k];
      const entry_record& r = archive->records[indexes[place]];
      results[place] = r.cut ? QAR_ERROR_SHORT_FILE : QAR_OK;
      if (r.cut || r.length == 0) continue;
      const int64_t end = r.offset + static_cast<int64_t>(r.length);
      const bool large = r.length > merge_limit;
      const bool joins = ranges > 0 && !alone && !large && r.offset - range_end <= merge_gap &&
                         (end > range_end ? end : range_end) - range_start <= merge_limit;
      if (!joins) {
        starts[ranges++] = kept;
        range_start = r.offset;
        range_end = end;
        alone = large;
      } else if (end > range_end) {
        range_end = end;
      }
      order[kept++] = place;
    }
    starts[ranges] = kept;
    member_ranges job{source, archive, indexes, buffers, order, starts, ranges, 0, results, errors};
    const int connections = __atomic_load_n(&source->connections, __ATOMIC_RELAXED);
    const size_t wanted = ranges < static_cast<size_t>(connections) ? ranges
                                                                     : static_cast<size_t>(connections);
    pthread_t threads[transfer_count];
    size_t started = 0;
    for (; started + 1 < wanted; ++started) {
      if (pthread_create(&threads[started], nullptr, read_member_ranges, &job) != 0) break;
    }
    read_member_ranges(&job);
    for (size_t k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
    for (size_t place = 0; place < count && outcome == QAR_OK; ++place) {
      if (results[place] != QAR_OK) {
        outcome = results[place];
        errno = errors[place];
        if (failed != nullptr) *failed = place;
      }
    }
  }
  std::free(order);
  std::free(starts);
  std::free(results);
  std::free(errors);
  return outcome;
}

void failure_of(void* context, char* text, size_t size) {
  url_source* const source = static_cast<url_source*>(context);
  pthread_mutex_lock(&source->lock);
  copy_text(text, size, source->failure);
  pthread_mutex_unlock(&source->lock);
}

void release(void* context) {
  url_source* const source = static_cast<url_source*>(context);
  if (source == nullptr) return;
  // (Without libcurl no transfer was ever prepared; a child of a fork leaves its parent's alone.)
  if (source->curl.library != nullptr) {
    if (getpid() != source->owner) leave_to_parent(source);
    for (transfer& t : source->transfers) {
      if (t.easy != nullptr) {
        stop(&t);
        source->curl.easy_cleanup(t.easy);
      }
      if (t.multi != nullptr) source->curl.multi_cleanup(t.multi);
      source->curl.slist_free_all(t.headers);
    }
  }
  for (transfer& t : source->transfers) {
    std::free(t.spill);
    std::free(t.kept);
  }
  pthread_mutex_destroy(&source->lock);
  pthread_cond_destroy(&source->freed);
  if (source->s3) {
    source->url = nullptr;  // (the location's)
    s3_location_release(&source->s3_at);
  }
  std::free(source->url);
  std::free(source->ca_file);
  std::free(source->first);
  if (source->curl.library != nullptr) dlclose(source->curl.library);
  source->~url_source();
  std::free(source);
}

char* copy_of(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  char* const copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// The first request: the first range, which gives the size and the validator. Later requests
// go where redirects led.
qar_result fetch_first(url_source* source) {
  source->first = static_cast<char*>(std::malloc(first_range));
  if (source->first == nullptr) return QAR_ERROR_NO_MEMORY;
  transfer* const t = &source->transfers[0];
  if (!prepare(t)) {
    copy_text(source->failure, sizeof source->failure, t->problem);
    return QAR_ERROR_SOURCE;
  }
  qar_result result = request(t, 0, static_cast<int64_t>(first_range), source->first, first_range);
  if (result == QAR_OK && !t->head_checked) result = QAR_ERROR_SOURCE;
  // An empty file answers a range with 416 and its size in the Content-Range.
  if (result == QAR_ERROR_SOURCE && t->status == 416 &&
      std::strncmp(t->range, "bytes */0", 9) == 0) {
    source->size = 0;
    stop(t);
    return QAR_OK;
  }
  if (result != QAR_OK) {
    copy_text(source->failure, sizeof source->failure, t->problem);
    return result;
  }
  source->first_length = t->got;
  stop(t);
  char* effective = nullptr;
  // (An object of a store is asked for where it was located: nothing redirects it.)
  if (!source->s3 && t->source->curl.easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr && is_http_url(effective)) {
    char* const led_to = copy_of(effective);
    if (led_to != nullptr) {
      std::free(source->url);
      source->url = led_to;
    }
  }
  return QAR_OK;
}

// Locates the object of an s3:// URL (in `region` when not null: where the store said the bucket
// is) and sets what signs its requests.
qar_result locate_object(url_source* source, const char* url, unsigned flags, const char* region) {
  s3_location_release(&source->s3_at);
  region_lookup lookup{region};
  const qar_result result =
      s3_locate(url, (flags & QAR_URL_NO_SIGN) != 0, environment_with_region, &lookup,
                &source->s3_at, source->failure, sizeof source->failure);
  source->url = source->s3_at.url;
  format_into(source->s3_signing, sizeof source->s3_signing, "aws:amz:%s:s3",
              source->s3_at.region);
  return result;
}

// The first request, asked once more in the bucket's region when an S3 store names another one
// (AWS answers a request signed for the wrong region with 301 or 400 and the bucket's region).
qar_result fetch_first_following_region(url_source* source, const char* url, unsigned flags) {
  qar_result result = fetch_first(source);
  transfer* const t = &source->transfers[0];
  if (result != QAR_ERROR_SOURCE || !source->s3 || t->bucket_region[0] == '\0' ||
      std::strcmp(t->bucket_region, source->s3_at.region) == 0) {
    return result;
  }
  char region[sizeof t->bucket_region];
  copy_text(region, sizeof region, t->bucket_region);
  // (The handle was signed for the other region: it is made anew.)
  source->curl.easy_cleanup(t->easy);
  source->curl.multi_cleanup(t->multi);
  t->easy = nullptr;
  t->multi = nullptr;
  std::free(source->first);
  source->first = nullptr;
  source->failure[0] = '\0';
  result = locate_object(source, url, flags, region);
  return result == QAR_OK ? fetch_first(source) : result;
}

// Sets the validator of a reply that opened the archive before: "ETag: ..." or
// "Last-Modified: ...".
bool take_validator(url_source* source, const char* validator) {
  char value[header_room];
  const size_t length = std::strlen(validator);
  if (header_value(validator, length, "ETag", value, sizeof value) && value[0] != '\0') {
    copy_text(source->etag, sizeof source->etag, value);
    return true;
  }
  if (header_value(validator, length, "Last-Modified", value, sizeof value) && value[0] != '\0') {
    copy_text(source->modified, sizeof source->modified, value);
    return true;
  }
  return false;
}

// What a source opened without a request starts from: the first bytes of the archive as they were
// read before, its size and its validator.
struct known_head {
  const void* head;
  size_t head_size;
  int64_t size;
  const char* validator;
};

qar_result open_url_source(const char* url, const qar_url_options* options, unsigned flags,
                           const known_head* known, qar_archive** archive,
                           qar_open_problem* problem, char* message, size_t message_size) {
  if (problem != nullptr) problem->entry = -1;
  if (message != nullptr && message_size > 0) message[0] = '\0';
  if (archive == nullptr || url == nullptr || (flags & ~QAR_URL_NO_SIGN) != 0) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  *archive = nullptr;
  if (!is_http_url(url) && !is_s3_url(url)) return QAR_ERROR_INVALID_ARGUMENT;
  if (known != nullptr && (known->validator == nullptr || known->size < 0 ||
                           known->head_size > static_cast<uint64_t>(known->size) ||
                           (known->head == nullptr && known->head_size > 0))) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  void* const memory = std::malloc(sizeof(url_source));
  if (memory == nullptr) return QAR_ERROR_NO_MEMORY;
  url_source* const source = new (memory) url_source();
  source->failure[0] = source->etag[0] = source->modified[0] = '\0';
  pthread_mutex_init(&source->lock, nullptr);
  pthread_cond_init(&source->freed, nullptr);
  source->owner = getpid();
  for (transfer& t : source->transfers) t.source = source;
  source->options = options_or_defaults(options);
  // Connections are made again later, maybe after the process changed its folder (a mount's
  // server does): a relative path is made absolute now.
  source->ca_file = source->options.ca_file != nullptr ? realpath(source->options.ca_file, nullptr)
                                                       : nullptr;
  if (source->ca_file == nullptr) source->ca_file = copy_of(source->options.ca_file);
  source->options.ca_file = nullptr;
  qar_result result = QAR_OK;
  if (is_s3_url(url)) {
    source->s3 = true;
    result = locate_object(source, url, flags, nullptr);
  } else {
    source->url = copy_of(url);
    if (source->url == nullptr) result = QAR_ERROR_NO_MEMORY;
  }
  if (result == QAR_OK && !load_curl(&source->curl, source->failure, sizeof source->failure)) {
    result = QAR_ERROR_NOT_SUPPORTED;
  }
  if (result == QAR_OK && known == nullptr) result = fetch_first_following_region(source, url, flags);
  if (result == QAR_OK && known != nullptr) {
    source->size = known->size;
    source->first = static_cast<char*>(std::malloc(known->head_size > 0 ? known->head_size : 1));
    if (source->first == nullptr) {
      result = QAR_ERROR_NO_MEMORY;
    } else if (!take_validator(source, known->validator)) {
      copy_text(source->failure, sizeof source->failure,
                "the validator is neither an ETag nor a Last-Modified header");
      result = QAR_ERROR_INVALID_ARGUMENT;
    } else {
      if (known->head_size > 0) std::memcpy(source->first, known->head, known->head_size);
      source->first_length = known->head_size;
    }
  }
  if (result == QAR_OK) {
    source->opening_from_head = known != nullptr;
    const qar_reader reader{read_at, failure_of, release, source, source->size};
    result = qar_open_reader(&reader, archive, problem);
    source->opening_from_head = false;
    if (result == QAR_OK && known != nullptr &&
        qar_data_start(*archive) > static_cast<int64_t>(known->head_size)) {
      // (Its end was read as zeros: the index is not the archive's.)
      qar_close(*archive);  // (the source with it)
      *archive = nullptr;
      if (message != nullptr && message_size > 0) {
        copy_text(message, message_size, "the head does not hold the whole index");
      }
      return QAR_ERROR_INVALID_ARGUMENT;
    }
  }
  if (result != QAR_OK) {
    if (message != nullptr && message_size > 0) copy_text(message, message_size, source->failure);
    release(source);
  }
  return result;
}

}  // namespace

extern "C" {

qar_result qar_open_url(const char* url, const qar_url_options* options, qar_archive** archive,
                        qar_open_problem* problem, char* message, size_t message_size) {
  return open_url_source(url, options, 0, nullptr, archive, problem, message, message_size);
}

qar_result qar_open_url_flags(const char* url, const qar_url_options* options, unsigned flags,
                              qar_archive** archive, qar_open_problem* problem, char* message,
                              size_t message_size) {
  return open_url_source(url, options, flags, nullptr, archive, problem, message, message_size);
}

qar_result qar_open_url_known(const char* url, const qar_url_options* options, unsigned flags,
                              const void* head, size_t head_size, int64_t size,
                              const char* validator, qar_archive** archive,
                              qar_open_problem* problem, char* message, size_t message_size) {
  const known_head known{head, head_size, size, validator};
  return open_url_source(url, options, flags, &known, archive, problem, message, message_size);
}

qar_result qar_read_pieces(const qar_archive* archive, uint32_t index, uint64_t position,
                           qar_piece_handler handler, void* context) {
  if (archive == nullptr || handler == nullptr || index >= archive->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const entry_record& record = archive->records[index];
  const uint64_t length = static_cast<uint64_t>(record.length);
  if (archive->reader.read_at != read_at || record.cut || position >= length) {
    return read_pieces_in_turn(archive, index, position, handler, context);
  }
  url_source* const source = static_cast<url_source*>(archive->reader.context);
  const int connections = __atomic_load_n(&source->connections, __ATOMIC_RELAXED);
  const int64_t size = static_cast<int64_t>(length - position);
  if (connections < 2 || source->opening_from_head || size < 2 * part_size) {
    return read_pieces_in_turn(archive, index, position, handler, context);
  }
  return read_parts_in_order(source, record.offset + static_cast<int64_t>(position), size,
                             connections, handler, context);
}

qar_result qar_read_members(const qar_archive* archive, const uint32_t* indexes, size_t count,
                            void* const* buffers, size_t* failed) {
  if (archive == nullptr || (count > 0 && (indexes == nullptr || buffers == nullptr))) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  if (archive->reader.read_at != read_at) {
    return read_members_in_turn(archive, indexes, count, buffers, failed);
  }
  return read_members_side_by_side(archive, static_cast<url_source*>(archive->reader.context),
                                   indexes, count, buffers, failed);
}

qar_result qar_url_set_connections(qar_archive* archive, int connections) {
  if (archive == nullptr || archive->reader.read_at != read_at || connections < 1 ||
      connections > transfer_count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  url_source* const source = static_cast<url_source*>(archive->reader.context);
  __atomic_store_n(&source->connections, connections, __ATOMIC_RELAXED);
  return QAR_OK;
}

qar_result qar_url_validator(const qar_archive* archive, char* text, size_t size) {
  if (text != nullptr && size > 0) text[0] = '\0';
  if (archive == nullptr || text == nullptr || archive->reader.read_at != read_at) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const url_source* const source = static_cast<const url_source*>(archive->reader.context);
  if (source->etag[0] != '\0') {
    format_into(text, size, "ETag: %s", source->etag);
  } else if (source->modified[0] != '\0') {
    format_into(text, size, "Last-Modified: %s", source->modified);
  } else {
    return QAR_ERROR_SOURCE;  // (an empty archive, or a server without validators)
  }
  return QAR_OK;
}

}  // extern "C"
