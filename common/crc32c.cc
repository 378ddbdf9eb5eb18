#include "common/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <nmmintrin.h>
#define QAR_CRC32C_INSTRUCTION 1
#endif

namespace {

constexpr uint32_t reflected_polynomial = 0x82F63B78u;

// Eight tables of 256 entries, made by the compiler: table k gives the checksum of a byte
// followed by k zero bytes, so that eight bytes are taken at once.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
  crc_tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (reflected_polynomial & (0u - (crc & 1u)));
    tables[0][byte] = crc;
  }
  for (uint32_t byte = 0; byte < 256; ++byte) {
    for (size_t k = 1; k < 8; ++k) {
      const uint32_t before = tables[k - 1][byte];
      tables[k][byte] = (before >> 8) ^ tables[0][before & 0xffu];
    }
  }
  return tables;
}

constexpr crc_tables tables = make_tables();

uint32_t by_tables(uint32_t crc, const unsigned char* at, size_t size) {
  while (size >= 8) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, at, 4);
    std::memcpy(&high, at + 4, 4);
    low ^= crc;  // (little-endian: the machines this is built for)
    crc = tables[7][low & 0xffu] ^ tables[6][(low >> 8) & 0xffu] ^ tables[5][(low >> 16) & 0xffu] ^
          tables[4][low >> 24] ^ tables[3][high & 0xffu] ^ tables[2][(high >> 8) & 0xffu] ^
          tables[1][(high >> 16) & 0xffu] ^ tables[0][high >> 24];
    at += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ tables[0][(crc ^ *at++) & 0xffu];
  return crc;
}

#ifdef QAR_CRC32C_INSTRUCTION
// The instruction takes three cycles to give its result and can start one a cycle: three
// stretches of a block are taken side by side, each from its own state, and joined after. The
// register is linear in its state and its bytes, so a stretch B after state s gives
// zeros(s, |B|) ^ crc(0, B), where zeros(s, n) is s followed by n zero bytes: a sum of four
// table look-ups, one a byte of s, for a fixed n.
constexpr size_t stretch = 512;

using shift_tables = std::array<std::array<uint32_t, 256>, 4>;

// zeros(., n) as a 32 x 32 matrix over GF(2): column i is zeros(1 << i, n).
using shift_matrix = std::array<uint32_t, 32>;

constexpr uint32_t apply(const shift_matrix& m, uint32_t crc) {
  uint32_t out = 0;
  for (int bit = 0; bit < 32; ++bit) {
    if ((crc >> bit) & 1u) out ^= m[bit];
  }
  return out;
}

// zeros(., n) for n a power of two, by squaring zeros(., 1).
constexpr shift_matrix zeros_matrix(size_t zero_bytes) {
  shift_matrix m{};
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t crc = 1u << bit;
    m[bit] = (crc >> 8) ^ tables[0][crc & 0xffu];
  }
  for (size_t n = 1; n < zero_bytes; n *= 2) {
    shift_matrix squared{};
    for (int bit = 0; bit < 32; ++bit) squared[bit] = apply(m, m[bit]);
    m = squared;
  }
  return m;
}

constexpr shift_tables make_shift(size_t zero_bytes) {
  const shift_matrix m = zeros_matrix(zero_bytes);
  shift_tables shift{};
  for (size_t part = 0; part < 4; ++part) {
    for (uint32_t byte = 0; byte < 256; ++byte) shift[part][byte] = apply(m, byte << (8 * part));
  }
  return shift;
}

constexpr shift_tables after_one = make_shift(stretch);
constexpr shift_tables after_two = make_shift(2 * stretch);

uint32_t shifted(const shift_tables& shift, uint32_t crc) {
  return shift[0][crc & 0xffu] ^ shift[1][(crc >> 8) & 0xffu] ^ shift[2][(crc >> 16) & 0xffu] ^
         shift[3][crc >> 24];
}

// (Measured here on 256 MiB, with the suite running beside: 7.1 GB/s three stretches side by
// side, 5.6 GB/s one at a time, 2.0 GB/s by tables.)
__attribute__((target("sse4.2"))) uint32_t by_instruction(uint32_t crc, const unsigned char* at,
                                                         size_t size) {
  uint64_t c = crc;
  while (size >= 3 * stretch) {
    uint64_t first = c;
    uint64_t second = 0;
    uint64_t third = 0;
    for (size_t k = 0; k < stretch; k += 8) {
      uint64_t a;
      uint64_t b;
      uint64_t d;
      std::memcpy(&a, at + k, 8);
      std::memcpy(&b, at + stretch + k, 8);
      std::memcpy(&d, at + 2 * stretch + k, 8);
      first = _mm_crc32_u64(first, a);
      second = _mm_crc32_u64(second, b);
      third = _mm_crc32_u64(third, d);
    }
    c = shifted(after_two, static_cast<uint32_t>(first)) ^
        shifted(after_one, static_cast<uint32_t>(second)) ^ static_cast<uint32_t>(third);
    at += 3 * stretch;
    size -= 3 * stretch;
  }
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    c = _mm_crc32_u64(c, word);
    at += 8;
    size -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (size-- > 0) c32 = _mm_crc32_u8(c32, *at++);
  return c32;
}
#endif

}  // namespace

uint32_t crc32c_extend_by_tables(uint32_t crc, const void* bytes, size_t size) {
  return ~by_tables(~crc, static_cast<const unsigned char*>(bytes), size);
}

uint32_t crc32c_extend(uint32_t crc, const void* bytes, size_t size) {
#ifdef QAR_CRC32C_INSTRUCTION
  if (__builtin_cpu_supports("sse4.2")) {
    return ~by_instruction(~crc, static_cast<const unsigned char*>(bytes), size);
  }
#endif
  return crc32c_extend_by_tables(crc, bytes, size);
}
