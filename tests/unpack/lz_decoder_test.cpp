// Hand-made LZ streams that pin the bit layout and the edge cases of the
// decoder: every field is written with PutBits and commented.
#include <gtest/gtest.h>

#include <string>

#include "unpack_test_util.h"

namespace kez::test {
namespace {

// Tables for hand-made streams: each listed symbol gets a code of the same
// length (the smallest that holds them all), so codes are easy to follow.
struct HandTables {
  std::vector<uint8_t> lengths = std::vector<uint8_t>(404, 0);
  CanonicalCode main, dist, low, rep;

  HandTables(const std::vector<uint32_t>& mainSymbols, const std::vector<uint32_t>& distSlots,
             const std::vector<uint32_t>& lowSymbols = {0},
             const std::vector<uint32_t>& repSlots = {0}) {
    main = Fill(mainSymbols, 299, 0);
    dist = Fill(distSlots, 60, 299);
    low = Fill(lowSymbols, 17, 359);
    rep = Fill(repSlots, 28, 376);
  }
  CanonicalCode Fill(const std::vector<uint32_t>& symbols, uint32_t count, uint32_t base) {
    uint8_t len = 1;
    while ((1u << len) < symbols.size()) ++len;
    std::vector<uint8_t> l(count, 0);
    for (uint32_t s : symbols) l[s] = len;
    for (uint32_t i = 0; i < count; ++i) lengths[base + i] = l[i];
    return MakeCanonicalCode(l);
  }
  void Write(PutBits& out, bool keep = false, const std::vector<uint8_t>& previous = {}) const {
    PutTables(out, lengths, keep, previous);
  }
};

// Expected output, built the way the format defines it.
struct Model {
  std::string out;
  void Lit(char c) { out += c; }
  void Copy(size_t length, size_t distance) {
    for (size_t i = 0; i < length; ++i) out += out[out.size() - distance];
  }
};

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Main symbol 271 + slot, its length bits, the distance slot and its bits. For
// slots above 9 the bits split into high bits and a low-distance symbol
// (`low` < 0: the low part is a repeat and no symbol is written).
void PutMatch(PutBits& out, const HandTables& t, uint32_t slot, uint32_t lengthBits,
              uint32_t lengthExtra, uint32_t distSlot, uint32_t distBits, uint32_t extra,
              int low = -2) {
  t.main.Put(out, 271 + slot);
  out(lengthExtra, static_cast<int>(lengthBits));
  t.dist.Put(out, distSlot);
  if (distSlot > 9) {
    if (distBits > 4) out(extra >> 4, static_cast<int>(distBits - 4));  // high bits
    if (low == -2) t.low.Put(out, extra & 15);                           // low symbol
    else if (low >= 0) t.low.Put(out, static_cast<uint32_t>(low));
  } else {
    out(extra, static_cast<int>(distBits));
  }
}

void PutEnd(PutBits& out, const HandTables& t, bool newTablesNext = false) {
  t.main.Put(out, 256);
  out(0, 1);                        // no new tables: the item ends
  out(newTablesNext ? 1 : 0, 1);    // the next solid item starts with tables
}

TEST(BitReader, PeekAndNumbers) {
  BitReader r;
  const uint8_t bytes[] = {0xA5, 0x3C, 0xF0};
  r.Load(bytes, 3);
  EXPECT_EQ(r.PeekBits16(), 0xA53Cu);  // bit position 0: the two bytes as a big-endian value
  r.SkipBits(7);
  EXPECT_EQ(r.PeekBits16(), 0x9E78u);  // last bit of 0xA5, then 15 bits
  EXPECT_EQ(r.ReadPos, 0);
  EXPECT_EQ(r.BitPos, 7);
  r.SkipBits(9);
  EXPECT_EQ(r.ReadPos, 2);
  EXPECT_EQ(r.BitPos, 0);

  struct Case {
    std::vector<std::pair<uint32_t, int>> bits;
    uint32_t value;
    int consumed;
  };
  const Case cases[] = {
      {{{0, 2}, {9, 4}}, 9, 6},                          // 00 + 4 bits
      {{{1, 2}, {0, 4}, {5, 8}}, 0xFFFFFF05u, 14},       // 01 0000 + 8 bits: negative
      {{{1, 2}, {0xA7, 8}}, 0xA7, 10},                   // 01 + 8 bits (top nibble nonzero)
      {{{2, 2}, {0xBEEF, 16}}, 0xBEEF, 18},              // 10 + 16 bits
      {{{3, 2}, {0x1234, 16}, {0x5678, 16}}, 0x12345678, 34},  // 11 + high + low half
  };
  for (const Case& c : cases) {
    PutBits p;
    for (auto [v, n] : c.bits) p(v, n);
    std::vector<uint8_t> b = p.Bytes();
    r.Load(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(r.ReadNumber(), c.value);
    EXPECT_EQ(r.ReadPos * 8 + r.BitPos, c.consumed);
  }
}

TEST(LzDecoder, LiteralsAndEndOfFile) {
  HandTables t({'a', 'b', 'c', 256}, {0});
  PutBits s;
  t.Write(s);
  t.main.Put(s, 'a');
  t.main.Put(s, 'b');
  t.main.Put(s, 'c');
  PutEnd(s, t);
  EXPECT_EQ(Str(DecodeBytes(s.Bytes(), 3)), "abc");

  // The same stream, byte for byte: tables start with "0 0" (LZ block, no
  // delta base), twenty 4-bit code lengths of 5, ...
  std::vector<uint8_t> bytes = s.Bytes();
  EXPECT_EQ(bytes[0], 0x15);  // 00 0101 01: flags, first code length, half of the second
  EXPECT_EQ(bytes[1], 0x55);
}

TEST(LzDecoder, DistanceOneRepeatsTheLastByte) {
  HandTables t({'a', 256, 271 + 7}, {0});
  PutBits s;
  t.Write(s);
  t.main.Put(s, 'a');
  PutMatch(s, t, 7, 0, 0, 0, 0, 0);  // length slot 7: 7 + 3 = 10; distance slot 0: 1
  PutEnd(s, t);
  EXPECT_EQ(Str(DecodeBytes(s.Bytes(), 100)), std::string(11, 'a'));
}

TEST(LzDecoder, FarDistancesAddLength) {
  // History "abab..." of 300 000 bytes from matches of distance 2 and length
  // 258 (slot 27 + 31), then length-3 matches (slot 0) at distances just
  // below and at 8192 and 262144: the latter get one and two extra bytes.
  HandTables t({'a', 'b', 256, 271, 271 + 27}, {1, 25, 35}, {14, 15});
  PutBits s;
  t.Write(s);
  Model m;
  t.main.Put(s, 'a');
  t.main.Put(s, 'b');
  m.Lit('a');
  m.Lit('b');
  while (m.out.size() < 300000) {
    PutMatch(s, t, 27, 5, 31, 1, 0, 0);  // distance slot 1: base 1 + 1 = 2
    m.Copy(258, 2);
  }
  struct Far {
    uint32_t slot, bits, extra;
    size_t distance, length;
  } fars[] = {
      {25, 11, 8190 - 6144, 8191, 3},           // slot 25: base 6144, 11 bits
      {25, 11, 8191 - 6144, 8192, 4},
      {35, 16, 262142 - 196608, 262143, 4},     // slot 35: base 196608, 16 bits
      {35, 16, 262143 - 196608, 262144, 5},
  };
  for (const Far& f : fars) {
    PutMatch(s, t, 0, 0, 0, f.slot, f.bits, f.extra);
    m.Copy(f.length, f.distance);
  }
  PutEnd(s, t);
  std::string out = Str(DecodeBytes(s.Bytes(), 1 << 20));
  ASSERT_EQ(out.size(), m.out.size());
  EXPECT_TRUE(out == m.out);
}

TEST(LzDecoder, RepeatLastMatch) {
  HandTables t({'a', 'b', 256, 258, 271}, {0});
  PutBits s;
  t.Write(s);
  t.main.Put(s, 'a');
  t.main.Put(s, 258);  // no match yet: nothing happens
  t.main.Put(s, 'b');
  PutMatch(s, t, 0, 0, 0, 0, 0, 0);  // length 3, distance 1
  t.main.Put(s, 258);                // the same again
  PutEnd(s, t);
  EXPECT_EQ(Str(DecodeBytes(s.Bytes(), 100)), "abbbbbbb");
}

TEST(LzDecoder, OldDistanceOrders) {
  // Four short matches (263 + k) push distances 1, 2, 3, 4; symbol 262 takes
  // the oldest (1) to the front, 259 keeps the order.
  HandTables t({'a', 'b', 'c', 'd', 'e', 256, 259, 262, 263}, {0}, {0}, {0});
  PutBits s;
  t.Write(s);
  Model m;
  for (char c : std::string("abcde")) {
    t.main.Put(s, static_cast<uint32_t>(c));
    m.Lit(c);
  }
  for (uint32_t d = 1; d <= 4; ++d) {
    t.main.Put(s, 263);  // short slot 0: base 0 + 1, 2 extra bits
    s(d - 1, 2);
    m.Copy(2, d);
  }
  t.main.Put(s, 262);  // OldDistances[3] = 1 moves to the front
  t.rep.Put(s, 0);     // repeat length slot 0: 0 + 2
  m.Copy(2, 1);
  PutEnd(s, t);

  std::vector<uint8_t> packed = s.Bytes();
  std::vector<uint8_t> out(64);
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  LzDecoder d(stream);
  d.SetWindow();
  d.TargetSize = 64;
  d.Decode(29, false);
  out.resize(stream.Written());
  EXPECT_EQ(Str(out), m.out);
  const uint32_t expected[4] = {1, 4, 3, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.OldDistances()[i], expected[i]) << i;

  // 259 reuses OldDistances[0] and leaves the order alone.
  PutBits s2;
  t.Write(s2);
  for (char c : std::string("abcde")) t.main.Put(s2, static_cast<uint32_t>(c));
  for (uint32_t dd = 1; dd <= 4; ++dd) {
    t.main.Put(s2, 263);
    s2(dd - 1, 2);
  }
  t.main.Put(s2, 259);
  t.rep.Put(s2, 0);
  PutEnd(s2, t);
  packed = s2.Bytes();
  out.assign(64, 0);
  MemoryUnpackStream stream2(packed.data(), packed.size(), out.data(), out.size());
  LzDecoder d2(stream2);
  d2.SetWindow();
  d2.TargetSize = 64;
  d2.Decode(29, false);
  const uint32_t unchanged[4] = {4, 3, 2, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d2.OldDistances()[i], unchanged[i]) << i;
  EXPECT_EQ(d2.LastLength(), 2u);
  EXPECT_EQ(d2.LastDistance(), 4u);
}

TEST(LzDecoder, LowDistanceRepeat) {
  // Distance slot 10: base 32, 4 extra bits, all of them the low symbol. Low
  // symbol 16 reuses the previous low value (0 after a table read) for this
  // match and the next 15, which carry no low symbol at all.
  std::vector<uint32_t> mainSymbols;
  for (uint32_t c = 0; c < 64; ++c) mainSymbols.push_back(c);
  mainSymbols.push_back(256);
  mainSymbols.push_back(271);
  HandTables t(mainSymbols, {10}, {5, 16});
  PutBits s;
  t.Write(s);
  Model m;
  for (uint32_t c = 0; c < 64; ++c) {
    t.main.Put(s, c);
    m.Lit(static_cast<char>(c));
  }
  PutMatch(s, t, 0, 0, 0, 10, 4, 0, 16);  // low symbol 16: distance 32 + 1 + 0
  m.Copy(3, 33);
  for (int i = 0; i < 15; ++i) {
    PutMatch(s, t, 0, 0, 0, 10, 4, 0, -1);  // no low symbol
    m.Copy(3, 33);
  }
  PutMatch(s, t, 0, 0, 0, 10, 4, 5);  // low symbol 5 again: distance 38
  m.Copy(3, 38);
  PutEnd(s, t);
  EXPECT_EQ(Str(DecodeBytes(s.Bytes(), 1000)), m.out);
}

TEST(LzDecoder, TableSetWithAndWithoutDeltaBase) {
  HandTables first({'a', 'b', 256}, {0});
  HandTables second({'c', 'd', 'e', 256}, {0});
  for (bool keep : {true, false}) {
    PutBits s;
    first.Write(s);
    first.main.Put(s, 'a');
    first.main.Put(s, 256);
    s(1, 1);  // new tables follow; they start at the next byte
    // With keep, the lengths are written as deltas against the first set;
    // without it they are plain values. Both must give the second set.
    second.Write(s, keep, first.lengths);
    second.main.Put(s, 'c');
    second.main.Put(s, 'e');
    PutEnd(s, second);
    EXPECT_EQ(Str(DecodeBytes(s.Bytes(), 100)), "ace") << "keep " << keep;
  }
  // A delta-coded set read without its base decodes differently.
  PutBits s;
  first.Write(s);
  first.main.Put(s, 256);
  s(1, 1);
  s.Align();
  PutBits deltas;
  second.Write(deltas, true, first.lengths);
  std::vector<uint8_t> d = deltas.Bytes();
  d[0] &= 0xBF;  // clear the keep bit (bit 14 of the first 16)
  for (uint8_t b : d) s(b, 8);
  second.main.Put(s, 'c');
  EXPECT_NE(Str(DecodeBytes(s.Bytes(), 100)), "c");
}

TEST(LzDecoder, CodeLengthRunsAndZeroRuns) {
  // The code-length code and the run codes written by hand.
  PutBits s;
  s(0, 1)(0, 1);  // LZ block, no delta base
  // Code lengths of the 20 length codes: 0:0, 1:2, 2..15: zero run, 16:2,
  // 17:0, 18:2, 19:2 (a complete code over {1, 16, 18, 19}).
  s(0, 4);         // code 0: length 0
  s(2, 4);         // code 1: length 2
  s(15, 4)(12, 4); // 15 then z = 12: 14 entries (2..15) get length 0
  s(2, 4);         // code 16: length 2
  s(15, 4)(0, 4);  // 15 then z = 0: code 17 gets length 15 (never used)
  s(2, 4);         // code 18
  s(2, 4);         // code 19
  // That set is over-subscribed with the length-15 code 17; canonical codes:
  // 1 -> 00, 16 -> 01, 18 -> 10, 19 -> 11 (17 comes after, unreachable).
  auto put19 = [&](uint32_t n) { s(3, 2)(n - 11, 7); };  // n zeros, 11..138
  auto put18 = [&](uint32_t n) { s(2, 2)(n - 3, 3); };   // n zeros, 3..10
  put19(97);          // lengths 0..96 = 0
  s(0, 2);            // 97 ('a') = 0 + 1
  s(1, 2)(0, 3);      // 16: repeat the previous length 3 times: 'b', 'c', 'd'
  put19(138);         // 101..238
  put19(17);          // 239..255
  s(0, 2);            // 256 = 1
  put19(138);         // 257..394
  put18(9);           // 395..403
  // Main table: 'a' 'b' 'c' 'd' and 256 with length 1: over-subscribed; the
  // canonical limits give 0 -> 'a' and 1 -> 'b' for one bit.
  s(0, 1)(1, 1)(0, 1);
  std::string out = Str(DecodeBytes(s.Bytes(4), 3));
  EXPECT_EQ(out, "aba");
}

TEST(LzDecoder, RepeatCodeAtTheFirstLengthFailsTheTables) {
  PutBits s;
  s(0, 1)(0, 1);
  for (int i = 0; i < 20; ++i) s(5, 4);
  TableLengthCode().Put(s, 16);  // repeat the previous length: there is none
  s(0, 3);
  for (int i = 0; i < 100; ++i) s(0x5A, 8);
  EXPECT_TRUE(DecodeBytes(s.Bytes(), 100).empty());
}

TEST(LzDecoder, TargetSizeCutsTheOutput) {
  HandTables t({'a', 256, 271 + 27}, {0});
  PutBits s;
  t.Write(s);
  t.main.Put(s, 'a');
  for (int i = 0; i < 40000; ++i) PutMatch(s, t, 27, 5, 31, 0, 0, 0);  // 258 x 'a'
  PutEnd(s, t);
  std::vector<uint8_t> packed = s.Bytes();
  std::vector<uint8_t> out(200);
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  LzDecoder d(stream);
  d.SetWindow();
  d.TargetSize = 100;
  d.Decode(29, false);
  EXPECT_EQ(stream.Written(), 100u);
  // Decoding ends at the first flush once the target is passed (about 4 MB
  // of output here), not at the end of the stream.
  EXPECT_LT(stream.InputPosition(), packed.size());
  EXPECT_GT(d.WrittenSize, 100);
}

TEST(LzDecoder, SolidItemCopiesFromThePreviousOne) {
  // Distance slot 4: base 4, one extra bit, so 4 + 1 + 0 = 5.
  HandTables t({'h', 'e', 'l', 'o', 256, 271 + 2}, {4});
  PutBits a, b, c;
  t.Write(a);
  for (char ch : std::string("hello")) t.main.Put(a, static_cast<uint32_t>(ch));
  PutEnd(a, t);                        // the tables stay for the next item
  PutMatch(b, t, 2, 0, 0, 4, 1, 0);    // no tables: length 2 + 3, distance 5
  PutEnd(b, t, true);                  // bit 14: the next item brings tables
  PutMatch(c, t, 2, 0, 0, 4, 1, 0);    // ... which this one does not
  PutEnd(c, t);
  std::vector<std::vector<uint8_t>> out =
      DecodeSolid({a.Bytes(), b.Bytes(), c.Bytes()}, {5, 5, 5});
  EXPECT_EQ(Str(out[0]), "hello");
  EXPECT_EQ(Str(out[1]), "hello");
  EXPECT_NE(Str(out[2]), "hello");  // its first bits were read as a table header

  // Not solid: the window starts over and the old bytes are not there.
  out = DecodeSolid({a.Bytes(), b.Bytes()}, {5, 5}, {false, false});
  EXPECT_NE(Str(out[1]), "hello");
}

// Records the counts the decoder asks for.
class RecordingStream : public MemoryUnpackStream {
 public:
  using MemoryUnpackStream::MemoryUnpackStream;
  int32_t ReadPacked(uint8_t* buffer, int32_t count) override {
    requests.push_back(count);
    return MemoryUnpackStream::ReadPacked(buffer, count);
  }
  std::vector<int32_t> requests;
};

TEST(LzDecoder, RefillAppendsUpToHalfTheBufferAndCompactsBeyond) {
  // 8-bit codes for 254 literals, 256 and 257: every literal moves the read
  // position by one byte, so the refill comes exactly one byte past the
  // border (30 bytes before the data end). A first read of 16 413 bytes puts
  // it at position 16 384: the bytes are appended (room for 16 352 more). One
  // byte more puts it at 16 385: the kept bytes move to the front first.
  std::vector<uint32_t> symbols;
  for (uint32_t c = 0; c < 254; ++c) symbols.push_back(c);
  symbols.push_back(256);
  symbols.push_back(257);
  HandTables t(symbols, {0});
  PutBits s;
  t.Write(s);
  for (int i = 0; i < 40000; ++i) t.main.Put(s, static_cast<uint32_t>(i % 200));
  PutEnd(s, t);
  std::vector<uint8_t> packed = s.Bytes();
  for (int32_t first : {16413, 16414}) {
    std::vector<uint8_t> out(40000);
    RecordingStream stream(packed.data(), packed.size(), out.data(), out.size());
    stream.SetReadLimit(first);
    LzDecoder d(stream);
    d.SetWindow();
    d.TargetSize = 40000;
    d.Decode(29, false);
    ASSERT_GE(stream.requests.size(), 2u);
    EXPECT_EQ(stream.requests[0], 32768);
    EXPECT_EQ(stream.requests[1], first == 16413 ? 16352 : 32736) << first;
    for (int32_t r : stream.requests) EXPECT_EQ(r % 16, 0);
    ASSERT_EQ(stream.Written(), 40000u);
    for (int i = 0; i < 40000; ++i) ASSERT_EQ(out[i], i % 200) << i;
  }
}

TEST(LzDecoder, OtherVersionsAreIgnored) {
  HandTables t({'a', 256}, {0});
  PutBits s;
  t.Write(s);
  t.main.Put(s, 'a');
  PutEnd(s, t);
  std::vector<uint8_t> packed = s.Bytes();
  for (uint32_t version : {20u, 26u, 28u, 30u, 50u}) {
    std::vector<uint8_t> out(8);
    MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
    LzDecoder d(stream);
    d.SetWindow();
    d.TargetSize = 1;
    d.Decode(version, false);
    EXPECT_EQ(stream.Written(), 0u) << version;
    EXPECT_EQ(stream.ReadCalls(), 0u) << version;
  }
}

}  // namespace
}  // namespace kez::test
