// Moves a member's bytes from one open file to another through one fixed buffer, so that no
// member is ever held in memory whole.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/print_line.h"

// Failures are reported by 4096-byte block: a failure names the block that holds the first
// byte that could not be read or written, counted from the member's start.
constexpr int32_t copy_block_size = 4096;

// The one home of that rule: where a transfer of a member that stopped after `moved` bytes
// reports its failure. Every copy and gathered write of member bytes asks it.
inline int32_t failure_position(int32_t moved) { return moved - moved % copy_block_size; }

// The buffer each read and write moves at most; a whole number of blocks. Large enough that
// the calls cost little beside the copying itself (measured: a 1 MiB loop runs within a few
// percent of an in-kernel copy, a 4096-byte one several times slower).
constexpr int32_t copy_buffer_size = 256 * copy_block_size;

// A member of at least this size is first copied inside the kernel where the platform can,
// which saves copying every byte into the buffer and out again; a smaller one takes one read
// and one write, as cheap as that copy's one call.
constexpr int32_t in_kernel_copy_threshold = copy_buffer_size;

enum class copy_status { done, short_read, short_write };

struct copy_result {
  copy_status status;
  // Bytes of this member before the failing block: all of them are in the destination.
  int32_t position;
  // For a short read: true when the source simply ended, false when a read failed.
  bool source_ended;
};

// Reads the member from the source's current position on.
constexpr int64_t read_on = -1;

// The buffer a copy moves its bytes through, owned by the caller (a run, an open archive): a
// whole number of blocks, copy_buffer_size for full speed.
struct copy_space {
  char* bytes;
  int32_t size;
};

// Copies `length` bytes from the source through `space`, starting at `source_offset` without moving the
// source's own position, or (with read_on) from its current position. A length of 0 or less
// copies nothing. Partial reads and writes go on with the rest; the copy stops at the end of
// the source, at a read or write that fails, or at a write that stores nothing. After a short
// read the destination holds exactly the whole blocks before the failing one; after a short
// write it holds every byte that the writes stored. errno stays as the failing call left it.
copy_result block_copy(int source, int64_t source_offset, int destination, int32_t length,
                       copy_space space);

// Prints the one line that reports a copy that did not finish; `file_name` is the name the
// caller's messages use for the member.
void report_copy_failure(run_output* run, const copy_result& result, const char* file_name);
