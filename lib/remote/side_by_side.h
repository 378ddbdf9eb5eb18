// Work shared out to threads that take its items in turn: the caller's thread works too, so a
// machine that cannot start another thread still gets the work done, one item after another.
#pragma once

#include <pthread.h>

#include <cstddef>

// Runs `work(context)` on up to `threads` threads (the caller's among them) and returns when all
// have returned. `work` takes items until none is left; `threads` beyond `most` are not started.
inline void run_side_by_side(void* (*work)(void*), void* context, size_t threads, size_t most) {
  if (threads > most) threads = most;
  pthread_t started_threads[64];
  if (threads > sizeof started_threads / sizeof started_threads[0]) {
    threads = sizeof started_threads / sizeof started_threads[0];
  }
  size_t started = 0;
  for (; started + 1 < threads; ++started) {
    if (pthread_create(&started_threads[started], nullptr, work, context) != 0) break;
  }
  work(context);
  for (size_t k = 0; k < started; ++k) pthread_join(started_threads[k], nullptr);
}
