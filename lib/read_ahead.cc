#include "lib/read_ahead.h"

#include <cerrno>
#include <cstdlib>

#include "common/work_pool.h"

namespace {

// A batch: files read one after another by one thread into one buffer. A MiB of bytes or 512
// files, whichever comes first: enough that handing it over costs little against the calls.
constexpr int64_t batch_bytes = 1 << 20;
constexpr int batch_files = 512;

struct read_item {
  uint64_t item;
  int64_t size;
  int64_t at;  // in the batch's bytes
  qar_result result;
  int error;
};

struct batch {
  read_item items[batch_files];
  int count;
  int64_t used;
  char* bytes;  // batch_bytes
};

}  // namespace

struct read_ahead {
  read_ahead_read read;
  void* read_context;
  read_ahead_next next;
  void* next_context;
  work_pool* pool;
  batch* batches;
  int batch_count;
  int* free_batches;
  int free_count;
  batch* taking;  // the batch whose items are being taken, or null
  int taken;      // of its items
  bool pending;   // an item `next` gave that did not fit its batch
  read_item waiting;
  bool ended;     // `next` said there is no more
};

namespace {

void read_batch(void* context, void* item, int /*worker*/) {
  read_ahead& ahead = *static_cast<read_ahead*>(context);
  batch& b = *static_cast<batch*>(item);
  for (int k = 0; k < b.count; ++k) {
    read_item& file = b.items[k];
    errno = 0;
    file.result = ahead.read(ahead.read_context, file.item, b.bytes + file.at);
    file.error = errno;
  }
}

// Fills free batches with the next items and hands them over.
void hand_more(read_ahead* ahead) {
  while (!ahead->ended && ahead->free_count > 0) {
    batch& b = ahead->batches[ahead->free_batches[ahead->free_count - 1]];
    // Made when first needed: more threads than files cost no more than the files need.
    if (b.bytes == nullptr && (b.bytes = static_cast<char*>(std::malloc(batch_bytes))) == nullptr) {
      break;
    }
    b.count = 0;
    b.used = 0;
    while (b.count < batch_files) {
      if (!ahead->pending) {
        ahead->pending = ahead->next(ahead->next_context, &ahead->waiting.item, &ahead->waiting.size);
        if (!ahead->pending) {
          ahead->ended = true;
          break;
        }
      }
      if (b.used + ahead->waiting.size + 1 > batch_bytes) break;
      read_item& file = b.items[b.count++];
      file = ahead->waiting;
      file.at = b.used;
      b.used += file.size + 1;
      ahead->pending = false;
    }
    if (b.count == 0) break;
    --ahead->free_count;
    work_pool_hand(ahead->pool, &b);
  }
}

void give_back(read_ahead* ahead, batch* b) {
  ahead->free_batches[ahead->free_count++] = static_cast<int>(b - ahead->batches);
}

}  // namespace

read_ahead* read_ahead_start(int threads, read_ahead_read read, void* context) {
  if (threads < 2) return nullptr;
  read_ahead* const ahead = static_cast<read_ahead*>(std::calloc(1, sizeof(read_ahead)));
  if (ahead == nullptr) return nullptr;
  ahead->read = read;
  ahead->read_context = context;
  // Two batches a thread keep every thread busy while the writer takes from a third; more than
  // 32 MiB ahead would only hold memory.
  constexpr int most_batches = 33;
  ahead->batch_count = threads < (most_batches - 1) / 2 ? 2 * threads + 1 : most_batches;
  ahead->batches =
      static_cast<batch*>(std::calloc(static_cast<size_t>(ahead->batch_count), sizeof(batch)));
  ahead->free_batches =
      static_cast<int*>(std::calloc(static_cast<size_t>(ahead->batch_count), sizeof(int)));
  // The first batch is made now, so that a run always has one.
  if (ahead->batches != nullptr && ahead->free_batches != nullptr &&
      (ahead->batches[0].bytes = static_cast<char*>(std::malloc(batch_bytes))) != nullptr) ahead->pool = work_pool_start(threads, ahead->batch_count, read_batch, ahead);
  if (ahead->pool == nullptr) {
    read_ahead_stop(ahead);
    return nullptr;
  }
  return ahead;
}

void read_ahead_begin(read_ahead* ahead, read_ahead_next next, void* context) {
  ahead->next = next;
  ahead->next_context = context;
  ahead->ended = false;
  ahead->pending = false;
  ahead->taking = nullptr;
  ahead->free_count = 0;
  for (int k = ahead->batch_count; k-- > 0;) ahead->free_batches[ahead->free_count++] = k;
  hand_more(ahead);
}

qar_result read_ahead_take(read_ahead* ahead, const char** bytes) {
  if (ahead->taking != nullptr && ahead->taken == ahead->taking->count) {
    give_back(ahead, ahead->taking);
    ahead->taking = nullptr;
    hand_more(ahead);
  }
  if (ahead->taking == nullptr) {
    ahead->taking = static_cast<batch*>(work_pool_take(ahead->pool));
    ahead->taken = 0;
    if (ahead->taking == nullptr) {  // (more taken than `next` gave)
      errno = EINVAL;
      return QAR_ERROR_SYSTEM;
    }
  }
  const read_item& file = ahead->taking->items[ahead->taken++];
  *bytes = ahead->taking->bytes + file.at;
  errno = file.error;
  return file.result;
}

void read_ahead_end(read_ahead* ahead) {
  const int error = errno;
  while (work_pool_take(ahead->pool) != nullptr) {
  }
  ahead->taking = nullptr;
  errno = error;
}

void read_ahead_stop(read_ahead* ahead) {
  if (ahead == nullptr) return;
  const int error = errno;
  if (ahead->pool != nullptr) read_ahead_end(ahead);
  work_pool_stop(ahead->pool);
  for (int k = 0; ahead->batches != nullptr && k < ahead->batch_count; ++k) {
    std::free(ahead->batches[k].bytes);
  }
  std::free(ahead->batches);
  std::free(ahead->free_batches);
  std::free(ahead);
  errno = error;
}
