// The source's connections, shared by its readers: a read takes the transfer whose body goes on
// at its position, else waits a moment for one that will reach it, else takes a spare one.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/remote/url_source.h"

namespace {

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

// Whether the transfer is a better one to ask a new range on than `than` (null: any is): the
// idle one whose last range ended at `position` first, then an idle one with a connection, then
// one never used (a connection to make: a round trip more on a distant server), then one paused
// in a body (whose connection the new request closes); among equals the one left longest.
bool better_spare(const transfer& t, const transfer* than, int64_t position) {
  auto rank = [position](const transfer& x) {
    const bool body_left = x.streaming && x.next < x.asked_end;
    return body_left ? 3 : x.last_end == position ? 0 : x.easy != nullptr ? 1 : 2;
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

}  // namespace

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
    start_streams(source);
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
  // What the reply beside it brought of the file's end.
  if (source->tail != nullptr && position >= source->tail_start &&
      position + static_cast<int64_t>(size) <= source->tail_start + static_cast<int64_t>(source->tail_length)) {
    std::memcpy(buffer, source->tail + (position - source->tail_start), size);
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

  if (t->easy == nullptr && !prepare_transfer(t)) {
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
    result = go_on_reading(t, keep, gap);
    if (keep != nullptr && result == QAR_OK) t->kept_length = t->got;
    if (result == QAR_OK && t->got < gap) {
      copy_text(t->problem, sizeof t->problem, "the reply ended before the range asked");
      result = QAR_ERROR_SOURCE;
    }
    if (result != QAR_OK && t->broke_off) {  // asked anew below, from the position
      ++asked_again;
      stop_transfer(t);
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
      result = go_on_reading(t, into + done, wanted);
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
      result = request_range(t, at, end, into + done, wanted);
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
      stop_transfer(t);
      result = QAR_OK;
      continue;
    }
    if (result == QAR_OK) done += t->got;
  }
  if (result == QAR_OK) {
    *read = done;
  } else {
    stop_transfer(t);
    t->last_end = -1;
    note_failure(source, t->problem);
  }
  give_back(source, t);
  return result;
}
