// CRC-32 (reflected, polynomial 0xEDB88320) and the 16-bit header check.
// UpdateCrc applies no initial value and no final complement: a full CRC-32
// starts from 0xFFFFFFFF and complements the result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

// The standard 256-entry table.
const uint32_t* CrcTable();

uint32_t UpdateCrc(uint32_t value, const void* data, size_t length);

// Full CRC-32 of a byte string.
inline uint32_t Crc32(const void* data, size_t length) {
  return ~UpdateCrc(0xFFFFFFFFu, data, length);
}

// Check value of a block header: the low 16 bits of the CRC-32 of the header
// bytes after its own 2-byte check field. `header` points at the whole header
// (check field included) of `size` bytes; fewer than 3 bytes give 0.
uint16_t HeaderCheck(const uint8_t* header, size_t size);

// Which implementation UpdateCrc uses ("pclmul", "slice8"); for benchmarks.
const char* CrcImplementationName();

}  // namespace kez
