// The LZ packed stream as decoder and encoder both read it: the window, the
// alphabets of a table set, the main symbols, and the length and distance
// slots.
#pragma once

#include <cstdint>

namespace kez::lzformat {

constexpr uint32_t kWindowSize = 0x400000;

// Table set: main, distance, low-distance and repeat-length code lengths,
// stored one after another, coded with a 20-symbol length code.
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

// Distance slots from this one on code their low four bits with the low table.
constexpr int kLowDistanceSlotMin = 10;

// A normal match at this distance or more is one byte longer than coded, and
// one more at the second.
constexpr uint32_t kLongDistance = 0x2000;
constexpr uint32_t kVeryLongDistance = 0x40000;

// Length slots: base and extra bits (slots 0..7 have base = slot).
constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthExtraBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                          2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// The eight short-distance slots of symbols 263..270.
constexpr uint8_t kShortDistanceBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortDistanceExtraBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

constexpr int kDistanceSlotCount = 60;

struct DistanceSlots {
  uint32_t base[kDistanceSlotCount];
  uint8_t extraBits[kDistanceSlotCount];
};

// Entry b of the counts is the number of slots with b extra bits; each slot's
// base is the running sum of the slot sizes before it. A distance is
// base + 1 + the extra value.
constexpr DistanceSlots MakeDistanceSlots() {
  constexpr uint8_t counts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  DistanceSlots s{};
  uint32_t slot = 0, base = 0;
  for (int bits = 0; bits < 19; bits++) {
    for (int i = 0; i < counts[bits]; i++) {
      s.base[slot] = base;
      s.extraBits[slot] = static_cast<uint8_t>(bits);
      slot++;
      base += 1u << bits;
    }
  }
  return s;
}
inline constexpr DistanceSlots kDistanceSlots = MakeDistanceSlots();
static_assert(kDistanceSlots.base[4] == 4 && kDistanceSlots.base[5] == 6 && kDistanceSlots.extraBits[5] == 1);
static_assert(kDistanceSlots.base[32] == 65536 && kDistanceSlots.base[33] == 98304 &&
              kDistanceSlots.extraBits[33] == 15);
static_assert(kDistanceSlots.base[34] == 131072 && kDistanceSlots.base[36] == 262144 &&
              kDistanceSlots.extraBits[47] == 16);
static_assert(kDistanceSlots.base[47] == 983040 && kDistanceSlots.base[48] == 1048576);
static_assert(kDistanceSlots.base[59] == 3932160 && kDistanceSlots.extraBits[59] == 18);
static_assert(kDistanceSlots.base[59] + (1u << 18) == kWindowSize, "largest distance is the window");
static_assert(kDistanceSymbols == kDistanceSlotCount);

}  // namespace kez::lzformat
