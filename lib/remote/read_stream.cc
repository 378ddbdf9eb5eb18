// The read ahead of a reader that goes on in order through a long run of bytes: the rest of a
// large index at its open, a member read piece by piece through a mount. The run is fetched in
// parts of part_size at most, each asked for exactly on a connection of its own, up to
// `connections` of them side by side, each into a slot of its own (part k in slot k % slots); a
// part's slot is taken again once the reader has gone past the part. Memory stays
// (connections + 1) x part_size whatever the run's length.
//
// A stream starts with a part on every connection: measured through a link of 25 MiB/s a
// connection, starting with fewer and doubling as the reader goes on cost a tenth of a 256 MiB
// read, while what a reader who stops early (a `head` of a mounted file) leaves fetched for
// nothing is bounded by the slots anyway.
// One stream at a time: a reader who starts another gives the old one up (its threads finish the
// part in hand and end). A read the stream cannot serve (behind the part it stands in, past its
// reach, or after a part failed) goes its own way on a connection, where a failure is reported
// with the server's words as for any read.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/remote/url_source.h"

struct read_stream {
  url_source* source;
  int64_t start;
  int64_t end;
  int64_t part;  // part_size at most; less for a run shorter than the slots' room
  size_t part_count;
  size_t slots;
  char* room;     // slots x part
  size_t* ready;  // by slot: the number of the part it holds + 1, 0 while none
  // Guarded by the source's stream_lock: the first part still held for the reader, the next part
  // to fetch, how many parts past `low` may be fetched now, the threads still running and the
  // readers inside (a stream given up is freed when the last of them leaves), whether the stream
  // stops (given up, or a part failed) and whether it was given up.
  size_t low = 0;
  size_t next_part = 0;
  size_t ahead = 0;  // set at the start
  int threads = 0;
  int readers = 0;
  bool stop = false;
  bool failed = false;
  bool given_up = false;
  pthread_cond_t changed;
};

namespace {

constexpr int64_t smallest_part = 1 << 20;

void free_stream(read_stream* s) {
  pthread_cond_destroy(&s->changed);
  std::free(s->room);
  std::free(s->ready);
  s->~read_stream();
  std::free(s);
}

size_t part_length(const read_stream& s, size_t k) {
  const int64_t left = s.end - s.start - static_cast<int64_t>(k) * s.part;
  return static_cast<size_t>(left < s.part ? left : s.part);
}

void* fetch_stream_parts(void* context) {
  read_stream* const s = static_cast<read_stream*>(context);
  url_source* const source = s->source;
  pthread_mutex_lock(&source->stream_lock);
  for (;;) {
    while (!s->stop && s->next_part < s->part_count && s->next_part >= s->low + s->ahead) {
      pthread_cond_wait(&s->changed, &source->stream_lock);
    }
    if (s->stop || s->next_part >= s->part_count) break;
    const size_t k = s->next_part++;
    pthread_mutex_unlock(&source->stream_lock);
    const size_t length = part_length(*s, k);
    const int64_t at = s->start + static_cast<int64_t>(k) * s->part;
    size_t got = 0;
    const qar_result result = read_range(source, s->room + (k % s->slots) * s->part, length, at,
                                         at + static_cast<int64_t>(length), true, &got);
    pthread_mutex_lock(&source->stream_lock);
    if (result != QAR_OK || got < length) {
      s->failed = s->stop = true;
    } else {
      s->ready[k % s->slots] = k + 1;
    }
    pthread_cond_broadcast(&s->changed);
  }
  --s->threads;
  --source->stream_threads;
  const bool last = s->threads == 0 && s->readers == 0 && s->given_up;
  pthread_cond_broadcast(&source->streams_ended);
  pthread_mutex_unlock(&source->stream_lock);
  if (last) free_stream(s);
  return nullptr;
}

// Gives up the source's stream (the stream lock held): freed now, or by its last thread.
void give_up_stream(url_source* source) {
  read_stream* const s = source->stream;
  if (s == nullptr) return;
  source->stream = nullptr;
  s->stop = s->given_up = true;
  pthread_cond_broadcast(&s->changed);
  if (s->threads == 0 && s->readers == 0) free_stream(s);
}

// Starts a stream over [start, end) (the stream lock held); null when memory or threads ran out.
// A run shorter than `connections` parts goes in as many smaller parts (of 1 MiB at least), so
// that it too comes on every connection. A reader that will read the whole run (an index at the
// open) has every slot fetched at once.
read_stream* start_stream(url_source* source, int64_t start, int64_t end, int connections,
                          bool whole) {
  void* const memory = std::malloc(sizeof(read_stream));
  if (memory == nullptr) return nullptr;
  read_stream* const s = new (memory) read_stream();
  s->source = source;
  s->start = start;
  s->end = end;
  const int64_t even = (end - start + connections - 1) / connections;
  s->part = even > part_size ? part_size : even < smallest_part ? smallest_part : even;
  s->part_count = static_cast<size_t>((end - start + s->part - 1) / s->part);
  // One slot more than connections: the part the reader is in, while every connection fetches.
  s->slots = s->part_count < static_cast<size_t>(connections) + 1
                 ? s->part_count
                 : static_cast<size_t>(connections) + 1;
  s->ahead = whole ? s->slots : s->slots - 1;
  s->room = static_cast<char*>(std::malloc(s->slots * static_cast<size_t>(s->part)));
  s->ready = static_cast<size_t*>(std::calloc(s->slots, sizeof(size_t)));
  pthread_cond_init(&s->changed, nullptr);
  if (s->room == nullptr || s->ready == nullptr) {
    free_stream(s);
    return nullptr;
  }
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  for (size_t k = 0; k < s->slots && k < static_cast<size_t>(connections); ++k) {
    pthread_t thread;
    if (pthread_create(&thread, &detached, fetch_stream_parts, s) != 0) break;
    ++s->threads;
    ++source->stream_threads;
  }
  pthread_attr_destroy(&detached);
  if (s->threads == 0) {
    free_stream(s);
    return nullptr;
  }
  source->stream = s;
  return s;
}

// Copies [position, position + size) from the stream, waiting for its parts (the stream lock
// held); false when the stream cannot serve it.
bool copy_from_stream(read_stream* s, char* into, size_t size, int64_t position) {
  url_source* const source = s->source;
  const size_t first = static_cast<size_t>((position - s->start) / s->part);
  const size_t last =
      static_cast<size_t>((position + static_cast<int64_t>(size) - 1 - s->start) / s->part);
  if (first < s->low) return false;
  // The parts before the read's are done with: their slots take the parts that follow.
  if (first > s->low) {
    for (size_t k = s->low; k < first; ++k) s->ready[k % s->slots] = 0;
    s->ahead = s->ahead * 2 < s->slots ? s->ahead * 2 : s->slots;
    s->low = first;
    pthread_cond_broadcast(&s->changed);
  }
  if (last >= s->low + s->slots) return false;
  if (last >= s->low + s->ahead) {
    s->ahead = last - s->low + 1;
    pthread_cond_broadcast(&s->changed);
  }
  size_t done = 0;
  for (size_t k = first; k <= last; ++k) {
    // (A part no thread took will not come once the stream stops.)
    while (s->ready[k % s->slots] != k + 1 && !s->failed && !(s->stop && k >= s->next_part)) {
      pthread_cond_wait(&s->changed, &source->stream_lock);
    }
    if (s->ready[k % s->slots] != k + 1) return false;
    const int64_t part_start = s->start + static_cast<int64_t>(k) * s->part;
    const int64_t at = position + static_cast<int64_t>(done);
    size_t length = part_length(*s, k) - static_cast<size_t>(at - part_start);
    if (length > size - done) length = size - done;
    std::memcpy(into + done, s->room + (k % s->slots) * s->part + (at - part_start), length);
    done += length;
  }
  return true;
}

}  // namespace

bool read_from_stream(url_source* source, char* into, size_t size, int64_t position,
                      int64_t limit) {
  if (size == 0) return false;
  const int connections = __atomic_load_n(&source->connections, __ATOMIC_RELAXED);
  if (connections < 2) return false;
  pthread_mutex_lock(&source->stream_lock);
  const bool in_order = position == source->last_read_end;
  const int64_t end = position + static_cast<int64_t>(size);
  source->last_read_end = end;
  read_stream* s = source->stream;
  const bool covered = s != nullptr && !s->failed && position >= s->start && end <= s->end;
  if (limit > source->size) limit = source->size;
  // (An index read whole is worth it from two of the smallest parts.)
  const int64_t worth = source->opening ? 2 * smallest_part : 2 * part_size;
  if (!covered && in_order && limit - position >= worth) {
    give_up_stream(source);
    s = start_stream(source, position, limit, connections, source->opening);
  } else if (!covered) {
    s = nullptr;
  }
  bool served = false;
  if (s != nullptr) {
    ++s->readers;
    served = copy_from_stream(s, into, size, position);
    --s->readers;
    // (Given up while this reader waited, by a reader who started another.)
    if (s->given_up && s->threads == 0 && s->readers == 0) free_stream(s);
  }
  pthread_mutex_unlock(&source->stream_lock);
  return served;
}

void start_streams(url_source* source) {
  pthread_mutex_init(&source->stream_lock, nullptr);
  pthread_cond_init(&source->streams_ended, nullptr);
  source->stream = nullptr;  // (in a child of a fork: its memory stays, never touched)
  source->last_read_end = -1;
  source->stream_threads = 0;
}

void end_streams(url_source* source) {
  pthread_mutex_lock(&source->stream_lock);
  give_up_stream(source);
  while (source->stream_threads > 0) {
    pthread_cond_wait(&source->streams_ended, &source->stream_lock);
  }
  pthread_mutex_unlock(&source->stream_lock);
  pthread_mutex_destroy(&source->stream_lock);
  pthread_cond_destroy(&source->streams_ended);
}
