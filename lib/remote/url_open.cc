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
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/archive_checks.h"
#include "lib/archive_index.h"
#include "lib/remote/url_source.h"

namespace {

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
  if (source->curl.library != nullptr && getpid() != source->owner) leave_to_parent(source);
  end_streams(source);
  if (source->curl.library != nullptr) {
    for (transfer& t : source->transfers) {
      if (t.easy != nullptr) {
        stop_transfer(&t);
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
  std::free(source->tail);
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

// The file's last bytes, asked for on a connection of its own beside the first range.
struct tail_request {
  transfer* t;
  char* bytes;
  qar_result result;
};

void* ask_for_tail(void* context) {
  tail_request* const job = static_cast<tail_request*>(context);
  job->result = prepare_transfer(job->t) ? request_suffix(job->t, first_range, job->bytes)
                                          : QAR_ERROR_SOURCE;
  return nullptr;
}

// Keeps the tail's bytes when the first reply came and they are the end of its file (the same
// size and validator); forgets them otherwise (a file replaced between the two, a server that
// does not answer suffix ranges, a tail never asked for): reads then ask for those bytes like
// any others. The tail's connection is left idle either way.
void keep_tail(url_source* source, tail_request* job, bool first_came) {
  transfer* const t = job->t;
  const bool same_file = first_came && job->result == QAR_OK && t->head_checked &&
                         t->suffix_total == source->size &&
                         std::strcmp(t->etag, source->etag) == 0 &&
                         std::strcmp(t->modified, source->modified) == 0 &&
                         (source->etag[0] != '\0' || source->modified[0] != '\0') &&
                         t->got == (source->size < static_cast<int64_t>(first_range)
                                        ? static_cast<size_t>(source->size)
                                        : first_range);
  if (t->easy != nullptr) stop_transfer(t);
  t->suffix = false;
  t->last_end = -1;
  t->problem[0] = '\0';
  if (!same_file) {
    std::free(job->bytes);
    return;
  }
  source->tail = job->bytes;
  source->tail_length = t->got;
  source->tail_start = source->size - static_cast<int64_t>(t->got);
}

// The first request: the first range, which gives the size and the validator, with the file's
// last 64 KiB asked for beside it (where a trailer lies). Later requests go where redirects led.
qar_result fetch_first(url_source* source) {
  source->first = static_cast<char*>(std::malloc(first_range));
  if (source->first == nullptr) return QAR_ERROR_NO_MEMORY;
  transfer* const t = &source->transfers[0];
  if (!prepare_transfer(t)) {
    copy_text(source->failure, sizeof source->failure, t->problem);
    return QAR_ERROR_SOURCE;
  }
  tail_request tail{&source->transfers[1], static_cast<char*>(std::malloc(first_range)),
                    QAR_ERROR_SOURCE};
  pthread_t tail_thread;
  const bool tail_asked =
      tail.bytes != nullptr && pthread_create(&tail_thread, nullptr, ask_for_tail, &tail) == 0;
  qar_result result = request_range(t, 0, static_cast<int64_t>(first_range), source->first, first_range);
  if (result == QAR_OK && !t->head_checked) result = QAR_ERROR_SOURCE;
  if (tail_asked) pthread_join(tail_thread, nullptr);
  keep_tail(source, &tail, tail_asked && result == QAR_OK);
  // An empty file answers a range with 416 and its size in the Content-Range.
  if (result == QAR_ERROR_SOURCE && t->status == 416 &&
      std::strncmp(t->range, "bytes */0", 9) == 0) {
    source->size = 0;
    stop_transfer(t);
    return QAR_OK;
  }
  if (result != QAR_OK) {
    copy_text(source->failure, sizeof source->failure, t->problem);
    return result;
  }
  source->first_length = t->got;
  stop_transfer(t);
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
  // (So was the tail's.)
  transfer* const tail = &source->transfers[1];
  if (tail->easy != nullptr) {
    source->curl.easy_cleanup(tail->easy);
    source->curl.multi_cleanup(tail->multi);
    tail->easy = nullptr;
    tail->multi = nullptr;
  }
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

// The names wanted, when the open is for a few of them.
struct wanted_names {
  const qar_name* names;
  size_t count;
};

qar_result open_url_source(const char* url, const qar_url_options* options, unsigned flags,
                           const known_head* known, const wanted_names* wanted,
                           qar_archive** archive, qar_open_problem* problem, char* message,
                           size_t message_size) {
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
  start_streams(source);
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
    source->opening = true;
    const qar_reader reader{url_read_at, failure_of, release, source, source->size};
    bool declined = true;
    // (Only when the file's end came with the first reply: for a small archive, or a server
    // that did not send it, looking there would cost a round trip of its own.)
    if (wanted != nullptr && source->tail != nullptr) {
      // (Its reads are planned to the byte: a window ahead of one, begun where another read
      // ended, would only be bytes sent for nothing.)
      source->reading_planned = true;
      result = open_reader_by_map(&reader, source->tail, source->tail_length, wanted->names,
                                  wanted->count, archive, &declined);
      source->reading_planned = false;
    }
    if (result == QAR_OK && declined) result = qar_open_reader(&reader, archive, problem);
    source->opening_from_head = false;
    source->opening = false;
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
  return open_url_source(url, options, 0, nullptr, nullptr, archive, problem, message, message_size);
}

qar_result qar_open_url_flags(const char* url, const qar_url_options* options, unsigned flags,
                              qar_archive** archive, qar_open_problem* problem, char* message,
                              size_t message_size) {
  return open_url_source(url, options, flags, nullptr, nullptr, archive, problem, message, message_size);
}

qar_result qar_open_url_known(const char* url, const qar_url_options* options, unsigned flags,
                              const void* head, size_t head_size, int64_t size,
                              const char* validator, qar_archive** archive,
                              qar_open_problem* problem, char* message, size_t message_size) {
  const known_head known{head, head_size, size, validator};
  return open_url_source(url, options, flags, &known, nullptr, archive, problem, message, message_size);
}

qar_result qar_open_url_members(const char* url, const qar_url_options* options, unsigned flags,
                                const qar_name* names, size_t count, qar_archive** archive,
                                qar_open_problem* problem, char* message, size_t message_size) {
  if (names == nullptr && count > 0) return QAR_ERROR_INVALID_ARGUMENT;
  const wanted_names wanted{names, count};
  return open_url_source(url, options, flags, nullptr, count > 0 ? &wanted : nullptr, archive,
                         problem, message, message_size);
}

qar_result qar_url_set_connections(qar_archive* archive, int connections) {
  if (archive == nullptr || archive->reader.read_at != url_read_at || connections < 1 ||
      connections > transfer_count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  url_source* const source = static_cast<url_source*>(archive->reader.context);
  __atomic_store_n(&source->connections, connections, __ATOMIC_RELAXED);
  return QAR_OK;
}

qar_result qar_url_validator(const qar_archive* archive, char* text, size_t size) {
  if (text != nullptr && size > 0) text[0] = '\0';
  if (archive == nullptr || text == nullptr || archive->reader.read_at != url_read_at) {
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
