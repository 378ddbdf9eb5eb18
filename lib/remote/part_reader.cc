// Large reads in parts of part_size, each asked for exactly on a connection of its own, side by
// side: straight into the caller's buffer, or handed over in order with memory bounded by the
// connections' parts.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/archive_index.h"
#include "lib/remote/side_by_side.h"
#include "lib/remote/url_source.h"

namespace {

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

}  // namespace

qar_result url_read_at(void* context, void* buffer, size_t size, int64_t position, int64_t limit,
                       size_t* read) {
  url_source* const source = static_cast<url_source*>(context);
  *read = 0;
  if (position < source->size && static_cast<int64_t>(size) > source->size - position) {
    size = static_cast<size_t>(source->size - position);
  }
  const int connections = __atomic_load_n(&source->connections, __ATOMIC_RELAXED);
  if (connections < 2 || source->opening_from_head || static_cast<int64_t>(size) < 2 * part_size) {
    if (getpid() != __atomic_load_n(&source->owner, __ATOMIC_ACQUIRE)) leave_to_parent(source);
    if (!source->opening_from_head && !source->reading_planned && position < source->size &&
        read_from_stream(source, static_cast<char*>(buffer), size, position, limit)) {
      *read = size;
      return QAR_OK;
    }
    return read_range(source, buffer, size, position, limit, source->reading_planned, read);
  }
  // Two parts or more: side by side, each on a connection of its own, straight into the
  // caller's buffer; every part whole, or the read fails (never a short or mixed result).
  parts_read job{source, static_cast<char*>(buffer), position, size,
                 (size + part_size - 1) / part_size, 0, QAR_OK, 0};
  run_side_by_side(read_parts, &job, job.part_count, static_cast<size_t>(connections));
  if (job.failed != QAR_OK) {
    errno = job.error;
    return static_cast<qar_result>(job.failed);
  }
  *read = size;
  return QAR_OK;
}

namespace {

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

}  // namespace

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

qar_result read_pieces_unchecked(const qar_archive* archive, uint32_t index, uint64_t position,
                                 qar_piece_handler handler, void* context) {
  if (archive == nullptr || handler == nullptr || index >= archive->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const entry_record& record = archive->records[index];
  const uint64_t length = static_cast<uint64_t>(record.length);
  if (archive->reader.read_at != url_read_at || record.cut || position >= length) {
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
