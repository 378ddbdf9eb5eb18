#include "qar/member_writing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/buffered_io.h"
#include "common/member_name_safety.h"
#include "platform/files.h"
#include "qar/member_reading.h"
#include "common/work_pool.h"

namespace {

// The mode and time the archive records for the member, on its file, still open after its last
// write: the mode as far as `mode_bits` lets it (the umask taken out; set-user and set-group bits
// never). A file system that refuses them leaves the file as it was made.
void restore_attributes(int file, const member_to_write& member) {
  qar_attributes attributes;
  if (qar_get_attributes(member.archive, member.index, &attributes) != QAR_OK ||
      attributes.mode == 0) {
    return;
  }
  file_set_mode_and_modified(file, member.name, attributes.mode & member.mode_bits,
                             attributes.seconds, attributes.nanoseconds);
}

}  // namespace

member_outcome write_member_file(const member_file_rules& rules, const member_to_write& member,
                                 char* buffer) {
  member_outcome outcome{member_stage::written, 0, QAR_OK, false};
  const int file = open_member_file(rules, held_name(member.name, member.name_length));
  if (file < 0) {
    outcome.stage = member_stage::create;
    outcome.error = errno;
    outcome.protected_file =
        errno == EINVAL && is_protected_member_path(rules, member.name);
    return outcome;
  }
  bool write_failed = false;
  qar_result result = member.read;
  errno = member.read_error;
  if (member.bytes != nullptr) {
    write_failed = write_fully(file, member.bytes, static_cast<int32_t>(member.length)).end !=
                   transfer_end::complete;
    // (Bytes the caller read from the file in a window of its own: checked here.)
    if (!write_failed && member.archive != nullptr) {
      result = qar_check_member(
          member.archive, member.index,
          qar_crc32c(0, member.bytes, static_cast<size_t>(member.length)));
    }
  } else if (result == QAR_OK) {
    result = for_each_piece(
        member.archive, member.index, buffer, member_piece_size,
        [&](const char* bytes, size_t size) {
          return write_fully(file, bytes, static_cast<int32_t>(size)).end ==
                 transfer_end::complete;
        },
        &write_failed);
  }
  const int error = errno;
  if (!write_failed && result == QAR_OK && member.mode_bits != 0 && member.archive != nullptr) {
    restore_attributes(file, member);
  }
  const bool closed = file_close(file) == 0;
  if (write_failed || !closed) {
    outcome.stage = member_stage::write;
    outcome.error = write_failed ? error : errno;
  } else if (result != QAR_OK) {
    outcome.stage = member_stage::read;
    outcome.error = error;
    outcome.result = result;
  }
  // No file with bytes that are not the member's stays at its name.
  if (result == QAR_ERROR_CHECKSUM || result == QAR_ERROR_DAMAGED_TRAILER) {
    file_remove(member.name);
  }
  return outcome;
}

namespace {

// Members handed to one thread at a time: enough that handing them over (a lock and a wake-up)
// costs little beside their files' calls, few enough that the threads share the members of one
// folder of a hundred, which are all written before the next folder is made.
constexpr int batch_members = 32;

struct batch {
  member_to_write members[batch_members];
  member_outcome outcomes[batch_members];
  int count;
  int window;  // the window its members' bytes lie in
  int number;  // in member_writers::batches
};

}  // namespace

// Windows are shared: the one being read into and the batches whose members point into it
// each hold it; it is read into again only when none does.
struct member_writers {
  const member_file_rules* rules;
  member_report report;
  void* context;
  work_pool* pool;
  int threads;
  char** thread_buffers;  // one per thread, made when a large member first needs it
  char* caller_buffer;    // the caller's, for a member written again (made when first needed)
  // Batches and windows are made as they are first needed, up to their counts, so that many
  // threads over few members cost no more than the members need.
  batch** batches;
  int batch_count;
  int batches_made;
  int* free_batches;  // a stack
  int free_count;
  char** windows;
  int* window_holders;
  int window_count;
  int filling;  // the batch being filled, or -1
  int window;   // the window being read into
};

namespace {

void write_batch(void* context, void* item, int worker) {
  member_writers& w = *static_cast<member_writers*>(context);
  batch& b = *static_cast<batch*>(item);
  char name[longest_file_name + 1];
  for (int k = 0; k < b.count; ++k) {
    member_to_write member = b.members[k];
    std::memcpy(name, member.name, static_cast<size_t>(member.name_length));
    name[member.name_length] = '\0';
    member.name = name;
    if (member.bytes == nullptr && member.read == QAR_OK && w.thread_buffers[worker] == nullptr) {
      w.thread_buffers[worker] = static_cast<char*>(std::malloc(member_piece_size));
      if (w.thread_buffers[worker] == nullptr) {
        b.outcomes[k] = member_outcome{member_stage::read, ENOMEM, QAR_ERROR_NO_MEMORY, false};
        continue;
      }
    }
    b.outcomes[k] = write_member_file(*w.rules, member, w.thread_buffers[worker]);
  }
}

// Whether a member's file failed for want of a descriptor, which the threads hold only for a
// while: written again on the caller's thread, it fares as with one thread.
bool out_of_descriptors(const member_outcome& outcome) {
  return outcome.stage == member_stage::create &&
         (outcome.error == EMFILE || outcome.error == ENFILE);
}

void write_again(member_writers* w, const member_to_write& given, member_outcome* outcome) {
  if (w->caller_buffer == nullptr) {
    w->caller_buffer = static_cast<char*>(std::malloc(member_piece_size));
    if (w->caller_buffer == nullptr) return;
  }
  char name[longest_file_name + 1];
  member_to_write member = given;
  std::memcpy(name, member.name, static_cast<size_t>(member.name_length));
  name[member.name_length] = '\0';
  member.name = name;
  // (Other threads may still hold theirs for a moment.)
  constexpr int tries = 1000;
  for (int k = 0; k < tries && out_of_descriptors(*outcome); ++k) {
    if (k > 0) pause_briefly();
    *outcome = write_member_file(*w->rules, member, w->caller_buffer);
  }
}

// Takes back the oldest batch handed over, once written, and reports its failures.
void take_back(member_writers* w) {
  batch* const b = static_cast<batch*>(work_pool_take(w->pool));
  if (b == nullptr) return;
  for (int k = 0; k < b->count; ++k) {
    if (out_of_descriptors(b->outcomes[k])) write_again(w, b->members[k], &b->outcomes[k]);
    if (b->outcomes[k].stage != member_stage::written) {
      w->report(w->context, b->members[k].archive, b->members[k].index, b->outcomes[k]);
    }
  }
  --w->window_holders[b->window];
  w->free_batches[w->free_count++] = b->number;
}

void hand_over(member_writers* w) {
  if (w->filling < 0) return;
  batch& b = *w->batches[w->filling];
  w->filling = -1;
  if (b.count == 0) {
    --w->window_holders[b.window];
    w->free_batches[w->free_count++] = b.number;
    return;
  }
  work_pool_hand(w->pool, &b);
}

// A new batch, or false when none can be made now.
bool make_batch(member_writers* w) {
  if (w->batches_made == w->batch_count) return false;
  batch* const made = static_cast<batch*>(std::malloc(sizeof(batch)));
  if (made == nullptr) return false;
  made->number = w->batches_made;
  w->batches[w->batches_made++] = made;
  w->free_batches[w->free_count++] = made->number;
  return true;
}

batch& filling(member_writers* w) {
  if (w->filling < 0) {
    // The first batch was made at the start: when no more can be made, one comes back.
    while (w->free_count == 0 && !make_batch(w)) take_back(w);
    w->filling = w->free_batches[--w->free_count];
    batch& b = *w->batches[w->filling];
    b.count = 0;
    b.window = w->window;
    ++w->window_holders[w->window];
  }
  return *w->batches[w->filling];
}

}  // namespace

member_writers* member_writers_start(int threads, const member_file_rules* rules,
                                     member_report report, void* context) {
  member_writers* const w = static_cast<member_writers*>(std::calloc(1, sizeof(member_writers)));
  if (w == nullptr) return nullptr;
  w->rules = rules;
  w->report = report;
  w->context = context;
  w->threads = threads;
  w->filling = -1;
  // Eight batches a thread keep every thread busy while the caller fills the next; a window more
  // than the threads can hold lets the caller read ahead. Both are bounded whatever the threads:
  // the windows to 16 MiB, besides a MiB for each thread that writes a large member.
  constexpr int most_batches = 256;
  constexpr int most_windows = 16;
  w->batch_count = threads < (most_batches - 2) / 8 ? 8 * threads + 2 : most_batches;
  w->window_count = threads < most_windows - 2 ? threads + 2 : most_windows;
  w->thread_buffers = static_cast<char**>(std::calloc(static_cast<size_t>(threads), sizeof(char*)));
  w->batches =
      static_cast<batch**>(std::calloc(static_cast<size_t>(w->batch_count), sizeof(batch*)));
  w->free_batches = static_cast<int*>(std::calloc(static_cast<size_t>(w->batch_count), sizeof(int)));
  w->windows = static_cast<char**>(std::calloc(static_cast<size_t>(w->window_count), sizeof(char*)));
  w->window_holders =
      static_cast<int*>(std::calloc(static_cast<size_t>(w->window_count), sizeof(int)));
  bool whole = w->thread_buffers != nullptr && w->batches != nullptr &&
               w->free_batches != nullptr && w->windows != nullptr && w->window_holders != nullptr;
  whole = whole && make_batch(w) &&
          (w->windows[0] = static_cast<char*>(std::malloc(member_piece_size))) != nullptr;
  if (whole) w->pool = work_pool_start(threads, w->batch_count, write_batch, w);
  if (w->pool == nullptr) {
    member_writers_stop(w);
    return nullptr;
  }
  w->window_holders[0] = 1;  // the caller's
  return w;
}

char* member_writers_new_window(member_writers* w) {
  hand_over(w);
  if (w->window_holders[w->window] == 1) return w->windows[w->window];
  --w->window_holders[w->window];
  for (;;) {
    int unmade = -1;
    for (int k = 0; k < w->window_count; ++k) {
      if (w->windows[k] != nullptr && w->window_holders[k] == 0) {
        w->window = k;
        w->window_holders[k] = 1;
        return w->windows[k];
      }
      if (w->windows[k] == nullptr && unmade < 0) unmade = k;
    }
    if (unmade >= 0 &&
        (w->windows[unmade] = static_cast<char*>(std::malloc(member_piece_size))) != nullptr) {
      continue;
    }
    // Every window made is held by batches out, the first of which comes back in time.
    take_back(w);
  }
}

void member_writers_add(member_writers* w, const member_to_write& member) {
  batch& b = filling(w);
  b.members[b.count++] = member;
  if (b.count == batch_members || (member.bytes == nullptr && member.read == QAR_OK)) {
    hand_over(w);
  }
}

void member_writers_settle(member_writers* w) {
  hand_over(w);
  while (work_pool_out(w->pool) > 0) take_back(w);
}

void member_writers_stop(member_writers* w) {
  if (w == nullptr) return;
  if (w->pool != nullptr) member_writers_settle(w);
  work_pool_stop(w->pool);
  for (int k = 0; w->thread_buffers != nullptr && k < w->threads; ++k) {
    std::free(w->thread_buffers[k]);
  }
  std::free(w->caller_buffer);
  for (int k = 0; w->windows != nullptr && k < w->window_count; ++k) std::free(w->windows[k]);
  for (int k = 0; k < w->batches_made; ++k) std::free(w->batches[k]);
  std::free(w->thread_buffers);
  std::free(w->batches);
  std::free(w->free_batches);
  std::free(w->windows);
  std::free(w->window_holders);
  std::free(w);
}
