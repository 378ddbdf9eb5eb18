#include "common/work_pool.h"

#include <pthread.h>

#include <cstdlib>

namespace {

struct slot {
  void* item;
  bool done;
};

}  // namespace

// The items out sit in a ring: [oldest, oldest + out) in handing order, of which the threads
// have claimed the first `claimed`.
struct work_pool {
  work_function work;
  void* context;
  slot* ring;
  int size;
  int oldest;
  int out;
  int claimed;
  bool stopping;
  pthread_mutex_t lock;
  pthread_cond_t handed;    // an item to claim, or stopping
  pthread_cond_t finished;  // an item done
  // Threads are started as items wait for them, up to `most_threads`: many threads asked
  // for over little work cost only what the work needs.
  pthread_t* threads;
  int thread_count;
  int most_threads;
  int idle;      // threads waiting for an item
  int numbered;  // threads that have taken their number
};

namespace {

void* run_worker(void* context) {
  work_pool* const pool = static_cast<work_pool*>(context);
  pthread_mutex_lock(&pool->lock);
  const int worker = pool->numbered++;
  for (;;) {
    while (!pool->stopping && pool->claimed == pool->out) {
      ++pool->idle;
      pthread_cond_wait(&pool->handed, &pool->lock);
      --pool->idle;
    }
    if (pool->claimed == pool->out) break;  // stopping, with nothing left to claim
    slot& mine = pool->ring[(pool->oldest + pool->claimed++) % pool->size];
    pthread_mutex_unlock(&pool->lock);
    pool->work(pool->context, mine.item, worker);
    pthread_mutex_lock(&pool->lock);
    mine.done = true;
    pthread_cond_broadcast(&pool->finished);
  }
  pthread_mutex_unlock(&pool->lock);
  return nullptr;
}

}  // namespace

work_pool* work_pool_start(int threads, int most_out, work_function work, void* context) {
  if (threads < 1 || most_out < 1) return nullptr;
  work_pool* const pool = static_cast<work_pool*>(std::calloc(1, sizeof(work_pool)));
  if (pool == nullptr) return nullptr;
  pool->work = work;
  pool->context = context;
  pool->size = most_out;
  pthread_mutex_init(&pool->lock, nullptr);
  pthread_cond_init(&pool->handed, nullptr);
  pthread_cond_init(&pool->finished, nullptr);
  pool->most_threads = threads;
  pool->ring = static_cast<slot*>(std::calloc(static_cast<size_t>(most_out), sizeof(slot)));
  pool->threads =
      static_cast<pthread_t*>(std::calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
  // One thread now, so that every item handed over has one to do it.
  if (pool->ring != nullptr && pool->threads != nullptr &&
      pthread_create(&pool->threads[0], nullptr, run_worker, pool) == 0) {
    pool->thread_count = 1;
  }
  if (pool->thread_count == 0) {
    work_pool_stop(pool);
    return nullptr;
  }
  return pool;
}

void work_pool_hand(work_pool* pool, void* item) {
  pthread_mutex_lock(&pool->lock);
  pool->ring[(pool->oldest + pool->out++) % pool->size] = slot{item, false};
  if (pool->idle < pool->out - pool->claimed && pool->thread_count < pool->most_threads &&
      pthread_create(&pool->threads[pool->thread_count], nullptr, run_worker, pool) == 0) {
    ++pool->thread_count;
  }
  pthread_cond_signal(&pool->handed);
  pthread_mutex_unlock(&pool->lock);
}

int work_pool_out(const work_pool* pool) { return pool->out; }

void* work_pool_take(work_pool* pool) {
  if (pool->out == 0) return nullptr;
  pthread_mutex_lock(&pool->lock);
  slot& oldest = pool->ring[pool->oldest];
  while (!oldest.done) pthread_cond_wait(&pool->finished, &pool->lock);
  void* const item = oldest.item;
  pool->oldest = (pool->oldest + 1) % pool->size;
  --pool->out;
  --pool->claimed;
  pthread_mutex_unlock(&pool->lock);
  return item;
}

void work_pool_stop(work_pool* pool) {
  if (pool == nullptr) return;
  pthread_mutex_lock(&pool->lock);
  pool->stopping = true;
  pthread_cond_broadcast(&pool->handed);
  pthread_mutex_unlock(&pool->lock);
  for (int t = 0; t < pool->thread_count; ++t) pthread_join(pool->threads[t], nullptr);
  pthread_mutex_destroy(&pool->lock);
  pthread_cond_destroy(&pool->handed);
  pthread_cond_destroy(&pool->finished);
  std::free(pool->threads);
  std::free(pool->ring);
  std::free(pool);
}
