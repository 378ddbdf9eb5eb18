// Work handed to a few threads and taken back in the order it was handed over, whatever order
// the threads finish it in: what a program prints or writes about each item stays in the order a
// single thread would have made, while the system calls behind the items overlap.
#pragma once

// Does `item` on one of the pool's threads; `worker` (0 to threads - 1) tells which, for
// buffers kept per thread.
using work_function = void (*)(void* context, void* item, int worker);

struct work_pool;

// Starts a pool of up to `threads` threads that run `work` (started as items wait for them); at
// most `most_out` items may be out (handed over
// and not yet taken back) at once, which bounds what the caller's items hold. Null when no
// thread could be started or no memory was had: the caller then does the work itself.
work_pool* work_pool_start(int threads, int most_out, work_function work, void* context);

// Hands `item` over. The caller takes an item back first when `most_out` are out.
void work_pool_hand(work_pool* pool, void* item);

// How many items are out.
int work_pool_out(const work_pool* pool);

// Waits for the oldest item out to be done and gives it back; null when none is out.
void* work_pool_take(work_pool* pool);

// Waits for the threads to finish what they hold, ends them and releases the pool; the items
// still out are the caller's to release. Null is accepted.
void work_pool_stop(work_pool* pool);
