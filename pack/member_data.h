// Copies every member's bytes into the archive, in table order, after the index. Small members
// are gathered and written a buffer at a time; what a run prints and leaves on disk is exactly
// what copying them one by one gives, also when it fails part way.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/print_line.h"

#include "pack/member_table.h"

// `archive` is open for writing, positioned after the index; `path_buffer` receives member
// paths. Returns pack_ok or the exit code of the failure after printing its line on `err`.
int write_member_data(int archive, member_record* const* table, int32_t count,
                      const char* directory, char* path_buffer, run_output* run);
