// Moves one member's bytes from the archive into its file. Bytes of the archive that were read
// already serve every member that lies inside them, so that a small member costs one write.
#pragma once

#include <cstdint>

#include "common/block_copy.h"
#include "unpack/archive_reader.h"

// The bytes one read of member data fetches at most: a member's read also brings in the
// members after it.
constexpr int32_t member_window_size = copy_buffer_size;

// Copies `length` bytes from the archive at `offset` into `member`, and reports as block_copy
// does: whatever way the bytes come, a copy that fails reports the same status, position and
// error as block_copy reading that member alone.
copy_result copy_member_data(archive_reader* archive, int64_t offset, int member, int32_t length);

// Releases the window, if one was made.
void release_member_window(archive_reader* archive);
