// Constants of the LZ packed stream as the encoder needs them: alphabets,
// length and distance slots, and the mapping from values to slots.
#pragma once

#include <cstdint>

#include "format/lz_format.h"

namespace kez::lzformat {

// Table set: main, distance, low-distance and repeat-length code lengths,
// stored one after another.
constexpr int kMainSymbols = 299;
constexpr int kDistanceSymbols = 60;
constexpr int kLowSymbols = 17;
constexpr int kRepLengthSymbols = 28;
constexpr int kLengthCodeSymbols = 20;
constexpr int kTableLengths = kMainSymbols + kDistanceSymbols + kLowSymbols + kRepLengthSymbols;
static_assert(kTableLengths == 404);
constexpr int kMainOffset = 0;
constexpr int kDistanceOffset = kMainSymbols;
constexpr int kLowOffset = kDistanceOffset + kDistanceSymbols;
constexpr int kRepLengthOffset = kLowOffset + kLowSymbols;

// Main symbols.
constexpr int kEndOfBlock = 256;
constexpr int kFilterRecord = 257;
constexpr int kRepeatLast = 258;
constexpr int kRepeatFirst = 259;  // 259..262: distance history entries 0..3
constexpr int kShortFirst = 263;   // 263..270: length 2, short distance slots
constexpr int kMatchFirst = 271;   // 271..298: length slots 0..27

// Low-distance symbol that repeats the previous low value for 16 matches.
constexpr int kLowRepeat = 16;
constexpr int kLowRepeatCount = 15;  // further matches after the one that codes it

// Distance slots above this one code their low four bits with the low table.
constexpr int kLowDistanceSlotMin = 10;

// Length and distance slots: unpack/lz_slots.h (shared with the decoder).
static_assert(kDistanceSymbols == kDistanceSlotCount);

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
  return (distance >= 8192 ? 1u : 0u) + (distance >= 262144 ? 1u : 0u);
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
