// The members collected before the finish: names hashed as they come (a repeat refused), the
// folders their names need (a name that would be a folder and a file refused), and where each
// member's bytes are.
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
#include "lib/writer/writer_state.h"
#include "platform/files.h"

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
  std::free(writer->folder_records.bytes);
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
  *member = writer_member{name_start, 0,     size, 0, 0, static_cast<uint32_t>(name_length),
                          member_source::bytes, false, 0, 0, 0};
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

bool writer_has_member(const qar_writer& writer, const void* name, size_t name_length) {
  return writer.slot_count > 0 &&
         writer.slots[slot_for(writer, static_cast<const char*>(name), name_length)] != empty_slot;
}
