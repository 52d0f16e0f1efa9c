// Canonical Huffman tables of the LZ format and their decoder.
//
// A table is built from one code length per symbol (0: absent): shorter codes
// first, equal lengths in ascending symbol order, code values assigned
// consecutively and left-justified in 16 bits. Length sets are used as they
// come, over-subscribed or incomplete; the decoder's answer for every bit
// pattern is fixed by the canonical limits below, never by a validity check.
//
// Speed: a quick table indexed by the next kQuickBits bits gives symbol and
// length of every code up to kQuickBits long in one lookup; longer codes fall
// back to the search over LengthLimit. Both give exactly the canonical result.
#pragma once

#include <cstdint>

#include "format/lz_format.h"
#include "unpack/bit_reader.h"

namespace kez {

constexpr uint32_t kMaxHuffmanSymbols = lzformat::kMainSymbols;  // the largest alphabet
constexpr uint32_t kQuickBits = 10;

// Quick-table entry:
//   bits 0..11   symbol (already mapped through Symbols, with the past-the-
//                alphabet rule applied)
//   bits 12..15  code length 1..kQuickBits; 0 means "longer, use the search"
using QuickEntry = uint16_t;
constexpr uint32_t kQuickLengthShift = 12;
static_assert(kMaxHuffmanSymbols <= (1u << kQuickLengthShift), "symbol field too small");
static_assert(kQuickBits < 16, "length field holds up to 15");

struct HuffmanTable {
  uint32_t SymbolCount = 0;
  // LengthLimit[i]: exclusive upper limit of the left-justified codes of
  // length i or shorter, clamped to 65535; entry 0 is 0.
  uint32_t LengthLimit[16] = {};
  // FirstIndex[i]: index in Symbols of the first code of length i.
  uint32_t FirstIndex[16] = {};
  uint16_t Symbols[kMaxHuffmanSymbols] = {};
  // Quick holds the codes up to kQuickBits long; without it (tables the
  // LZ decoder reads through its own quick tables, lz_fast_tables.h) the
  // decoders search from the shortest length.
  bool HasQuick = false;
  QuickEntry Quick[1u << kQuickBits] = {};
};

// Zeroes a table: every code then decodes to symbol 0 and takes 15 bits.
void ClearHuffmanTable(HuffmanTable& table, uint32_t count);

// `lengths` holds `count` code lengths, one byte each (low 4 bits used);
// `quick` builds the quick table too.
void BuildHuffmanTable(const uint8_t* lengths, HuffmanTable& table, uint32_t count, bool quick = true);

// The decoder on a BitReader (the quick table, then the search).
uint32_t DecodeSymbol(BitReader& reader, const HuffmanTable& table);

// Canonical search for a 16-bit peek whose code is `shortest` bits long or
// longer. Returns the symbol; *length receives the code length.
inline uint32_t DecodeCodeFrom(const HuffmanTable& table, uint32_t peek16, uint32_t shortest, uint32_t* length) {
  uint32_t b = peek16 & 0xFFFE;
  uint32_t len = 15;
  for (uint32_t i = shortest; i < 15; ++i) {
    if (b < table.LengthLimit[i]) {
      len = i;
      break;
    }
  }
  *length = len;
  uint32_t idx = table.FirstIndex[len] + ((b - table.LengthLimit[len - 1]) >> (16 - len));
  if (idx >= table.SymbolCount) idx = 0;
  return table.Symbols[idx];
}

// The same for a code longer than kQuickBits.
inline uint32_t DecodeLongCode(const HuffmanTable& table, uint32_t peek16, uint32_t* length) {
  return DecodeCodeFrom(table, peek16, kQuickBits + 1, length);
}

// The fast decoder on a BitCursor holding at least 15 bits.
inline uint32_t DecodeSymbol(BitCursor& bits, const HuffmanTable& table) {
  uint32_t len;
  uint32_t symbol;
  if (__builtin_expect(table.HasQuick, 1)) {
    QuickEntry e = table.Quick[bits.buf >> (64 - kQuickBits)];
    len = e >> kQuickLengthShift;
    if (__builtin_expect(len != 0, 1)) {
      bits.Consume(len);
      return e & ((1u << kQuickLengthShift) - 1);
    }
    symbol = DecodeLongCode(table, bits.Peek16(), &len);
  } else {
    symbol = DecodeCodeFrom(table, bits.Peek16(), 1, &len);
  }
  bits.Consume(len);
  return symbol;
}

}  // namespace kez
