#include "unpack/huffman.h"

#include <cstring>

namespace kez {

void ClearHuffmanTable(HuffmanTable& table, uint32_t count) {
  table = HuffmanTable{};
  table.SymbolCount = count;
  // An all-zero table decodes everything as symbol 0 in 15 bits; no quick
  // entry applies.
}

void BuildHuffmanTable(const uint8_t* lengths, HuffmanTable& table, uint32_t count, bool quick) {
  if (count > kMaxHuffmanSymbols) count = kMaxHuffmanSymbols;
  uint32_t lengthCount[16] = {};
  for (uint32_t i = 0; i < count; ++i) ++lengthCount[lengths[i] & 0xF];
  std::memset(table.Symbols, 0, sizeof(table.Symbols));

  lengthCount[0] = 0;
  table.LengthLimit[0] = 0;
  table.FirstIndex[0] = 0;
  uint32_t next[16];
  next[0] = 0;
  uint32_t n = 0;
  for (uint32_t i = 1; i < 16; ++i) {
    // Over-subscribed sets make n large but it stays below 2^26: no overflow.
    n = 2 * (n + lengthCount[i]);
    uint32_t limit = n << (15 - i);
    table.LengthLimit[i] = limit > 0xFFFF ? 0xFFFF : limit;
    table.FirstIndex[i] = table.FirstIndex[i - 1] + lengthCount[i - 1];
    next[i] = table.FirstIndex[i];
  }
  for (uint32_t s = 0; s < count; ++s) {
    uint32_t len = lengths[s] & 0xF;
    if (len != 0) table.Symbols[next[len]++] = static_cast<uint16_t>(s);
  }
  table.SymbolCount = count;
  table.HasQuick = quick;
  if (!quick) return;

  // Quick table. A peek with its low bit cleared never reaches the clamp value
  // 65535, so a clamped limit acts as 65536. Limits of length i are multiples
  // of 2^(16-i), hence the first kQuickBits bits decide every code up to that
  // length; the codes of length i fill the prefixes from the previous limit to
  // this one.
  // Each code of length len fills 2^(kQuickBits - len) prefixes in a row.
  constexpr uint32_t kShift = 16 - kQuickBits;
  uint32_t prefix = 0;
  for (uint32_t len = 1; len <= kQuickBits; ++len) {
    uint32_t limit = table.LengthLimit[len] >= 0xFFFF ? 0x10000 : table.LengthLimit[len];
    uint32_t end = limit >> kShift;
    const uint32_t run = 1u << (kQuickBits - len);
    while (prefix < end) {
      uint32_t b = prefix << kShift;
      uint32_t idx = table.FirstIndex[len] + ((b - table.LengthLimit[len - 1]) >> (16 - len));
      if (idx >= count) idx = 0;
      QuickEntry entry = static_cast<QuickEntry>(table.Symbols[idx] | len << kQuickLengthShift);
      uint32_t stop = prefix + run < end ? prefix + run : end;
      for (; prefix < stop; ++prefix) table.Quick[prefix] = entry;
    }
  }
  for (; prefix < (1u << kQuickBits); ++prefix) table.Quick[prefix] = 0;
}

uint32_t DecodeSymbol(BitReader& reader, const HuffmanTable& table) {
  uint32_t peek = reader.PeekBits16();
  if (table.HasQuick) {
    QuickEntry e = table.Quick[peek >> (16 - kQuickBits)];
    if (uint32_t len = e >> kQuickLengthShift; len != 0) {
      reader.SkipBits(len);
      return e & ((1u << kQuickLengthShift) - 1);
    }
  }
  uint32_t b = peek & 0xFFFE;
  uint32_t len = 15;
  for (uint32_t i = 1; i < 15; ++i) {
    if (b < table.LengthLimit[i]) {
      len = i;
      break;
    }
  }
  reader.SkipBits(len);
  uint32_t idx = table.FirstIndex[len] + ((b - table.LengthLimit[len - 1]) >> (16 - len));
  if (idx >= table.SymbolCount) idx = 0;
  return table.Symbols[idx];
}

}  // namespace kez
