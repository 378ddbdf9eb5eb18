/*
 * Computes the MD5 digest of the first `size` bytes of a file and writes it as base64 text. The
 * file is read by position in pieces of up to `room` bytes, and each full 64-byte block is folded
 * into a running four-word state. Bytes short of a block are carried in a small tail between
 * reads, so the sizes the reads return don't affect the digest. After the last read the tail is
 * padded and folded in, and the state's bytes are encoded.
 */
#include "lib/remote/content_md5.h"

#include <cstring>

#include "platform/files.h"

namespace {

// MD5 as RFC 1321 gives it: 64-byte blocks, four rounds of sixteen steps.
struct md5_state {
  uint32_t a, b, c, d;
};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four shifts a round, repeated every four steps: step 17 is in round 1 and takes shifts[1 * 4 +
// 1], which is 9.
constexpr int shifts[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// `n` must be 1 to 31, since a shift by 32 is undefined; the table's shifts run from 4 to 23.
uint32_t rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_block(md5_state* s, const unsigned char* block) {
  uint32_t m[16];
  for (int k = 0; k < 16; ++k) {
    // Words are put together low byte first, whatever the host's byte order; the casts keep a high
    // byte shifted by 24 out of the sign bit.
    m[k] = static_cast<uint32_t>(block[4 * k]) | static_cast<uint32_t>(block[4 * k + 1]) << 8 |
           static_cast<uint32_t>(block[4 * k + 2]) << 16 | static_cast<uint32_t>(block[4 * k + 3]) << 24;
  }
  uint32_t a = s->a, b = s->b, c = s->c, d = s->d;
  for (int k = 0; k < 64; ++k) {
    const int round = k / 16;
    uint32_t f;
    int g;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = k;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      g = (5 * k + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * k + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * k) % 16;
    }
    // The old `d` is kept for `a`, which the sum for the new `b` still needs.
    const uint32_t moved = d;
    d = c;
    c = b;
    b = b + rotate(a + f + sines[k] + m[g], shifts[round * 4 + k % 4]);
    a = moved;
  }
  s->a += a;
  s->b += b;
  s->c += c;
  s->d += d;
}

// `text` needs four characters for every three bytes begun, and a NUL: 16 bytes make 24 + 1, the
// last byte giving two digits and "==".
void base64(const unsigned char* bytes, int length, char* text) {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int at = 0;
  for (int k = 0; k < length; k += 3) {
    const uint32_t group = static_cast<uint32_t>(bytes[k]) << 16 |
                           (k + 1 < length ? static_cast<uint32_t>(bytes[k + 1]) << 8 : 0) |
                           (k + 2 < length ? bytes[k + 2] : 0);
    text[at++] = digits[group >> 18 & 63];
    text[at++] = digits[group >> 12 & 63];
    text[at++] = k + 1 < length ? digits[group >> 6 & 63] : '=';
    text[at++] = k + 2 < length ? digits[group & 63] : '=';
  }
  text[at] = '\0';
}

}  // namespace

bool content_md5(int descriptor, int64_t size, char* buffer, int32_t room, char value[25]) {
  md5_state s{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char tail[128];
  size_t tail_length = 0;
  for (int64_t position = 0; position < size;) {
    const int32_t wanted = size - position < room ? static_cast<int32_t>(size - position) : room;
    const int32_t got = file_read_at(descriptor, buffer, wanted, position);
    // Zero bytes before `size` is reached means the file ended early, which fails too.
    if (got <= 0) return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer);
    size_t left = static_cast<size_t>(got);
    // Whole blocks straight from the buffer; what is left of a block waits for the next read.
    if (tail_length > 0) {
      const size_t taken = left < 64 - tail_length ? left : 64 - tail_length;
      std::memcpy(tail + tail_length, bytes, taken);
      tail_length += taken;
      bytes += taken;
      left -= taken;
      if (tail_length == 64) {
        md5_block(&s, tail);
        tail_length = 0;
      }
    }
    for (; left >= 64; bytes += 64, left -= 64) md5_block(&s, bytes);
    // Either the tail is empty here or `left` is 0, so at most 63 bytes are ever carried.
    std::memcpy(tail + tail_length, bytes, left);
    tail_length += left;
    position += got;
  }
  // The padding: a 1 bit, zeros, and the length in bits, to a whole block.
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  tail[tail_length++] = 0x80;
  // The length takes the last 8 bytes: 55 bytes carried and the 0x80 make 56 and fit one block, 56
  // carried need a second.
  const size_t end = tail_length <= 56 ? 64 : 128;
  std::memset(tail + tail_length, 0, end - 8 - tail_length);
  for (int k = 0; k < 8; ++k) tail[end - 8 + k] = static_cast<unsigned char>(bits >> (8 * k));
  md5_block(&s, tail);
  if (end == 128) md5_block(&s, tail + 64);
  unsigned char digest[16];
  const uint32_t words[4] = {s.a, s.b, s.c, s.d};
  for (int k = 0; k < 16; ++k) digest[k] = static_cast<unsigned char>(words[k / 4] >> (8 * (k % 4)));
  base64(digest, 16, value);
  return true;
}
