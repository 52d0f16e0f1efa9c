// Length-limited code lengths and canonical codes, checked against the
// decoder's own table builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <vector>

#include "lzpack_util.h"
#include "pack/archive_writer.h"
#include "pack/bit_writer.h"
#include "pack/huffman_encoder.h"
#include "unpack/bit_reader.h"
#include "unpack/huffman.h"

namespace kez::test {
namespace {

// Cost of an unrestricted Huffman code, for comparison.
uint64_t HuffmanCost(const std::vector<uint32_t>& freqs) {
  // std::greater turns the queue into a min-heap, so top() gives the smallest weight left.
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
  for (uint32_t f : freqs)
    if (f) q.push(f);
  // A lone symbol costs its frequency, one bit per occurrence, which agrees with the 1-bit code
  // the encoder gives it.
  if (q.size() < 2) return q.empty() ? 0 : q.top();
  uint64_t cost = 0;
  while (q.size() > 1) {
    uint64_t a = q.top();
    q.pop();
    uint64_t b = q.top();
    q.pop();
    // A merge puts one more bit on all symbols below the new node, so the merged weights add up to
    // the coded size: 1, 1, 2, 4 gives 2 + 4 + 8 = 14 bits, the same as 1*3 + 1*3 + 2*2 + 4*1.
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}

TEST(HuffmanEncoder, SmallCasesAndEdgeCounts) {
  struct Case {
    std::vector<uint32_t> freqs;
    std::vector<uint8_t> lengths;
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{0, 5, 0}, {0, 1, 0}},      // a lone symbol still gets a 1-bit code
      {{3, 0, 9}, {1, 0, 1}},
      {{1, 1, 2, 4}, {3, 3, 2, 1}},
      {{10, 10, 10, 10}, {2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> lengths(c.freqs.size());
    BuildCodeLengths(c.freqs.data(), static_cast<int>(c.freqs.size()), 15, lengths.data());
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(HuffmanEncoder, LengthLimitHoldsAndCodesStayComplete) {
  // Fibonacci frequencies need 30-bit codes without a limit.
  std::vector<uint32_t> fib(31);
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); i++) fib[i] = fib[i - 1] + fib[i - 2];
  // 5 is the tightest limit that can work here: 31 symbols fit in 2^5 = 32 codes, but not in 2^4 =
  // 16.
  for (int limit : {15, 10, 7, 5}) {
    std::vector<uint8_t> lengths(fib.size());
    BuildCodeLengths(fib.data(), static_cast<int>(fib.size()), limit, lengths.data());
    EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), limit);
    // 32768 is 2^15, a full code space counted in units of 15-bit codes; a smaller sum would mean
    // unused codes, a larger one codes that collide.
    EXPECT_EQ(KraftSum(lengths.data(), static_cast<int>(lengths.size())), 32768u) << limit;
  }
  // Where the limit does not bind, the cost equals Huffman's.
  Rng r(5);
  for (int round = 0; round < 200; round++) {
    int n = 2 + static_cast<int>(r.Below(kMaxAlphabet - 1));
    std::vector<uint32_t> freqs(n);
    // Odd rounds keep frequencies at 50 or less, which gives many ties; even rounds spread them up
    // to 100000.
    for (uint32_t& f : freqs) f = r.Below(4) == 0 ? 0 : 1 + r.Below(round % 2 ? 50 : 100000);
    std::vector<uint8_t> lengths(n);
    BuildCodeLengths(freqs.data(), n, 15, lengths.data());
    int used = static_cast<int>(std::count_if(freqs.begin(), freqs.end(), [](uint32_t f) { return f; }));
    EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), 15);
    // A lone 1-bit code fills only half the code space, so completeness is asked for from two used
    // symbols on.
    if (used >= 2) {
      EXPECT_EQ(KraftSum(lengths.data(), n), 32768u);
    }
    for (int i = 0; i < n; i++) EXPECT_EQ(freqs[i] == 0, lengths[i] == 0);
    uint64_t cost = CodedBits(freqs.data(), lengths.data(), n);
    EXPECT_GE(cost, HuffmanCost(freqs));
    // A longest code under 15 bits shows that the limit did not bind. At exactly 15 it may have,
    // so only the lower bound above is checked.
    if (used >= 2 && *std::max_element(lengths.begin(), lengths.end()) < 15) {
      EXPECT_EQ(cost, HuffmanCost(freqs));
    }
  }
}

// Package-merge in its plain form: a list of leaves and packages per
// level, each leaf counted where it is selected. The lengths it gives (ties
// included) are those every archive made so far was coded with.
std::vector<uint8_t> PlainPackageMerge(const std::vector<uint32_t>& freqs, int maxLength) {
  struct Entry {
    uint64_t weight;
    int leaf;  // sorted leaf index, or -1 for a package
  };
  std::vector<int> symbols;
  for (int i = 0; i < static_cast<int>(freqs.size()); i++)
    if (freqs[i]) symbols.push_back(i);
  std::vector<uint8_t> lengths(freqs.size(), 0);
  int used = static_cast<int>(symbols.size());
  if (used <= 2) {
    for (int s : symbols) lengths[s] = 1;
    return lengths;
  }
  std::stable_sort(symbols.begin(), symbols.end(), [&](int a, int b) { return freqs[a] < freqs[b]; });
  std::vector<std::vector<Entry>> lists(maxLength);
  for (int i = 0; i < used; i++) lists[0].push_back({freqs[symbols[i]], i});
  for (int level = 1; level < maxLength; level++) {
    const std::vector<Entry>& prev = lists[level - 1];
    size_t packages = prev.size() / 2, pi = 0;
    int li = 0;
    while (li < used || pi < packages) {
      uint64_t pw = pi < packages ? prev[2 * pi].weight + prev[2 * pi + 1].weight : 0;
      if (pi >= packages || (li < used && freqs[symbols[li]] <= pw)) {
        lists[level].push_back({freqs[symbols[li]], li});
        li++;
      } else {
        lists[level].push_back({pw, -1});
        pi++;
      }
    }
  }
  size_t take = 2 * static_cast<size_t>(used) - 2;
  for (int level = maxLength - 1; level >= 0 && take > 0; level--) {
    size_t packagesTaken = 0;
    for (size_t i = 0; i < take; i++) {
      if (lists[level][i].leaf >= 0)
        lengths[symbols[lists[level][i].leaf]]++;
      else
        packagesTaken++;
    }
    take = 2 * packagesTaken;
  }
  return lengths;
}

// The lengths, ties and all, are those of the plain algorithm, so that the
// same data gives the same archive as before: counts of every spread, many
// equal ones, limits that bind and limits that do not.
TEST(HuffmanEncoder, LengthsAreThoseOfPlainPackageMerge) {
  Rng r(11);
  for (int round = 0; round < 600; round++) {
    int n = 3 + static_cast<int>(r.Below(kMaxAlphabet - 2));
    std::vector<uint32_t> freqs(n);
    for (uint32_t& f : freqs) {
      switch (round % 4) {
        case 0: f = r.Below(3) == 0 ? 0 : 1 + r.Below(1000000); break;
        case 1: f = r.Below(4);  break;                              // many ties
        case 2: f = 1u << r.Below(24); break;                        // deep trees
        default: f = r.Below(2) ? 1 + r.Below(5) : 1 + r.Below(1u << 20); break;
      }
    }
    int used = static_cast<int>(std::count_if(freqs.begin(), freqs.end(), [](uint32_t f) { return f; }));
    int least = 1;
    while ((1 << least) < used) least++;
    for (int limit : {15, 11, least}) {
      if (limit < least) continue;
      std::vector<uint8_t> lengths(n);
      BuildCodeLengths(freqs.data(), n, limit, lengths.data());
      ASSERT_EQ(lengths, PlainPackageMerge(freqs, limit)) << "round " << round << ", limit " << limit;
    }
  }
}

// Codes written by the encoder decode to the same symbols with the decoder's
// canonical table.
TEST(HuffmanEncoder, CanonicalCodesMatchTheDecoder) {
  Rng r(9);
  for (int round = 0; round < 50; round++) {
    int n = 2 + static_cast<int>(r.Below(kMaxAlphabet - 1));
    std::vector<uint32_t> freqs(n);
    for (uint32_t& f : freqs) f = r.Below(3) == 0 ? 0 : 1 + (r.Below(2) ? r.Below(10) : r.Below(1u << 20));
    // Two symbols are forced into use, and n is at least 2, so the code is never empty or a lone
    // symbol.
    freqs[0] = 1;
    freqs[n - 1] = 1;
    std::vector<uint8_t> lengths(n);
    std::vector<uint16_t> codes(n);
    BuildCodeLengths(freqs.data(), n, 15, lengths.data());
    BuildCanonicalCodes(lengths.data(), n, codes.data());

    std::vector<uint32_t> symbols;
    for (int i = 0; i < 2000; i++) {
      // Symbols are drawn evenly, not by frequency, so rare ones with long codes are tested as
      // often as common ones. Those of length 0 have no code and are left out.
      uint32_t s = r.Below(n);
      if (lengths[s]) symbols.push_back(s);
    }
    pack::MemorySink sink;
    BitWriter w;
    w.SetSink(&sink);
    for (uint32_t s : symbols) w.PutBits(codes[s], lengths[s]);
    w.Finish();
    // Zero bytes after the finished stream give the reader something to look ahead into at the
    // last codes.
    sink.bytes.resize(sink.bytes.size() + 8, 0);

    HuffmanTable table;
    BuildHuffmanTable(lengths.data(), table, n);
    BitReader reader;
    reader.Load(sink.bytes.data(), static_cast<uint32_t>(sink.bytes.size()));
    // ASSERT stops at the first wrong symbol, since the reader may then be out of step and later
    // mismatches would say nothing.
    for (uint32_t s : symbols) ASSERT_EQ(DecodeSymbol(reader, table), s);
  }
}

TEST(BitWriter, MostSignificantBitFirstAndAlignment) {
  pack::MemorySink sink;
  BitWriter w;
  w.SetSink(&sink);
  w.PutBits(1, 1);           // 1
  w.PutBits(0, 2);           // 00
  w.PutBits(0x5, 3);         // 101
  w.AlignToByte();           // 00 -> 0x94
  w.PutBits(0xABCDE, 20);    // 0xAB 0xCD 0xE.
  // Starts in the middle of a byte: four ones complete 0xEF, 24 fill three bytes, and the last
  // four are padded by Finish to 0xF0.
  w.PutBits(0xFFFFFFFF, 32);
  w.Finish();
  EXPECT_EQ(sink.bytes, (Bytes{0x94, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0xF0}));
  // Padding counts too: 6 + 2 bits up to the alignment, 20 + 32 after it, and 4 at the end.
  EXPECT_EQ(w.BitCount(), 64u);
}

}  // namespace
}  // namespace kez::test
