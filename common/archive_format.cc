/*
 * Stores fields by shifting, so the machine's own byte order never matters: -2 becomes FE FF FF FF
 * everywhere.
 */
#include "common/archive_format.h"

void encode_i32(int32_t value, unsigned char bytes[field_size]) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int k = 0; k < field_size; ++k) bytes[k] = static_cast<unsigned char>(bits >> (8 * k));
}

bool write_i32_field(output_buffer* output, int32_t value) {
  unsigned char bytes[field_size];
  encode_i32(value, bytes);
  return output_put(output, bytes, field_size);
}
