// Writing extracted members into their files: one member at a time on the caller's thread, or
// many at once on worker threads that take members in batches while the caller enters folders
// and reads the archive. Either way, every failure is told in the order of the members.
#pragma once

#include <cstdint>

#include "common/member_file.h"
#include "lib/qar.h"

// How writing a member's file ended, for the caller to tell.
enum class member_stage : int8_t { written, create, write, read };
struct member_outcome {
  member_stage stage;
  int error;            // errno of the call that failed
  qar_result result;    // the archive's failure, for `read`
  bool protected_file;  // a `create` refused because a file no member is written into stands there
};

// A member to write: file `name` (`name_length` bytes, NUL-terminated) in the current folder,
// and its bytes: `bytes` (`length` of them,
// read by the caller; when that read failed, null with its `read` result and errno `read_error`),
// or, for a null `bytes` with a `read` of QAR_OK, member `index` of `archive` read piece by
// piece through `buffer` (member_piece_size bytes). The file is made even when the caller's
// read failed, as it is when the read comes after it. Bytes that do not match the checksum the
// archive records are a `read` failure (QAR_ERROR_CHECKSUM) whose file is removed; a file
// written whole takes the mode and time the archive records, as far as `mode_bits` lets.
struct member_to_write {
  const qar_archive* archive;
  uint32_t index;
  const char* name;
  int32_t name_length;
  const char* bytes;
  int64_t length;
  qar_result read;
  int read_error;
  // The mode bits the archive's record may give the file (0: neither mode nor time restored).
  uint32_t mode_bits;
};

member_outcome write_member_file(const member_file_rules& rules, const member_to_write& member,
                                 char* buffer);

// Worker threads writing members. Members are added in order; a failure is handed to
// `report` (on the caller's thread, inside the calls below) in that order.
using member_report = void (*)(void* context, const qar_archive* archive, uint32_t index,
                               const member_outcome& outcome);
struct member_writers;

// Null when no thread or memory was had: the caller writes the members itself.
member_writers* member_writers_start(int threads, const member_file_rules* rules,
                                     member_report report, void* context);

// The buffer (member_piece_size bytes) the caller reads the archive's next bytes into, for the
// members it adds next to point into. The previous one stays with the members that point into
// it until they are written.
char* member_writers_new_window(member_writers* writers);

// Adds a member (its name and bytes stay where they are until it is written: the archive's
// index, the window). A member read by the thread (`bytes` null, `read` QAR_OK) is handed over
// at once with those before it, so that large members are written side by side.
void member_writers_add(member_writers* writers, const member_to_write& member);

// Waits until every member added is written and its failure reported. The threads create
// files in the current folder: the caller settles before it changes the current folder or makes
// a folder in it (a member's file of that name comes first), and before it prints a line of its
// own.
void member_writers_settle(member_writers* writers);

// Settles, ends the threads and releases everything. Null is accepted.
void member_writers_stop(member_writers* writers);
