// Canonical Huffman tables: the quick-table decoder against the plain one and
// against the table rules computed here, on valid, incomplete and
// over-subscribed length sets.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "stream_generator.h"
#include "unpack/huffman.h"
#include "unpack/lz_fast_tables.h"

namespace kez::test {
namespace {

// The decoding rule written out once more, independent of the table layout.
struct PlainRule {
  // limit[i] is the first left-aligned 16-bit value past the codes of length i, and first[i] is
  // where that length starts in symbols. limit[0] stays 0, so Decode can subtract limit[len - 1]
  // even for one-bit codes.
  uint32_t limit[16] = {}, first[16] = {};
  std::vector<uint32_t> symbols;
  explicit PlainRule(const std::vector<uint8_t>& lengths) {
    uint32_t count[16] = {};
    for (uint8_t l : lengths) count[l & 15]++;
    // A length of 0 means the symbol has no code, so it must not shift the first[] offsets.
    count[0] = 0;
    symbols.assign(lengths.size(), 0);
    uint32_t n = 0, next[16] = {};
    for (int i = 1; i < 16; ++i) {
      // n is the next free code, already widened to i + 1 bits, hence the shift by 15 - i. For
      // lengths {2, 2, 1}: count[1] = 1 gives n = 2 and limit[1] = 0x8000, then count[2] = 2 gives
      // n = 8 and limit[2] = 65536, clamped to 65535.
      n = 2 * (n + count[i]);
      limit[i] = std::min<uint32_t>(n << (15 - i), 65535);
      first[i] = first[i - 1] + count[i - 1];
      next[i] = first[i];
    }
    // Orders the coded symbols by length, then by number; the places left over stay 0.
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] & 15) symbols[next[lengths[s] & 15]++] = static_cast<uint32_t>(s);
  }
  // Symbol and bits used for a 16-bit peek.
  std::pair<uint32_t, uint32_t> Decode(uint32_t peek) const {
    // Codes have at most 15 bits, so the lowest peek bit is dropped. The largest value left,
    // 0xFFFE, is still below a clamped limit of 65535. A value that is below none of the limits 1
    // to 14 takes length 15.
    uint32_t b = peek & 0xFFFE, len = 15;
    for (uint32_t i = 1; i <= 14; ++i)
      if (b < limit[i]) {
        len = i;
        break;
      }
    // With lengths {2, 2, 1}, symbols is {2, 0, 1}. Peek 0xC000 gets length 2, and 1 + ((0xC000 -
    // 0x8000) >> 14) = 2 selects symbol 1.
    uint32_t idx = first[len] + ((b - limit[len - 1]) >> (16 - len));
    // In an incomplete set some peeks match no code, and their index can run past the list.
    if (idx >= symbols.size()) idx = 0;
    return {symbols[idx], len};
  }
};

// With and without the quick table.
void CheckEveryPeek(const std::vector<uint8_t>& lengths, const char* what, bool quick = true) {
  // The default call first runs itself without the quick table. A failed ASSERT leaves only the
  // inner call, so the failure has to be checked here.
  if (quick) {
    CheckEveryPeek(lengths, what, false);
    if (testing::Test::HasFatalFailure()) return;
  }
  HuffmanTable table;
  BuildHuffmanTable(lengths.data(), table, static_cast<uint32_t>(lengths.size()), quick);
  PlainRule rule(lengths);
  BitReader reader;
  for (uint32_t peek = 0; peek < 0x10000; peek += 1) {
    auto [symbol, len] = rule.Decode(peek);
    // Fast decoder: the peek at the top of the bit buffer.
    reader.InputBuffer[0] = uint8_t(peek >> 8);
    reader.InputBuffer[1] = uint8_t(peek);
    // Filler behind the 16 peek bits. A code takes at most 15 bits, so these bytes must not change
    // the result.
    reader.InputBuffer[2] = 0x5A;
    reader.InputBuffer[3] = 0xC3;
    BitCursor c;
    c.Seat(reader.InputBuffer, 0, 0);
    uint32_t before = c.BitPosition();
    uint32_t fast = DecodeSymbol(c, table);
    ASSERT_EQ(fast, symbol) << what << " peek " << peek << " quick " << quick;
    ASSERT_EQ(c.BitPosition() - before, len) << what << " peek " << peek;
    // The decoder on a BitReader.
    reader.Rewind();
    uint32_t plain = DecodeSymbol(reader, table);
    ASSERT_EQ(plain, symbol) << what << " peek " << peek << " quick " << quick;
    // Counted from the start of the buffer after the rewind, so the position itself is the code
    // length.
    ASSERT_EQ(static_cast<uint32_t>(reader.ReadPos * 8 + reader.BitPos), len) << what;
  }
}

// The fast loop's entry for every peek (the quick entry, or for a longer code
// the one made from the canonical search) against the entry of the symbol
// and length the rule gives.
template <typename Quick, typename Entry>
void CheckFastEntries(const std::vector<uint8_t>& lengths, const Quick* quick, uint32_t quickBits,
                      Entry entry, const char* what) {
  HuffmanTable table;
  BuildHuffmanTable(lengths.data(), table, static_cast<uint32_t>(lengths.size()));
  PlainRule rule(lengths);
  for (uint32_t peek = 0; peek < 0x10000; ++peek) {
    auto [symbol, len] = rule.Decode(peek);
    uint32_t e = quick[peek >> (16 - quickBits)];
    // A zero entry marks a code too long for the quick table. It is accepted only if the rule's
    // length really exceeds quickBits; the search then needs the full 16-bit peek.
    if (e == 0) {
      ASSERT_GT(len, quickBits) << what << " peek " << peek;
      e = LongCodeEntry(table, peek, entry);
    }
    ASSERT_EQ(e, entry(symbol, len)) << what << " peek " << peek;
  }
}

void CheckFastTables(const std::vector<uint8_t>& main, const std::vector<uint8_t>& distance,
                     const std::vector<uint8_t>& repeat, const std::vector<uint8_t>& low, const char* what) {
  HuffmanTable m, d, r, l;
  BuildHuffmanTable(main.data(), m, static_cast<uint32_t>(main.size()));
  BuildHuffmanTable(distance.data(), d, static_cast<uint32_t>(distance.size()));
  BuildHuffmanTable(repeat.data(), r, static_cast<uint32_t>(repeat.size()));
  BuildHuffmanTable(low.data(), l, static_cast<uint32_t>(low.size()));
  auto fast = std::make_unique<LzFastTables>();
  // The low table goes in before the repeat table here, while this function takes them the other
  // way round. All four have the same type, so the compiler would not notice a swap.
  BuildLzFastTables(m, d, l, r, *fast);
  CheckFastEntries(main, fast->Main, kMainQuickBits, MainFastEntry, what);
  CheckFastEntries(distance, fast->Distance, kDistanceQuickBits, DistanceFastEntry, what);
  CheckFastEntries(repeat, fast->Repeat, kRepeatQuickBits, RepeatFastEntry, what);
  CheckFastEntries(low, fast->Low, kLowQuickBits, LowFastEntry, what);
}

TEST(Huffman, FastTablesGiveTheCanonicalSymbol) {
  std::mt19937 rng(77);
  // All zero: every code is 15 bits long and decodes to symbol 0.
  CheckFastTables(std::vector<uint8_t>(299, 0), std::vector<uint8_t>(60, 0), std::vector<uint8_t>(28, 0),
                  std::vector<uint8_t>(17, 0), "all zero");
  for (int iter = 0; iter < 12; ++iter) {
    std::vector<uint8_t> sets[4];
    // Same order as the parameters of CheckFastTables: main, distance, repeat, low.
    const uint32_t sizes[4] = {299, 60, 28, 17};
    for (int t = 0; t < 4; ++t) {
      if (iter % 2 == 0) {
        std::vector<uint32_t> symbols;
        for (uint32_t s = 0; s < sizes[t]; ++s)
          if (rng() % 4) symbols.push_back(s);
        // The random choice may drop every symbol; the generator is then given symbol 0 alone.
        if (symbols.empty()) symbols.push_back(0);
        sets[t] = RandomCompleteLengths(rng, sizes[t], symbols);
      } else {
        sets[t] = RandomAnyLengths(rng, sizes[t]);  // incomplete and over-subscribed too
      }
    }
    CheckFastTables(sets[0], sets[1], sets[2], sets[3], ("set " + std::to_string(iter)).c_str());
    if (HasFatalFailure()) return;
  }
}

TEST(Huffman, TwoOneBitCodes) {
  std::vector<uint8_t> lengths = {0, 1, 0, 1};  // symbols 1 and 3
  HuffmanTable table;
  BuildHuffmanTable(lengths.data(), table, 4);
  // n = 2 * (0 + 2) = 4, and 4 << 14 is 65536.
  EXPECT_EQ(table.LengthLimit[1], 65535u);  // 65536 clamped
  BitReader r;
  const uint8_t bits[] = {0x40};  // 0, 1, then zeros
  r.Load(bits, 1);
  EXPECT_EQ(DecodeSymbol(r, table), 1u);
  EXPECT_EQ(DecodeSymbol(r, table), 3u);
  EXPECT_EQ(r.BitPos, 2);
  CheckEveryPeek(lengths, "two one-bit codes");
}

TEST(Huffman, AllLengthsZero) {
  std::vector<uint8_t> lengths(20, 0);
  HuffmanTable table;
  BuildHuffmanTable(lengths.data(), table, 20);
  BitReader r;
  const uint8_t bits[] = {0xFF, 0xFF, 0x00, 0x12};
  r.Load(bits, 4);
  EXPECT_EQ(DecodeSymbol(r, table), 0u);
  // With no codes every limit is 0, so the length falls through to 15. The 15 one bits give index
  // 32767, far past the 20 symbols, and so symbol 0.
  EXPECT_EQ(r.ReadPos * 8 + r.BitPos, 15);
  CheckEveryPeek(lengths, "all zero");
}

TEST(Huffman, OnlyLowFourBitsCount) {
  std::vector<uint8_t> lengths = {0x11, 0xF1, 0x20};  // lengths 1, 1, 0
  CheckEveryPeek(lengths, "high bits ignored");
  HuffmanTable table;
  BuildHuffmanTable(lengths.data(), table, 3);
  EXPECT_EQ(table.Symbols[0], 0u);
  EXPECT_EQ(table.Symbols[1], 1u);
}

TEST(Huffman, RandomLengthSets) {
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 60; ++iter) {
    uint32_t sizes[] = {20, 299, 60, 17, 28};
    // The size cycles by 5 and the kind of set by 3, so in 60 rounds each size gets 4 complete
    // sets and 8 arbitrary ones.
    uint32_t n = sizes[iter % 5];
    std::vector<uint8_t> lengths;
    if (iter % 3 == 0) {
      std::vector<uint32_t> symbols;
      for (uint32_t s = 0; s < n; ++s)
        if (rng() % 3) symbols.push_back(s);
      if (symbols.empty()) symbols.push_back(0);
      lengths = RandomCompleteLengths(rng, n, symbols);
    } else {
      lengths = RandomAnyLengths(rng, n);
    }
    CheckEveryPeek(lengths, ("set " + std::to_string(iter)).c_str());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kez::test
