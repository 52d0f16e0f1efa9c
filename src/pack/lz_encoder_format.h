// The LZ packed stream as the encoder needs it beyond the shared constants
// (format/lz_format.h): the mapping from values to slots.
#pragma once

#include <cstdint>

#include "format/lz_format.h"

namespace kez::lzformat {

// Slot of a length value (0..255: the length minus its minimum).
inline int LengthSlot(uint32_t value) {
  if (value < 8) return static_cast<int>(value);
  int top = 31 - __builtin_clz(value);  // 3..7
  return 4 * top - 4 + static_cast<int>((value >> (top - 2)) & 3);
}

// Slot of a distance value (distance - 1, 0..4194303).
inline int DistanceSlot(uint32_t value) {
  if (value < 4) return static_cast<int>(value);
  if (value < 131072) {
    int top = 31 - __builtin_clz(value);
    return 2 * top + static_cast<int>((value >> (top - 1)) & 1);
  }
  if (value < 1048576) return 32 + static_cast<int>(value >> 16);
  return 44 + static_cast<int>(value >> 18);
}

// A normal match needs more length as its distance grows.
inline uint32_t LengthBonus(uint32_t distance) {
  return (distance >= kLongDistance ? 1u : 0u) + (distance >= kVeryLongDistance ? 1u : 0u);
}
inline uint32_t MinMatchLength(uint32_t distance) { return 3 + LengthBonus(distance); }

// Short-match slot of a distance 1..256.
inline int ShortSlot(uint32_t distance) {
  uint32_t v = distance - 1;
  if (v < 8) return static_cast<int>(v >> 2);
  int top = 31 - __builtin_clz(v);  // 3..7
  return top < 7 ? top - 1 : 6 + static_cast<int>((v - 128) >> 6);
}

}  // namespace kez::lzformat
