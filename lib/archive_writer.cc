// Writing an archive: members are collected (name, where the bytes are, size), then written in
// one pass at the finish, index first. Names are held in one growing block, paths and bytes
// added from memory in two more; a hash of the names refuses a repeat as it is added.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/archive_format.h"
#include "common/block_copy.h"
#include "common/buffered_io.h"
#include "common/member_name_safety.h"
#include "common/name_order.h"
#include "common/split_names.h"
#include "lib/archive_writer_internal.h"
#include "lib/qar.h"
#include "lib/read_ahead.h"
#include "lib/remote/s3_location.h"
#include "lib/remote/url_put.h"
#include "platform/files.h"

namespace {

enum class member_source : uint8_t { path, descriptor, bytes };

struct writer_member {
  uint64_t name_start;
  uint64_t source_start;  // where the path or the bytes start in their block; the descriptor
  int64_t size;
  uint64_t volume;
  uint64_t file_index;
  uint32_t name_length;
  member_source source;
  bool has_identity;  // from a file, whose identity tells two names of it apart from two files
};

// A block that grows by doubling.
struct growing {
  char* bytes = nullptr;
  size_t used = 0;
  size_t room = 0;
};

bool make_room(growing* block, size_t more) {
  if (block->room - block->used >= more) return true;
  size_t room = block->room < 4096 ? 4096 : block->room * 2;
  while (room - block->used < more) room *= 2;
  char* const grown = static_cast<char*>(std::realloc(block->bytes, room));
  if (grown == nullptr) return false;
  block->bytes = grown;
  block->room = room;
  return true;
}

bool append(growing* block, const void* bytes, size_t size, uint64_t* start) {
  if (!make_room(block, size + 1)) return false;
  *start = block->used;
  if (size > 0) std::memcpy(block->bytes + block->used, bytes, size);
  block->used += size;
  return true;
}

// Puts a name made from `beside` and a suffix no other file has (".qar-" and six hex digits)
// into `made` (`room` bytes) and hands it to `take` (which creates or names a file there) until
// a name is free. -1 on failure, ENAMETOOLONG where the name does not fit. The suffix only makes
// a clash unlikely: `take`, failing with EEXIST, is what makes the file new.
template <typename Take>
int under_a_free_name(const char* beside, char* made, size_t room, Take take) {
  uint32_t seed = static_cast<uint32_t>(std::time(nullptr)) ^
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&seed));
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    const int length = std::snprintf(made, room, "%s.qar-%06x", beside, seed >> 8);
    if (length < 0 || static_cast<size_t>(length) >= room) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int taken = take(made);
    if (taken >= 0 || errno != EEXIST) return taken;
  }
  return -1;
}

// Creates the file an archive is written into before it takes the place of `beside`, in the
// same folder: a file with no name where the system has them, so that a process killed or
// interrupted leaves nothing behind (`made` is then ""), else a new file under a temporary name
// that goes to `made` (`room` bytes). -1 on failure.
int create_temporary(const char* beside, char* made, size_t room) {
  if (room == 0) return -1;
  made[0] = '\0';
  const int unnamed = file_create_unnamed_beside(beside);
  if (unnamed >= 0) return unnamed;
  return under_a_free_name(beside, made, room, file_create_new_plain);
}

// Readies a whole temporary file to take the place of `beside`: the permission bits of the file
// it replaces (a new one keeps those it was made with), and a name (into `made`) when it has
// none yet. -1 on failure.
int ready_temporary(int descriptor, const char* beside, char* made, size_t room) {
  if (file_mode_like(descriptor, beside) != 0) return -1;
  if (made[0] != '\0') return 0;
  return under_a_free_name(beside, made, room, [descriptor](const char* name) {
    return file_name_unnamed(descriptor, name);
  });
}

constexpr uint32_t empty_slot = UINT32_MAX;

}  // namespace

struct folder_slot {
  uint32_t member;
  uint32_t length;
};

namespace {
constexpr int64_t largest_offset = INT32_MAX;

}  // namespace

struct qar_writer {
  int descriptor;
  bool owns_descriptor;
  char* target;     // the path the archive is renamed to, or null
  char* temporary;  // where it is written meanwhile
  growing members;  // writer_member records
  growing names;
  growing paths;
  growing held;  // bytes added from memory
  uint32_t count;
  uint32_t* slots;  // the name hash: member numbers, empty_slot where free
  uint32_t slot_count;
  // The folders the names need ("a" and "a/b" for "a/b/c"), hashed: each as a member whose name
  // it starts and its length; empty_slot members where free. A member taken back leaves its
  // folders behind: an entry counts only while its member's name still has a '/' there.
  struct folder_slot* folders;
  uint32_t folder_slot_count;
  uint32_t folder_count;
  int64_t header_size;
  bool knows_itself;  // whether `itself` is the archive's file, which no member may be
  file_facts itself;
  bool finished;  // qar_writer_finish was called: no more members
  // Parts instead of one archive: none over this size (0 for one archive), each written under a
  // temporary name and all renamed once every one is whole.
  int64_t part_size;
  // Threads that read small files ahead of the finish's writing (1: the finish reads them).
  int threads;
  // An archive put at a URL once whole (written meanwhile into a file of the process's own), or
  // null; the options it is put with (their CA file a copy of the writer's own); and why the put
  // failed.
  char* upload_url;
  qar_url_options upload_options;
  char failure[1024];
};

namespace {

writer_member* members_of(const qar_writer& writer) {
  return reinterpret_cast<writer_member*>(writer.members.bytes);
}

const char* name_of(const qar_writer& writer, const writer_member& member) {
  return writer.names.bytes + member.name_start;
}

uint64_t hash_of(const char* name, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t k = 0; k < length; ++k) {
    hash = (hash ^ static_cast<unsigned char>(name[k])) * 1099511628211ull;
  }
  return hash;
}

// The slot where `name` is, or the free slot where it would go.
uint32_t slot_for(const qar_writer& writer, const char* name, size_t length) {
  const uint32_t mask = writer.slot_count - 1;
  for (uint32_t slot = static_cast<uint32_t>(hash_of(name, length)) & mask;;
       slot = (slot + 1) & mask) {
    const uint32_t member = writer.slots[slot];
    if (member == empty_slot) return slot;
    const writer_member& held = members_of(writer)[member];
    if (held.name_length == length && std::memcmp(name_of(writer, held), name, length) == 0) {
      return slot;
    }
  }
}

// Keeps the hash at most half full.
bool grow_slots(qar_writer* writer) {
  if (writer->count + 1 <= writer->slot_count / 2) return true;
  const uint32_t count = writer->slot_count == 0 ? 1024 : writer->slot_count * 2;
  uint32_t* const slots = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t)));
  if (slots == nullptr) return false;
  std::memset(slots, 0xff, size_t{count} * sizeof(uint32_t));
  std::free(writer->slots);
  writer->slots = slots;
  writer->slot_count = count;
  for (uint32_t k = 0; k < writer->count; ++k) {
    const writer_member& member = members_of(*writer)[k];
    slots[slot_for(*writer, name_of(*writer, member), member.name_length)] = k;
  }
  return true;
}

// Whether `slot` stands for the folder `name` (`length` bytes), or for any folder when `name` is
// null: its member still has that folder.
bool holds_folder(const qar_writer& writer, const folder_slot& slot, const char* name,
                  size_t length) {
  if (slot.member >= writer.count) return false;
  const writer_member& member = members_of(writer)[slot.member];
  const char* const its = name_of(writer, member);
  if (slot.length >= member.name_length || its[slot.length] != '/') return false;
  return name == nullptr || (slot.length == length && std::memcmp(its, name, length) == 0);
}

// The slot of the folder `name`, or the free slot where it would go.
uint32_t folder_slot_for(const qar_writer& writer, const char* name, size_t length) {
  const uint32_t mask = writer.folder_slot_count - 1;
  for (uint32_t slot = static_cast<uint32_t>(hash_of(name, length)) & mask;;
       slot = (slot + 1) & mask) {
    const folder_slot& held = writer.folders[slot];
    if (held.member == empty_slot || holds_folder(writer, held, name, length)) return slot;
  }
}

// Room for `more` folders, the hash kept at most half full; the stale entries are dropped.
bool grow_folders(qar_writer* writer, uint32_t more) {
  if (writer->folder_count + more <= writer->folder_slot_count / 2) return true;
  uint32_t count = writer->folder_slot_count == 0 ? 1024 : writer->folder_slot_count;
  while (writer->folder_count + more > count / 2) {
    if (count > (UINT32_MAX >> 1)) return false;
    count *= 2;
  }
  folder_slot* const slots =
      static_cast<folder_slot*>(std::malloc(size_t{count} * sizeof(folder_slot)));
  if (slots == nullptr) return false;
  for (uint32_t k = 0; k < count; ++k) slots[k] = folder_slot{empty_slot, 0};
  folder_slot* const old = writer->folders;
  const uint32_t old_count = writer->folder_slot_count;
  writer->folders = slots;
  writer->folder_slot_count = count;
  writer->folder_count = 0;
  for (uint32_t k = 0; k < old_count; ++k) {
    if (!holds_folder(*writer, old[k], nullptr, 0)) continue;
    const char* const name = name_of(*writer, members_of(*writer)[old[k].member]);
    slots[folder_slot_for(*writer, name, old[k].length)] = old[k];
    ++writer->folder_count;
  }
  std::free(old);
  return true;
}

// Whether the name fits with the others as a path: no folder it needs is a member's name, and
// it is no folder that another needs. Else the member it meets goes to `other`. Records the
// folders it needs. False with `other` -1 when no memory is left.
bool fits_as_path(qar_writer* writer, const char* name, size_t length, int64_t* other) {
  *other = -1;
  uint32_t slashes = 0;
  for (size_t k = 0; k < length; ++k) slashes += name[k] == '/' ? 1 : 0;
  if (!grow_folders(writer, slashes + 1)) return false;
  const folder_slot& as_folder = writer->folders[folder_slot_for(*writer, name, length)];
  if (as_folder.member != empty_slot) {
    *other = as_folder.member;
    return false;
  }
  for (size_t k = 0; k < length; ++k) {
    if (name[k] != '/') continue;
    const uint32_t member = writer->slots[slot_for(*writer, name, k)];
    if (member != empty_slot) {
      *other = member;
      return false;
    }
  }
  // (Recorded for the member about to be added, whose number is the count.)
  for (size_t k = 0; k < length; ++k) {
    if (name[k] != '/') continue;
    folder_slot& slot = writer->folders[folder_slot_for(*writer, name, k)];
    if (slot.member == empty_slot) {
      slot = folder_slot{writer->count, static_cast<uint32_t>(k)};
      ++writer->folder_count;
    }
  }
  return true;
}

void set_problem(qar_writer_problem* problem, int64_t member) {
  if (problem != nullptr) problem->member = member;
}

void release(qar_writer* writer) {
  if (writer->owns_descriptor) file_close(writer->descriptor);
  if (writer->temporary != nullptr && writer->temporary[0] != '\0') file_remove(writer->temporary);
  std::free(writer->target);
  std::free(writer->temporary);
  std::free(writer->upload_url);
  std::free(const_cast<char*>(writer->upload_options.ca_file));
  std::free(writer->members.bytes);
  std::free(writer->names.bytes);
  std::free(writer->paths.bytes);
  std::free(writer->held.bytes);
  std::free(writer->slots);
  std::free(writer->folders);
  std::free(writer);
}

qar_writer* new_writer() {
  qar_writer* const writer = static_cast<qar_writer*>(std::calloc(1, sizeof(qar_writer)));
  if (writer != nullptr) {
    writer->descriptor = -1;
    writer->header_size = archive_count_size;
    writer->threads = 1;
  }
  return writer;
}

// Checks the name and takes its place; QAR_OK with the new member's record to fill.
qar_result add_member(qar_writer* writer, const void* name, size_t name_length, int64_t size,
                      writer_member** added, qar_writer_problem* problem) {
  set_problem(problem, writer != nullptr ? writer->count : -1);
  if (writer == nullptr || writer->finished || (name == nullptr && name_length > 0)) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const char* const bytes = static_cast<const char*>(name);
  if (member_path_refusal(bytes, name_length).reason != nullptr) return QAR_ERROR_BAD_NAME;
  if (size > largest_offset ||
      writer->header_size + index_entry_fixed_size + static_cast<int64_t>(name_length) >
          largest_offset ||
      writer->count == UINT32_MAX - 1) {
    return QAR_ERROR_TOO_LARGE;
  }
  if (!grow_slots(writer)) return QAR_ERROR_NO_MEMORY;
  const uint32_t slot = slot_for(*writer, bytes, name_length);
  if (writer->slots[slot] != empty_slot) return QAR_ERROR_REPEATED_NAME;
  int64_t other = -1;
  if (!fits_as_path(writer, bytes, name_length, &other)) {
    if (other < 0) return QAR_ERROR_NO_MEMORY;
    // (The member met is named: the one being added is the caller's.)
    set_problem(problem, other);
    return QAR_ERROR_FOLDER_CLASH;
  }
  uint64_t name_start;
  if (!make_room(&writer->members, sizeof(writer_member)) ||
      !append(&writer->names, bytes, name_length, &name_start)) {
    return QAR_ERROR_NO_MEMORY;
  }
  writer_member* const member = members_of(*writer) + writer->count;
  *member = writer_member{
      name_start, 0, size, 0, 0, static_cast<uint32_t>(name_length), member_source::bytes, false};
  writer->slots[slot] = writer->count;
  writer->members.used += sizeof(writer_member);
  ++writer->count;
  writer->header_size += index_entry_fixed_size + static_cast<int64_t>(name_length);
  *added = member;
  return QAR_OK;
}

// A failed add leaves no trace of its member.
void take_back(qar_writer* writer, writer_member* member) {
  const uint32_t slot = slot_for(*writer, name_of(*writer, *member), member->name_length);
  // Open addressing: the members after the freed slot are put in again.
  writer->slots[slot] = empty_slot;
  const uint32_t mask = writer->slot_count - 1;
  writer->header_size -= index_entry_fixed_size + static_cast<int64_t>(member->name_length);
  writer->names.used = member->name_start;
  --writer->count;
  writer->members.used -= sizeof(writer_member);
  for (uint32_t next = (slot + 1) & mask; writer->slots[next] != empty_slot;
       next = (next + 1) & mask) {
    const uint32_t moved = writer->slots[next];
    writer->slots[next] = empty_slot;
    const writer_member& again = members_of(*writer)[moved];
    writer->slots[slot_for(*writer, name_of(*writer, again), again.name_length)] = moved;
  }
}

qar_result facts_result(const qar_writer* writer, const file_facts& facts) {
  if (facts.kind != file_kind::regular) return QAR_ERROR_NOT_A_FILE;
  if (writer != nullptr && writer->knows_itself && same_file(facts, writer->itself)) {
    return QAR_ERROR_SELF;
  }
  return QAR_OK;
}

// What an archive written to `descriptor` must not take in.
void know_itself(qar_writer* writer) {
  writer->knows_itself = file_facts_of_descriptor(writer->descriptor, &writer->itself) &&
                         writer->itself.kind == file_kind::regular;
}

// --- Writing ---------------------------------------------------------------------------------

struct finishing {
  qar_writer* writer;
  uint32_t* by_name;  // member numbers in name order
  int32_t* offsets;   // by member number
  uint32_t* shares;   // by member number: the first member in name order of its file, or itself
  uint32_t* carrier;  // by member number: for a first, the member carrying the bytes in the
                      // part being laid out
  unsigned char* carries;  // by member number: whether its bytes are written where it lies
  uint32_t* part_ends;     // for each part, where it ends in name order
  uint32_t part_count;
  output_buffer* output;
  char* space;  // copy_buffer_size bytes
  int64_t problem_member;
  read_ahead* ahead;  // threads reading small files ahead, or null
  uint32_t ahead_next;  // in name order: where the next file read ahead is looked for
  uint32_t ahead_end;
};

bool same_member_file(const writer_member& a, const writer_member& b) {
  return a.volume == b.volume && a.file_index == b.file_index;
}

// The members in name order, and for each the first in that order of the names of its file.
bool order_and_share(finishing* job) {
  qar_writer* const writer = job->writer;
  const writer_member* const members = members_of(*writer);
  const uint32_t count = writer->count;
  for (uint32_t k = 0; k < count; ++k) job->by_name[k] = k;
  std::sort(job->by_name, job->by_name + count, [&](uint32_t a, uint32_t b) {
    return compare_names(name_of(*writer, members[a]), members[a].name_length,
                         name_of(*writer, members[b]), members[b].name_length) < 0;
  });
  // The files in order of identity, then of name.
  uint32_t* const rank = job->shares;  // each member's place in name order, for the moment
  for (uint32_t k = 0; k < count; ++k) rank[job->by_name[k]] = k;
  uint32_t* const files = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (files == nullptr) return false;
  uint32_t file_count = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (members[k].has_identity) files[file_count++] = k;
  }
  std::sort(files, files + file_count, [&](uint32_t a, uint32_t b) {
    if (members[a].volume != members[b].volume) return members[a].volume < members[b].volume;
    if (members[a].file_index != members[b].file_index) {
      return members[a].file_index < members[b].file_index;
    }
    return rank[a] < rank[b];
  });
  for (uint32_t k = 0; k < count; ++k) job->shares[k] = k;
  for (uint32_t n = 1; n < file_count; ++n) {
    if (same_member_file(members[files[n - 1]], members[files[n]])) {
      job->shares[files[n]] = job->shares[files[n - 1]];
    }
  }
  std::free(files);
  return true;
}

// Whether member k's bytes must be written in the part that ends at `part` (a number that
// changes from part to part): no member of its file carries them there yet.
bool needs_bytes(const finishing& job, uint32_t k, const uint32_t* carrier_part, uint32_t part) {
  const uint32_t first = job.shares[k];
  return first == k || carrier_part[first] != part;
}

// Cuts the name order into parts of at most `limit` bytes each (one part for one archive),
// assigns offsets, and lets the names of one file share its bytes within a part: the first in
// name order there carries them. False with problem_member set for a member that no part can
// hold, or an archive over the format's bound; false alone when no memory was left.
bool lay_out(finishing* job) {
  qar_writer* const writer = job->writer;
  const writer_member* const members = members_of(*writer);
  const uint32_t count = writer->count;
  if (!order_and_share(job)) return false;
  const int64_t limit = writer->part_size > 0 && writer->part_size < largest_offset
                            ? writer->part_size
                            : largest_offset;
  uint32_t* const carrier_part =
      static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t) + 1));
  if (carrier_part == nullptr) return false;
  std::memset(carrier_part, 0xff, size_t{count} * sizeof(uint32_t));
  // First the parts' extents, greedily in name order.
  job->part_count = 0;
  int64_t size = archive_count_size;
  uint32_t begin = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t k = job->by_name[n];
    const int64_t entry = index_entry_fixed_size + static_cast<int64_t>(members[k].name_length);
    int64_t bytes = needs_bytes(*job, k, carrier_part, job->part_count) ? members[k].size : 0;
    if (size + entry + bytes > limit && n > begin && writer->part_size > 0) {
      job->part_ends[job->part_count++] = n;
      begin = n;
      size = archive_count_size;
      bytes = members[k].size;  // nothing of its file is in the new part yet
    }
    if (size + entry + bytes > limit) {
      job->problem_member = k;
      std::free(carrier_part);
      return false;
    }
    size += entry + bytes;
    if (bytes > 0) carrier_part[job->shares[k]] = job->part_count;
  }
  job->part_ends[job->part_count++] = count;
  // Then each part's offsets: its index, then its data.
  std::memset(carrier_part, 0xff, size_t{count} * sizeof(uint32_t));
  begin = 0;
  for (uint32_t part = 0; part < job->part_count; ++part) {
    const uint32_t end = job->part_ends[part];
    int64_t reach = archive_count_size;
    for (uint32_t n = begin; n < end; ++n) {
      reach += index_entry_fixed_size + static_cast<int64_t>(members[job->by_name[n]].name_length);
    }
    for (uint32_t n = begin; n < end; ++n) {
      const uint32_t k = job->by_name[n];
      const uint32_t first = job->shares[k];
      job->carries[k] = needs_bytes(*job, k, carrier_part, part) ? 1 : 0;
      if (job->carries[k]) {
        job->offsets[k] = static_cast<int32_t>(reach);
        reach += members[k].size;
        carrier_part[first] = part;
        job->carrier[first] = k;
      } else {
        job->offsets[k] = job->offsets[job->carrier[first]];
      }
    }
    begin = end;
  }
  std::free(carrier_part);
  return true;
}

qar_result write_index(finishing* job, uint32_t begin, uint32_t end) {
  const qar_writer& writer = *job->writer;
  const writer_member* const members = members_of(writer);
  output_buffer* const output = job->output;
  if (!write_i32_field(output, static_cast<int32_t>(end - begin))) return QAR_ERROR_SYSTEM;
  for (uint32_t n = begin; n < end; ++n) {
    const uint32_t k = job->by_name[n];
    const writer_member& member = members[k];
    if (!write_i32_field(output, static_cast<int32_t>(member.name_length)) ||
        !output_put(output, name_of(writer, member), static_cast<int32_t>(member.name_length)) ||
        !write_i32_field(output, job->offsets[k]) ||
        !write_i32_field(output, static_cast<int32_t>(member.size))) {
      return QAR_ERROR_SYSTEM;
    }
  }
  return QAR_OK;
}

// Reads a small file whole into `into`: one read of one byte more than its size, which tells a
// file that grew since it was looked at.
qar_result read_small_file(int source, int64_t size, char* into) {
  const int32_t wanted = static_cast<int32_t>(size) + 1;
  int32_t got = file_read_at(source, into, wanted, 0);
  if (got >= 0 && got < size) {
    // A read may come short before the end on some file systems: the rest is asked for.
    const transfer_result more = read_fully_at(source, into + got, wanted - got, got);
    got = more.end == transfer_end::failed ? -1 : got + more.count;
  }
  return got < 0 ? QAR_ERROR_SYSTEM : got == size ? QAR_OK : QAR_ERROR_CHANGED;
}

// Reads a small file whole into the output buffer. False when it does not fit in what the
// buffer has left.
bool take_small_file(finishing* job, int source, int64_t size, qar_result* result) {
  output_buffer* const output = job->output;
  if (size + 1 > output_buffer_size - output->used) return false;
  *result = read_small_file(source, size, output->bytes + output->used);
  if (*result == QAR_OK) output->used += static_cast<int32_t>(size);
  return true;
}

// Whether the open file is the one added, of the size it had: QAR_OK, QAR_ERROR_REPLACED or
// QAR_ERROR_CHANGED.
qar_result still_the_file_added(int source, const writer_member& member) {
  file_facts facts;
  if (!file_facts_of_descriptor(source, &facts)) return QAR_ERROR_SYSTEM;
  if (facts.kind != file_kind::regular || facts.volume != member.volume ||
      facts.file_index != member.file_index) {
    return QAR_ERROR_REPLACED;
  }
  return facts.size != member.size ? QAR_ERROR_CHANGED : QAR_OK;
}

// Copies a larger file inside the kernel where it can.
qar_result copy_large_file(finishing* job, int source, const writer_member& member) {
  output_buffer* const output = job->output;
  if (!output_flush(output)) return QAR_ERROR_SYSTEM;
  const copy_result copied =
      block_copy(source, 0, output->descriptor, static_cast<int32_t>(member.size),
                 copy_space{job->space, copy_buffer_size});
  if (copied.status == copy_status::done) {
    // (The copy went around the buffer: what the file has taken counts it too.)
    output->stored += member.size;
    return QAR_OK;
  }
  if (copied.status == copy_status::short_read && copied.source_ended) return QAR_ERROR_CHANGED;
  return QAR_ERROR_SYSTEM;
}

qar_result write_member(finishing* job, const writer_member& member) {
  const qar_writer& writer = *job->writer;
  if (member.source == member_source::bytes) {
    if (member.size == 0) return QAR_OK;
    const char* bytes = writer.held.bytes + member.source_start;
    int64_t left = member.size;
    while (left > 0) {
      const int32_t piece = left < copy_buffer_size ? static_cast<int32_t>(left) : copy_buffer_size;
      if (!output_put(job->output, bytes, piece)) return QAR_ERROR_SYSTEM;
      bytes += piece;
      left -= piece;
    }
    return QAR_OK;
  }
  // A path is opened without waiting: a file replaced by a FIFO since its add fails, never
  // hangs the finish.
  const bool from_path = member.source == member_source::path;
  const char* const path = writer.paths.bytes + member.source_start;
  const int source =
      from_path ? file_open_in_directory(-1, path, path) : static_cast<int>(member.source_start);
  if (source < 0) return QAR_ERROR_SYSTEM;
  // The caller's descriptor is read whole: it may be anything by now.
  qar_result result = still_the_file_added(source, member);
  if (result == QAR_OK && (!from_path || !take_small_file(job, source, member.size, &result))) {
    result = copy_large_file(job, source, member);
  }
  if (from_path) {
    const int error = errno;
    file_close(source);
    errno = error;
  }
  return result;
}

// Small files added by path are read ahead by the threads, as write_member reads them.
bool is_read_ahead(const writer_member& member) {
  return member.source == member_source::path && member.size <= largest_read_ahead;
}

bool next_read_ahead(void* context, uint64_t* item, int64_t* size) {
  finishing* const job = static_cast<finishing*>(context);
  const writer_member* const members = members_of(*job->writer);
  while (job->ahead_next < job->ahead_end) {
    const uint32_t k = job->by_name[job->ahead_next++];
    if (job->carries[k] && is_read_ahead(members[k])) {
      *item = k;
      *size = members[k].size;
      return true;
    }
  }
  return false;
}

// On a thread of the read-ahead: only reads of the writer, which the finish no longer changes.
qar_result read_ahead_member(void* context, uint64_t item, char* into) {
  const qar_writer& writer = *static_cast<const qar_writer*>(context);
  const writer_member& member = members_of(writer)[item];
  const char* const path = writer.paths.bytes + member.source_start;
  const int source = file_open_in_directory(-1, path, path);
  if (source < 0) return QAR_ERROR_SYSTEM;
  qar_result result = still_the_file_added(source, member);
  if (result == QAR_OK) result = read_small_file(source, member.size, into);
  const int error = errno;
  file_close(source);
  errno = error;
  return result;
}

// A member read ahead, into the output.
qar_result write_read_ahead(finishing* job, const writer_member& member) {
  const char* bytes = nullptr;
  const qar_result result = read_ahead_take(job->ahead, &bytes);
  if (result != QAR_OK) return result;
  return output_put(job->output, bytes, static_cast<int32_t>(member.size)) ? QAR_OK
                                                                           : QAR_ERROR_SYSTEM;
}

// One archive, or one part: the members [begin, end) of the name order onto `descriptor`.
qar_result write_archive(finishing* job, uint32_t begin, uint32_t end, int descriptor) {
  output_buffer_start(job->output, descriptor);
  if (job->ahead != nullptr) {
    job->ahead_next = begin;
    job->ahead_end = end;
    read_ahead_begin(job->ahead, next_read_ahead, job);
  }
  qar_result result = write_index(job, begin, end);
  const writer_member* const members = members_of(*job->writer);
  for (uint32_t n = begin; result == QAR_OK && n < end; ++n) {
    const uint32_t k = job->by_name[n];
    if (!job->carries[k]) continue;
    result = job->ahead != nullptr && is_read_ahead(members[k])
                 ? write_read_ahead(job, members[k])
                 : write_member(job, members[k]);
    if (result != QAR_OK) job->problem_member = k;
  }
  if (result == QAR_OK && !output_flush(job->output)) result = QAR_ERROR_SYSTEM;
  if (job->ahead != nullptr) read_ahead_end(job->ahead);
  return result;
}

// "data.qar" and its third part: "data.part0003.qar" (".qar" taken off the target first, where it
// ends so); false where it does not fit.
bool part_path(const char* target, uint32_t part, char* made, size_t room) {
  size_t length = std::strlen(target);
  if (length >= 4 && std::strcmp(target + length - 4, ".qar") == 0) length -= 4;
  return format_split_part_name(made, room, target, length, uint64_t{part} + 1);
}

// Writes every part under a temporary name, then renames them all; a failure while writing
// removes every temporary file and leaves the parts that stood there untouched. Parts of an
// earlier, longer split that follow the last one written are removed, so that the parts found
// from the first are this archive's alone.
qar_result write_parts(finishing* job) {
  qar_writer* const writer = job->writer;
  const size_t room = std::strlen(writer->target) + 32;
  // Each part's name and its temporary's, then room for the names of stale parts.
  char* const names = static_cast<char*>(std::malloc(2 * room * job->part_count + room));
  if (names == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result = QAR_OK;
  uint32_t made = 0;
  uint32_t begin = 0;
  for (; result == QAR_OK && made < job->part_count; ++made) {
    char* const final_name = names + 2 * room * made;
    char* const temporary = final_name + room;
    if (!part_path(writer->target, made, final_name, room)) {
      errno = ENAMETOOLONG;
      result = QAR_ERROR_SYSTEM;
      break;
    }
    const int descriptor = create_temporary(final_name, temporary, room);
    if (descriptor < 0) {
      result = QAR_ERROR_SYSTEM;
      break;
    }
    result = write_archive(job, begin, job->part_ends[made], descriptor);
    if (result == QAR_OK && ready_temporary(descriptor, final_name, temporary, room) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
    if (result == QAR_OK && file_sync(descriptor) != 0) result = QAR_ERROR_SYSTEM;
    if (file_close(descriptor) != 0 && result == QAR_OK) result = QAR_ERROR_SYSTEM;
    begin = job->part_ends[made];
  }
  // Readers find a split from its first part: it goes first and comes back last, after the
  // other parts and the removal of an earlier, longer split's stale ones. A crash or a failure
  // in between leaves no first part, never one whose parts are of two splits.
  if (result == QAR_OK && made > 0 && file_remove(names) != 0 && errno != ENOENT) {
    result = QAR_ERROR_SYSTEM;
  }
  for (uint32_t part = made; part-- > 1;) {
    char* const final_name = names + 2 * room * part;
    if (result == QAR_OK && file_replace(final_name + room, final_name) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
  }
  if (result == QAR_OK) {
    char* const stale = names + 2 * room * job->part_count;
    for (uint32_t part = job->part_count; part_path(writer->target, part, stale, room); ++part) {
      if (file_remove(stale) != 0) break;
    }
  }
  if (result == QAR_OK && made > 0 && file_replace(names + room, names) != 0) {
    result = QAR_ERROR_SYSTEM;
  }
  // What was not renamed goes.
  for (uint32_t part = 0; result != QAR_OK && part < made; ++part) {
    char* const temporary = names + 2 * room * part + room;
    if (temporary[0] != '\0') file_remove(temporary);  // (gone already where it was renamed)
  }
  if (result == QAR_OK && made > 0 && directory_sync_of(writer->target) != 0) {
    result = QAR_ERROR_SYSTEM;
  }
  const int error = errno;
  std::free(names);
  errno = error;
  return result;
}

// Puts the scratch file at `descriptor` into the store at `url`: all of it, which must be the
// `written` bytes the archive's writing stored there. A file that holds other than that is never
// sent: the object would be an archive cut short (or grown) that the store's checksum approves.
qar_result put_scratch(qar_writer* writer, const char* url, int descriptor, int64_t written) {
  file_facts facts;
  if (!file_facts_of_descriptor(descriptor, &facts)) return QAR_ERROR_SYSTEM;
  if (facts.size != written) {
    std::snprintf(writer->failure, sizeof writer->failure,
                  "the archive written for %s holds %lld bytes where %lld were written: nothing "
                  "was put",
                  url, static_cast<long long>(facts.size), static_cast<long long>(written));
    return QAR_ERROR_SOURCE;
  }
  return url_put_file(url, &writer->upload_options, descriptor, facts.size, writer->failure,
                      sizeof writer->failure);
}

struct stale_parts {
  const char* stem;
  size_t stem_length;
  uint32_t part_count;
  const qar_url_options* options;
  char* failure;
  size_t failure_room;
};

qar_result delete_if_stale(void* context, const char* url, int64_t /*size*/) {
  const stale_parts* const stale = static_cast<const stale_parts*>(context);
  uint64_t number = 0;
  if (!is_split_part_of(url, stale->stem, stale->stem_length, &number) ||
      number > 0xffffffffu || number <= stale->part_count) {
    return QAR_OK;
  }
  return url_delete(url, stale->options, stale->failure, stale->failure_room);
}

// The parts put into an object store, each whole in one request as it is written. A store has
// no rename, so the split that stood there is replaced in place: its first part is deleted
// before anything else, and the new first part goes last, after the others and the deletion of
// an earlier, longer split's stale parts. A reader who starts from the first part thus never
// finds parts of two splits; a failure or a crash in between leaves no first part (the old split
// is gone then, where on disk it stays).
qar_result write_parts_to_store(finishing* job) {
  qar_writer* const writer = job->writer;
  const size_t room = std::strlen(writer->upload_url) + 32;
  char* const name = static_cast<char*>(std::malloc(room));
  if (name == nullptr) return QAR_ERROR_NO_MEMORY;
  qar_result result = part_path(writer->upload_url, 0, name, room)
                          ? url_delete(name, &writer->upload_options, writer->failure,
                                       sizeof writer->failure)
                          : QAR_ERROR_NO_MEMORY;
  int first = -1;
  int64_t first_written = 0;
  uint32_t begin = 0;
  for (uint32_t part = 0; result == QAR_OK && part < job->part_count; ++part) {
    const int descriptor = file_create_scratch();
    if (descriptor < 0) {
      result = QAR_ERROR_SYSTEM;
      break;
    }
    result = write_archive(job, begin, job->part_ends[part], descriptor);
    begin = job->part_ends[part];
    if (part == 0) {
      first = descriptor;
      first_written = job->output->stored;
      continue;
    }
    if (result == QAR_OK && !part_path(writer->upload_url, part, name, room)) {
      result = QAR_ERROR_NO_MEMORY;
    }
    if (result == QAR_OK) {
      result = put_scratch(writer, name, descriptor, job->output->stored);
    }
    file_close(descriptor);
  }
  if (result == QAR_OK && part_path(writer->upload_url, 0, name, room)) {
    // The stale parts: "STEM.part*.qar" listed, those numbered past this split's deleted.
    size_t stem_length = 0;
    is_split_first_part(name, &stem_length);
    char* const pattern = static_cast<char*>(std::malloc(stem_length + 16));
    if (pattern == nullptr) {
      result = QAR_ERROR_NO_MEMORY;
    } else {
      std::snprintf(pattern, stem_length + 16, "%.*s.part*.qar", static_cast<int>(stem_length),
                    name);
      stale_parts stale{name, stem_length, job->part_count, &writer->upload_options,
                        writer->failure, sizeof writer->failure};
      result = qar_list_url(pattern, &writer->upload_options, 0, delete_if_stale, &stale,
                            writer->failure, sizeof writer->failure);
      std::free(pattern);
    }
  }
  if (result == QAR_OK) result = put_scratch(writer, name, first, first_written);
  if (first >= 0) file_close(first);
  std::free(name);
  return result;
}

qar_result finish(qar_writer* writer, qar_writer_problem* problem) {
  const size_t count = writer->count;
  finishing job{writer,  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                0,       nullptr, nullptr, -1,      nullptr, 0,       0};
  job.by_name = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  job.offsets = static_cast<int32_t*>(std::malloc(count * sizeof(int32_t) + 1));
  job.shares = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  job.carrier = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + 1));
  job.carries = static_cast<unsigned char*>(std::malloc(count + 1));
  job.part_ends = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t) + sizeof(uint32_t)));
  job.output = static_cast<output_buffer*>(std::malloc(sizeof(output_buffer)));
  job.space = static_cast<char*>(std::malloc(copy_buffer_size));
  qar_result result = QAR_ERROR_NO_MEMORY;
  int64_t written = 0;  // by the one archive's writing
  if (job.by_name != nullptr && job.offsets != nullptr && job.shares != nullptr &&
      job.carrier != nullptr && job.carries != nullptr && job.part_ends != nullptr &&
      job.output != nullptr && job.space != nullptr) {
    if (!lay_out(&job)) {
      result = job.problem_member >= 0 ? QAR_ERROR_TOO_LARGE : QAR_ERROR_NO_MEMORY;
    } else {
      if (writer->threads > 1 && writer->paths.used > 0) {
        job.ahead = read_ahead_start(writer->threads, read_ahead_member, writer);
      }
      result = writer->part_size > 0 && writer->upload_url != nullptr ? write_parts_to_store(&job)
               : writer->part_size > 0 ? write_parts(&job)
                                       : write_archive(&job, 0, count, writer->descriptor);
      read_ahead_stop(job.ahead);
      written = job.output->stored;
    }
  }
  const int error = errno;
  std::free(job.by_name);
  std::free(job.offsets);
  std::free(job.shares);
  std::free(job.carrier);
  std::free(job.carries);
  std::free(job.part_ends);
  std::free(job.output);
  std::free(job.space);
  set_problem(problem, job.problem_member);
  if (result == QAR_OK && writer->upload_url != nullptr && writer->part_size == 0) {
    result = put_scratch(writer, writer->upload_url, writer->descriptor, written);
    return result;
  }
  if (writer->part_size > 0) {
    errno = error;
    return result;
  }
  // A path's archive takes the target's place only once it is whole on the device.
  if (result == QAR_OK && writer->target != nullptr) {
    const size_t room = std::strlen(writer->target) + 16;
    if (ready_temporary(writer->descriptor, writer->target, writer->temporary, room) != 0 ||
        file_sync(writer->descriptor) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
    const int closed = file_close(writer->descriptor);
    writer->owns_descriptor = false;
    if (result == QAR_OK && closed != 0) result = QAR_ERROR_SYSTEM;
    if (result == QAR_OK && file_replace(writer->temporary, writer->target) != 0) {
      result = QAR_ERROR_SYSTEM;
    }
    // (The rename is made durable too: a crash after the finish keeps the new archive.)
    if (result == QAR_OK && directory_sync_of(writer->target) != 0) result = QAR_ERROR_SYSTEM;
    if (result == QAR_OK) {
      std::free(writer->temporary);
      writer->temporary = nullptr;
    }
    return result;
  }
  errno = error;
  return result;
}

}  // namespace

extern "C" {

qar_result qar_writer_create_path(const char* path, qar_writer** writer) {
  if (path == nullptr || writer == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = nullptr;
  qar_writer* const made = new_writer();
  const size_t length = std::strlen(path);
  const size_t room = length + 16;
  if (made == nullptr) return QAR_ERROR_NO_MEMORY;
  made->target = static_cast<char*>(std::malloc(length + 1));
  made->temporary = static_cast<char*>(std::malloc(room));
  if (made->target == nullptr || made->temporary == nullptr) {
    release(made);
    return QAR_ERROR_NO_MEMORY;
  }
  std::memcpy(made->target, path, length + 1);
  made->descriptor = create_temporary(path, made->temporary, room);
  if (made->descriptor < 0) {
    const int error = errno;
    std::free(made->temporary);
    made->temporary = nullptr;
    release(made);
    errno = error;
    return QAR_ERROR_SYSTEM;
  }
  made->owns_descriptor = true;
  know_itself(made);
  *writer = made;
  return QAR_OK;
}

qar_result qar_writer_create_parts(const char* path, int64_t part_size, qar_writer** writer) {
  if (path == nullptr || writer == nullptr || part_size <= 0) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = new_writer();
  if (*writer == nullptr) return QAR_ERROR_NO_MEMORY;
  const size_t length = std::strlen(path);
  (*writer)->target = static_cast<char*>(std::malloc(length + 1));
  if ((*writer)->target == nullptr) {
    release(*writer);
    *writer = nullptr;
    return QAR_ERROR_NO_MEMORY;
  }
  std::memcpy((*writer)->target, path, length + 1);
  (*writer)->part_size = part_size;
  return QAR_OK;
}

qar_result qar_writer_create_url(const char* url, const qar_url_options* options,
                                 qar_writer** writer) {
  if (url == nullptr || writer == nullptr || !is_s3_url(url)) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = nullptr;
  qar_writer* const made = new_writer();
  if (made == nullptr) return QAR_ERROR_NO_MEMORY;
  const size_t length = std::strlen(url);
  made->upload_url = static_cast<char*>(std::malloc(length + 1));
  if (options != nullptr) made->upload_options = *options;
  made->upload_options.ca_file = nullptr;
  const char* const ca_file = options != nullptr ? options->ca_file : nullptr;
  char* const ca_copy =
      ca_file != nullptr ? static_cast<char*>(std::malloc(std::strlen(ca_file) + 1)) : nullptr;
  if (ca_copy != nullptr) std::memcpy(ca_copy, ca_file, std::strlen(ca_file) + 1);
  made->upload_options.ca_file = ca_copy;
  if (made->upload_url == nullptr || (ca_file != nullptr && ca_copy == nullptr)) {
    release(made);
    return QAR_ERROR_NO_MEMORY;
  }
  std::memcpy(made->upload_url, url, length + 1);
  made->descriptor = file_create_scratch();
  if (made->descriptor < 0) {
    const int error = errno;
    release(made);
    errno = error;
    return QAR_ERROR_SYSTEM;
  }
  made->owns_descriptor = true;
  *writer = made;
  return QAR_OK;
}

qar_result qar_writer_create_url_parts(const char* url, const qar_url_options* options,
                                       int64_t part_size, qar_writer** writer) {
  if (writer == nullptr || part_size <= 0) return QAR_ERROR_INVALID_ARGUMENT;
  const qar_result result = qar_writer_create_url(url, options, writer);
  if (result == QAR_OK) (*writer)->part_size = part_size;
  return result;
}

void qar_writer_failure(const qar_writer* writer, char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  std::snprintf(text, size, "%s", writer != nullptr ? writer->failure : "");
}

qar_result qar_writer_create_descriptor(int descriptor, qar_writer** writer) {
  if (writer == nullptr || descriptor < 0) return QAR_ERROR_INVALID_ARGUMENT;
  *writer = new_writer();
  if (*writer == nullptr) return QAR_ERROR_NO_MEMORY;
  (*writer)->descriptor = descriptor;
  know_itself(*writer);
  return QAR_OK;
}

qar_result qar_writer_add_path(qar_writer* writer, const void* name, size_t name_length,
                               const char* path, qar_writer_problem* problem) {
  if (path == nullptr) return QAR_ERROR_INVALID_ARGUMENT;
  file_facts facts;
  qar_result result = file_facts_of_path(path, true, &facts) ? QAR_OK : QAR_ERROR_SYSTEM;
  if (result == QAR_OK) result = facts_result(writer, facts);
  if (result != QAR_OK) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return result;
  }
  return writer_add_known_file(writer, name, name_length, path, facts.size, facts.volume,
                               facts.file_index, problem);
}

qar_result qar_writer_add_descriptor(qar_writer* writer, const void* name, size_t name_length,
                                     int descriptor, qar_writer_problem* problem) {
  file_facts facts;
  if (!file_facts_of_descriptor(descriptor, &facts)) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return QAR_ERROR_SYSTEM;
  }
  writer_member* member = nullptr;
  qar_result result = facts_result(writer, facts);
  if (result == QAR_OK)
    result = add_member(writer, name, name_length, facts.size, &member, problem);
  if (result != QAR_OK) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return result;
  }
  member->source = member_source::descriptor;
  member->source_start = static_cast<uint64_t>(descriptor);
  member->volume = facts.volume;
  member->file_index = facts.file_index;
  member->has_identity = true;
  return QAR_OK;
}

qar_result qar_writer_add_bytes(qar_writer* writer, const void* name, size_t name_length,
                                const void* bytes, size_t size, qar_writer_problem* problem) {
  if (bytes == nullptr && size > 0) return QAR_ERROR_INVALID_ARGUMENT;
  if (size > static_cast<size_t>(largest_offset)) {
    set_problem(problem, writer != nullptr ? writer->count : -1);
    return QAR_ERROR_TOO_LARGE;
  }
  writer_member* member = nullptr;
  const qar_result result =
      add_member(writer, name, name_length, static_cast<int64_t>(size), &member, problem);
  if (result != QAR_OK) return result;
  uint64_t start;
  if (!append(&writer->held, bytes, size, &start)) {
    take_back(writer, member);
    return QAR_ERROR_NO_MEMORY;
  }
  member->source_start = start;
  return QAR_OK;
}

qar_result qar_writer_set_threads(qar_writer* writer, int threads) {
  if (writer == nullptr || writer->finished || threads < 1) return QAR_ERROR_INVALID_ARGUMENT;
  writer->threads = threads;
  return QAR_OK;
}

qar_result qar_writer_finish(qar_writer* writer, qar_writer_problem* problem) {
  set_problem(problem, -1);
  if (writer == nullptr || writer->finished) return QAR_ERROR_INVALID_ARGUMENT;
  writer->finished = true;
  return finish(writer, problem);
}

qar_result qar_writer_member_name(const qar_writer* writer, int64_t member, const char** name,
                                  size_t* name_length) {
  if (writer == nullptr || name == nullptr || name_length == nullptr || member < 0 ||
      member >= writer->count) {
    return QAR_ERROR_INVALID_ARGUMENT;
  }
  const writer_member& record = members_of(*writer)[member];
  *name = name_of(*writer, record);
  *name_length = record.name_length;
  return QAR_OK;
}

void qar_writer_close(qar_writer* writer) {
  if (writer != nullptr) release(writer);
}

}  // extern "C"

qar_result writer_add_known_file(qar_writer* writer, const void* name, size_t name_length,
                                 const char* path, int64_t size, uint64_t volume,
                                 uint64_t file_index, qar_writer_problem* problem) {
  if (writer != nullptr && writer->knows_itself && writer->itself.volume == volume &&
      writer->itself.file_index == file_index) {
    set_problem(problem, writer->count);
    return QAR_ERROR_SELF;
  }
  writer_member* member = nullptr;
  const qar_result result = add_member(writer, name, name_length, size, &member, problem);
  if (result != QAR_OK) return result;
  uint64_t start;
  if (!append(&writer->paths, path, std::strlen(path) + 1, &start)) {
    take_back(writer, member);
    return QAR_ERROR_NO_MEMORY;
  }
  member->source = member_source::path;
  member->source_start = start;
  member->volume = volume;
  member->file_index = file_index;
  member->has_identity = true;
  return QAR_OK;
}
