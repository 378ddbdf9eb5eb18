// The qar archive's fields: a member count, then per member an index entry of name length,
// name bytes, offset and length, then the members' data. Every number is a signed 32-bit
// integer stored least significant byte first.
//
// The field operations work on the buffers of common/buffered_io.h; a failure leaves errno as
// the failing call set it, and the caller prints the message.
#pragma once

#include <cstdint>

#include "common/buffered_io.h"

// Size of a 32-bit field, and of the count field, where the index begins.
constexpr int32_t field_size = 4;
constexpr int32_t archive_count_size = field_size;
// Bytes of an index entry besides its name: name length, offset and length.
constexpr int32_t index_entry_fixed_size = 3 * field_size;

inline int32_t decode_i32(const unsigned char bytes[field_size]) {
  const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                        static_cast<uint32_t>(bytes[2]) << 16 |
                        static_cast<uint32_t>(bytes[3]) << 24;
  return static_cast<int32_t>(bits);
}

void encode_i32(int32_t value, unsigned char bytes[field_size]);

// Inline with input_take: a listing reads three fields per entry.
inline bool read_i32_field(input_buffer* input, int32_t* value) {
  unsigned char bytes[field_size];
  if (!input_take(input, bytes, field_size)) return false;
  *value = decode_i32(bytes);
  return true;
}
bool write_i32_field(output_buffer* output, int32_t value);
