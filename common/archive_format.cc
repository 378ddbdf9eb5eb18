#include "common/archive_format.h"

int32_t decode_i32(const unsigned char bytes[field_size]) {
  const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                        static_cast<uint32_t>(bytes[2]) << 16 |
                        static_cast<uint32_t>(bytes[3]) << 24;
  return static_cast<int32_t>(bits);
}

void encode_i32(int32_t value, unsigned char bytes[field_size]) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int k = 0; k < field_size; ++k) bytes[k] = static_cast<unsigned char>(bits >> (8 * k));
}

bool read_i32_field(input_buffer* input, int32_t* value) {
  unsigned char bytes[field_size];
  if (!input_take(input, bytes, field_size)) return false;
  *value = decode_i32(bytes);
  return true;
}

bool write_i32_field(output_buffer* output, int32_t value) {
  unsigned char bytes[field_size];
  encode_i32(value, bytes);
  return output_put(output, bytes, field_size);
}
