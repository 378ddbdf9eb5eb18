// The order of member names: bytes compared as unsigned values, a prefix first (the order of
// strcmp for names without NUL). The packer sorts its members by it, and an open archive checks
// and searches its index by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t big_end_u32(const char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  return value;
}

// The first `size` (1 to 7) bytes as a number that orders as the bytes do, among numbers made
// from the same size. From four bytes on, the first four and the last four (overlapping): where
// the first four agree, the first differing byte lies among the last four, after bytes that
// agree. Under four, bytes 0, size / 2 and size - 1, which are all of them.
inline uint64_t tail_key(const char* bytes, size_t size) {
  if (size >= 4) {
    return uint64_t{big_end_u32(bytes)} << 32 | big_end_u32(bytes + size - 4);
  }
  const unsigned char* const b = reinterpret_cast<const unsigned char*>(bytes);
  return uint64_t{b[0]} << 16 | uint64_t{b[size / 2]} << 8 | b[size - 1];
}

// Negative, zero or positive as the name `a` sorts before, with or after `b`: bytes compared as
// unsigned values, a prefix first. Inline and eight bytes a step: opening checks the order of
// every neighbouring pair, and names in one archive tend to share long prefixes.
inline int compare_names(const char* a, size_t a_length, const char* b, size_t b_length) {
  const size_t shorter = a_length < b_length ? a_length : b_length;
  size_t at = 0;
  for (; at + 8 <= shorter; at += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) {
      // The first differing byte decides: as the highest byte of the values, it decides their
      // order too.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
#endif
      return x < y ? -1 : 1;
    }
  }
  // The last bytes, fewer than eight, as one number each, compared once: a loop that left at
  // the first differing byte would leave at a different byte from name to name, which the
  // processor cannot foresee.
  const size_t rest = shorter - at;
  if (rest > 0) {
    const uint64_t x = tail_key(a + at, rest);
    const uint64_t y = tail_key(b + at, rest);
    if (x != y) return x < y ? -1 : 1;
  }
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}
