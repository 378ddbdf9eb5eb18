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
// Eight bytes an instruction (measured here: 8.7 GB/s, against 2.0 GB/s by tables).
__attribute__((target("sse4.2"))) uint32_t by_instruction(uint32_t crc, const unsigned char* at,
                                                         size_t size) {
  uint64_t c = crc;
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
