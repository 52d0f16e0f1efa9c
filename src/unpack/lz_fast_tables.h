// Quick tables of the LZ decoder's fast loop. They are built from the
// canonical tables (huffman.h) after every table read and give, for the next
// few bits of the stream, not only the symbol and its code length but what
// the symbol means: a literal byte, a match length with the count of its
// extra bits, a short match's distance base, a distance base with the extra
// bits that follow its code. The fast loop then consumes a code and the extra
// bits after it with one shift and takes the extra value out of the bits it
// had before the shift.
//
// Codes longer than the quick bits have the entry 0; the loop then falls back
// to the canonical search of the table itself. Both give the same symbol for
// every bit pattern, whatever the code lengths were (tested for every peek).
#pragma once

#include <cstdint>

#include "format/lz_format.h"
#include "unpack/huffman.h"

namespace kez {

// Main symbols: kMainQuickBits bits per lookup.
//   bits 0..5    bits the entry consumes: the code, plus the extra bits of a
//                match length (271..298) or of a short distance (263..270);
//                at most 20, so bit 5 is clear and the low six bits are the
//                count of a 64-bit shift as the processor takes it
//   bit  6       literal: bits 16..23 are the byte
//   bit  7       match with a length slot: bits 16..31 are the length base + 3
//   bit  8       short match (length 2): bits 16..31 are the distance base + 1
//   bits 12..15  extra bits after the code (match and short entries)
//   bits 16..31  value (see above); other symbols (256..262) have the symbol
//                here and none of the bits 6..8
// 0: a code longer than kMainQuickBits.
constexpr uint32_t kMainQuickBits = 11;
constexpr uint32_t kFastLiteral = 0x40;
constexpr uint32_t kFastMatch = 0x80;
constexpr uint32_t kFastShort = 0x100;
// The bits an entry consumes (every kind of entry).
constexpr uint32_t kFastConsumed = 63;

// Distance slots: kDistanceQuickBits bits per lookup.
//   bits 0..5    bits the entry consumes: the code and the extra bits read
//                here (all of them for slots below 10, the high ones above);
//                at most 29, so bit 5 is clear as in the main entries
//   bits 6..9    count of those extra bits
//   bits 10..31  distance base + 1
// Slots from 10 on (the entries from kFastLowFollowsFrom up) take their low
// four bits from the low-distance table; their extra value then stands four
// bits higher.
// 0: a code longer than kDistanceQuickBits.
constexpr uint32_t kDistanceQuickBits = 10;
constexpr uint32_t kFastLowFollowsFrom =
    (lzformat::kDistanceSlots.base[lzformat::kLowDistanceSlotMin] + 1) << 10;

// Low distance symbols (0..15, 16 the repeat): kLowQuickBits bits per lookup.
//   bits 0..5    code length (bit 5 clear)
//   bits 8..15   symbol
// 0: a code longer than kLowQuickBits.
constexpr uint32_t kLowQuickBits = 10;

// Repeat lengths (symbols 259..262): kRepeatQuickBits bits per lookup, laid
// out like the main table's match entries without the flags (value: length
// base + 2).
constexpr uint32_t kRepeatQuickBits = 10;

struct LzFastTables {
  uint32_t Main[1u << kMainQuickBits];
  uint32_t Distance[1u << kDistanceQuickBits];
  uint32_t Repeat[1u << kRepeatQuickBits];
  uint16_t Low[1u << kLowQuickBits];
};

// The entries of symbols, for a code of `len` bits.
inline uint32_t MainFastEntry(uint32_t symbol, uint32_t len) {
  using namespace lzformat;
  if (symbol < 256) return kFastLiteral | len | symbol << 16;
  if (symbol >= uint32_t(kMatchFirst)) {
    uint32_t slot = symbol - kMatchFirst;
    uint32_t extra = kLengthExtraBits[slot];
    return kFastMatch | (len + extra) | extra << 12 | (kLengthBase[slot] + 3u) << 16;
  }
  if (symbol >= uint32_t(kShortFirst)) {
    uint32_t k = symbol - kShortFirst;
    uint32_t extra = kShortDistanceExtraBits[k];
    return kFastShort | (len + extra) | extra << 12 | (kShortDistanceBase[k] + 1u) << 16;
  }
  return len | symbol << 16;
}

inline uint32_t DistanceFastEntry(uint32_t slot, uint32_t len) {
  using namespace lzformat;
  uint32_t extra = kDistanceSlots.extraBits[slot];
  if (slot >= uint32_t(kLowDistanceSlotMin)) extra -= 4;  // the low four bits come from their own table
  return (len + extra) | extra << 6 | (kDistanceSlots.base[slot] + 1) << 10;
}

inline uint32_t LowFastEntry(uint32_t symbol, uint32_t len) { return len | symbol << 8; }

inline uint32_t RepeatFastEntry(uint32_t slot, uint32_t len) {
  using namespace lzformat;
  uint32_t extra = kLengthExtraBits[slot];
  return (len + extra) | extra << 12 | (kLengthBase[slot] + 2u) << 16;
}

// The entry of a code longer than the quick bits, from the canonical search
// on the 16 bits at the read position.
template <typename Entry>
inline uint32_t LongCodeEntry(const HuffmanTable& table, uint32_t peek16, Entry entry) {
  uint32_t len;
  uint32_t symbol = DecodeLongCode(table, peek16, &len);
  return entry(symbol, len);
}

// From the canonical tables of the current block. Zeroed canonical tables
// (every code 15 bits long) give all-zero quick tables.
void BuildLzFastTables(const HuffmanTable& main, const HuffmanTable& distance,
                       const HuffmanTable& low, const HuffmanTable& repeat, LzFastTables& fast);

// The extra value of an entry: the `count` bits after the code, where `total`
// (1..31) is code length + count and `saved` the bit buffer before the entry
// was consumed.
inline uint32_t FastExtraBits(uint64_t saved, uint32_t total, uint32_t count) {
  return static_cast<uint32_t>(saved >> (64 - total)) & ((1u << count) - 1);
}

}  // namespace kez
