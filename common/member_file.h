// Opens the file a member is extracted into. Whatever stands at the member's path is replaced,
// never written through and never waited on.
#pragma once

#include <cstdio>

#include "common/print_line.h"
#include "platform/files.h"

// Called between the look at what stands at a member's path and the open of it: a seam through
// which tests change the path at exactly that moment. Null in the programs.
using after_look_hook = void (*)(void* context, const char* path);

// What an extraction must never write a member into: the archive being read, and the regular
// files that the program's own lines go to.
struct member_file_rules {
  file_facts protected_files[3];
  int protected_count;
  // More files never to write into, owned by the caller (the other archives of a set read as
  // one); none unless set after member_file_rules_start.
  const file_facts* more_protected;
  int more_protected_count;
  after_look_hook after_look;
  void* after_look_context;
};

// Takes the archive (its facts, when known) and the files behind the two streams.
void member_file_rules_start(member_file_rules* rules, const file_facts* archive, FILE* out,
                             FILE* err);

// The descriptor of a file that holds nothing yet, or -1 with errno set:
// - ENAMETOOLONG for a name too long to be held;
// - EINVAL for a name holding a NUL, an unsafe name, or one that is another name of a
//   protected file;
// - ELOOP for a symbolic link, EISDIR for a directory, ENXIO for a FIFO, socket or device;
// - the error of the call that failed otherwise.
// The path is created new where nothing stands. A regular file with other names is unlinked
// first, so those names keep their bytes; a regular file with no other name is rewritten in
// place, once the open descriptor is seen to be that file.
int open_member_file(const member_file_rules& rules, const name_view& name);

// Whether what stands at `path` is a file no member is written into: the reason behind an
// EINVAL from open_member_file, when it is not the name.
bool is_protected_member_path(const member_file_rules& rules, const char* path);
