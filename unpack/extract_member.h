// Writes one member into a file of its name in the current directory. The member's data is read
// at its offset; the archive's position in the index does not move.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/print_line.h"
#include "unpack/archive_reader.h"

// Returns unpack_ok, or the exit code of the step that failed after printing its line on `err`.
int extract_member(archive_reader* archive, int32_t entry, const name_view& name, int32_t offset,
                   int32_t length, run_output* run);
