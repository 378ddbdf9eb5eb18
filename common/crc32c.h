// CRC-32C (Castagnoli), the checksum object stores keep for their objects: with the processor's
// crc32 instruction where it has one, by tables otherwise; both give the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of `size` bytes following on from `crc`, the checksum of the bytes before them
// (0 for none): crc32c_extend(crc32c_extend(0, a), b) is the checksum of a then b.
uint32_t crc32c_extend(uint32_t crc, const void* bytes, size_t size);

// The same by tables alone, whatever the processor: what the tests compare the fast way with.
uint32_t crc32c_extend_by_tables(uint32_t crc, const void* bytes, size_t size);
