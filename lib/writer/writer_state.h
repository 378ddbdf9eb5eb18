// The writer's insides, shared by the files of this folder and the library's writer calls: the
// members collected, and the finish's plan. Not part of the library's face.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffered_io.h"
#include "lib/qar.h"
#include "lib/read_ahead.h"
#include "platform/files.h"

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
  // What the trailer records of it: the file's permission bits and time, or mode 0 for bytes
  // from memory (nothing recorded).
  uint32_t mode;
  int64_t modified_seconds;
  uint32_t modified_nanoseconds;
};

// A block that grows by doubling.
struct growing {
  char* bytes = nullptr;
  size_t used = 0;
  size_t room = 0;
};

struct folder_slot {
  uint32_t member;
  uint32_t length;
};

constexpr int64_t largest_offset = INT32_MAX;
constexpr uint32_t empty_slot = UINT32_MAX;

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
  // Whether each archive (each part) ends with a trailer; the folders it records, as the
  // trailer's records, one after another.
  bool trailer;
  growing folder_records;
  uint32_t folder_record_count;
};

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
  // With a trailer: by member number, the CRC-32C of a file's bytes (at the first member of its
  // file); the folders' records in name order (where each starts among the writer's); and the
  // CRC-32C of the index and of the trailer being written.
  uint32_t* file_crcs;
  uint64_t* folders_by_name;
  uint32_t index_crc;
  uint32_t trailer_crc;
  // With a trailer: a thread that takes a large file's CRC-32C from its own reads while the
  // kernel copies the file (null: the copy goes through the process, the CRC taken on the
  // way), and the buffer (copy_buffer_size) it reads through.
  struct work_pool* crc_pool;
  char* crc_space;
};

// The members collected (member_table.cc).
bool make_room(growing* block, size_t more);
bool append(growing* block, const void* bytes, size_t size, uint64_t* start);
writer_member* members_of(const qar_writer& writer);
const char* name_of(const qar_writer& writer, const writer_member& member);
void set_problem(qar_writer_problem* problem, int64_t member);
void release(qar_writer* writer);
qar_writer* new_writer();
// Checks the name and takes its place; QAR_OK with the new member's record to fill.
qar_result add_member(qar_writer* writer, const void* name, size_t name_length, int64_t size,
                      writer_member** added, qar_writer_problem* problem);
// Whether a member of that name was added.
bool writer_has_member(const qar_writer& writer, const void* name, size_t name_length);
// A failed add leaves no trace of its member.
void take_back(qar_writer* writer, writer_member* member);
qar_result facts_result(const qar_writer* writer, const file_facts& facts);
// What an archive written to `descriptor` must not take in.
void know_itself(qar_writer* writer);

// Files written before they take a target's place (temporary_files.cc).
int create_temporary(const char* beside, char* made, size_t room);
int ready_temporary(int descriptor, const char* beside, char* made, size_t room);

// The finish's plan and its writing (archive_layout.cc).
bool lay_out(finishing* job);
qar_result read_ahead_member(void* context, uint64_t item, char* into);
qar_result write_archive(finishing* job, uint32_t begin, uint32_t end, int descriptor);

// The CRC-32C of whole files on a thread of their own (archive_layout.cc).
void start_crc_thread(finishing* job);
void stop_crc_thread(finishing* job);

// The trailer (trailer_writing.cc): the folders in name order, and one archive's trailer.
bool order_folders(finishing* job);
// Folder f's record's size (f in name order), and whether it goes with member n of the name
// order (its name does not sort after the member's).
size_t folder_bytes_at(const finishing& job, uint32_t f);
bool folder_goes_before(const finishing& job, uint32_t f, uint32_t n);
qar_result write_trailer(finishing* job, uint32_t begin, uint32_t end, bool first_part,
                         bool last_part);

// Parts (split_parts.cc): a part's path, and every part written.
bool part_path(const char* target, uint32_t part, char* made, size_t room);
qar_result write_parts(finishing* job);

// Into an object store (store_upload.cc).
qar_result put_scratch(qar_writer* writer, const char* url, int descriptor, int64_t written);
qar_result write_parts_to_store(finishing* job);
