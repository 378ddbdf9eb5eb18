/*
 * Threads claim marked members in index order under one lock, read each into its own buffer with
 * the lock released, then mark it ready. The caller's take moves the window forward, which lets
 * waiting threads claim more, and sleeps until its member is ready. Stop joins the threads before
 * freeing the buffers they write to.
 */
#include "qar/member_prefetch.h"

#include <pthread.h>

#include <cstdlib>

namespace {

constexpr int thread_count = 8;
// How far ahead of the member taken the threads may fetch: what they hold at most.
constexpr uint32_t ahead = 16;

struct fetched {
  char* bytes;
  size_t length;
  qar_result result;
  bool ready;
};

}  // namespace

struct member_prefetch {
  // These three arrays are borrowed, so they must outlive the threads.
  const qar_archive* const* archives;
  const uint32_t* entries;
  const bool* fetched_ahead;
  uint32_t count;
  fetched* members;
  pthread_mutex_t lock;
  // Shared by threads waiting for the window and the caller waiting for a member, hence
  // broadcasts, not signals.
  pthread_cond_t changed;
  uint32_t next_to_fetch;  // the next member a thread claims
  uint32_t taken;          // members the caller has taken
  int64_t held;            // the member whose bytes the caller holds, or -1
  bool stopping;
  pthread_t threads[thread_count];
  int started;
};

namespace {

void* fetch_members(void* context) {
  member_prefetch& p = *static_cast<member_prefetch*>(context);
  pthread_mutex_lock(&p.lock);
  for (;;) {
    // Unmarked members are passed over even beyond the window. With member 5 taken, 20 may be
    // claimed and 21 waits.
    while (!p.stopping && p.next_to_fetch < p.count &&
           (!p.fetched_ahead[p.next_to_fetch] || p.next_to_fetch >= p.taken + ahead)) {
      if (!p.fetched_ahead[p.next_to_fetch]) {
        ++p.next_to_fetch;
        continue;
      }
      pthread_cond_wait(&p.changed, &p.lock);
    }
    if (p.stopping || p.next_to_fetch >= p.count) break;
    // Claiming under the lock gives the member to this thread alone, so its fields can be filled
    // unlocked until ready is set.
    const uint32_t k = p.next_to_fetch++;
    pthread_mutex_unlock(&p.lock);
    fetched& member = p.members[k];
    qar_entry entry;
    qar_get_entry(p.archives[k], p.entries[k], &entry);
    member.length = 0;
    // The extra byte keeps an empty member's request above zero, so null means memory ran out.
    member.bytes = static_cast<char*>(std::malloc(static_cast<size_t>(entry.length) + 1));
    member.result = QAR_ERROR_NO_MEMORY;
    if (member.bytes != nullptr) {
      member.result = qar_read(p.archives[k], p.entries[k], 0, member.bytes,
                               static_cast<size_t>(entry.length), &member.length);
    }
    pthread_mutex_lock(&p.lock);
    member.ready = true;
    pthread_cond_broadcast(&p.changed);
  }
  pthread_mutex_unlock(&p.lock);
  return nullptr;
}

}  // namespace

member_prefetch* member_prefetch_start(const qar_archive* const* archives, const uint32_t* entries,
                                       const bool* fetched_ahead, uint32_t count) {
  uint32_t worth = 0;
  for (uint32_t k = 0; k < count; ++k) worth += fetched_ahead[k] ? 1 : 0;
  if (worth < 2) return nullptr;
  member_prefetch* const p = static_cast<member_prefetch*>(std::calloc(1, sizeof(member_prefetch)));
  if (p == nullptr) return nullptr;
  p->members = static_cast<fetched*>(std::calloc(count, sizeof(fetched)));
  if (p->members == nullptr) {
    std::free(p);
    return nullptr;
  }
  p->archives = archives;
  p->entries = entries;
  p->fetched_ahead = fetched_ahead;
  p->count = count;
  p->held = -1;
  pthread_mutex_init(&p->lock, nullptr);
  pthread_cond_init(&p->changed, nullptr);
  for (int t = 0; t < thread_count; ++t) {
    // A failed create leaves its slot for the next try, so the first `started` slots are the ones
    // to join.
    if (pthread_create(&p->threads[p->started], nullptr, fetch_members, p) == 0) ++p->started;
  }
  if (p->started == 0) {
    member_prefetch_stop(p);
    return nullptr;
  }
  return p;
}

// Member k must be a marked one: no thread makes any other ready, and the wait would not end.
void member_prefetch_take(member_prefetch* p, uint32_t k, const char** bytes, size_t* length,
                          qar_result* result) {
  pthread_mutex_lock(&p->lock);
  // What the member taken before held goes back.
  if (p->held >= 0) {
    std::free(p->members[p->held].bytes);
    p->members[p->held].bytes = nullptr;
  }
  p->held = k;
  // Moved before the wait, since k itself may lie beyond the old window after a run of unmarked
  // members.
  p->taken = k;
  pthread_cond_broadcast(&p->changed);
  while (!p->members[k].ready) pthread_cond_wait(&p->changed, &p->lock);
  *bytes = p->members[k].bytes;
  *length = p->members[k].length;
  *result = p->members[k].result;
  pthread_mutex_unlock(&p->lock);
}

void member_prefetch_stop(member_prefetch* p) {
  if (p == nullptr) return;
  pthread_mutex_lock(&p->lock);
  p->stopping = true;
  pthread_cond_broadcast(&p->changed);
  pthread_mutex_unlock(&p->lock);
  // A read under way is finished first, not interrupted.
  for (int t = 0; t < p->started; ++t) pthread_join(p->threads[t], nullptr);
  for (uint32_t k = 0; k < p->count; ++k) std::free(p->members[k].bytes);
  pthread_mutex_destroy(&p->lock);
  pthread_cond_destroy(&p->changed);
  std::free(p->members);
  std::free(p);
}
