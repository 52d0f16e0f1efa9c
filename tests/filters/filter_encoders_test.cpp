// The writer's forward transforms must be undone exactly by the reader's
// native filters; the detectors must pick the filter that suits the data.
#include "pack/filter_encoders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "unpack/filter_machine.h"
#include "unpack/standard_filters.h"

namespace kez {
namespace {

using Bytes = std::vector<uint8_t>;

// The reader's side: the encoded block at address 0, registers as a filter
// record sets them, the native filter, and the output block it describes.
Bytes Decode(FilterMachine& m, StandardFilter f, const Bytes& encoded, uint32_t r0, uint32_t r1,
             uint32_t fileOffset) {
  m.AllocateMemory();
  uint8_t* mem = m.Memory();
  m.SetMemory(0, encoded.data(), uint32_t(encoded.size()));
  // Length and start are preset to describe the input block itself, then read back after the run,
  // because a filter may put its result elsewhere or change its size, as the upper-case one must
  // when it shrinks the block.
  StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockLength, uint32_t(encoded.size()));
  StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockStart, 0);
  // The first two registers carry the filter's own parameters: the channel count for delta and
  // audio, the width and red offset for RGB, zeros for the others. Register 4 repeats the block
  // length and register 6 holds the file offset that the address filters need.
  uint32_t regs[8] = {r0, r1, 0, kFilterGlobalAddress, uint32_t(encoded.size()), 0, fileOffset, kFilterStackTop};
  RunStandardFilter(f, mem, regs);
  uint32_t size = LoadLe32(mem + kFilterGlobalAddress + kGlobalBlockLength);
  uint32_t start = LoadLe32(mem + kFilterGlobalAddress + kGlobalBlockStart);
  // The result is a copy, so it stays valid when the next call overwrites the memory of the same
  // machine.
  return Bytes(mem + start, mem + start + size);
}

// Flavour 0 is uniform noise and flavour 1 a random walk in steps of -3 to +3 that wraps at 256.
// Any other value gives data for the address filters: about a quarter of the bytes are E8 or E9,
// another quarter FF, which makes negative operands common, and the rest is noise.
Bytes RandomBytes(std::mt19937& random, size_t n, int flavour) {
  Bytes b(n);
  uint8_t v = 0;
  for (size_t i = 0; i < n; i++) {
    switch (flavour) {
      case 0: b[i] = uint8_t(random()); break;
      case 1: v = uint8_t(v + int(random() % 7) - 3); b[i] = v; break;  // smooth
      default: b[i] = uint8_t(random() % 4 == 0 ? 0xE8 + random() % 2 : random() % 3 == 0 ? 0xFF : random()); break;
    }
  }
  return b;
}

TEST(FilterEncoders, X86RoundTrips) {
  std::mt19937 random(21);
  FilterMachine m;
  for (int round = 0; round < 60; round++) {
    Bytes in = RandomBytes(random, random() % 5000, round % 3 == 0 ? 0 : 2);
    bool withE9 = round % 2;
    // The first 40 rounds stay below 0x40000000, where encoding has to succeed. The last 20 draw
    // from the full 32-bit range, where the encoder may refuse a block, and such a round is
    // skipped.
    uint32_t fileOffset = round < 40 ? uint32_t(random() % 0x40000000) : uint32_t(random());
    Bytes out(in.size());
    bool ok = EncodeE8(in.data(), out.data(), uint32_t(in.size()), fileOffset, withE9);
    if (fileOffset < 0x40000000) {
      ASSERT_TRUE(ok) << round;  // every value has a preimage below 2^31
    }
    if (!ok) continue;
    ASSERT_EQ(Decode(m, withE9 ? StandardE8E9 : StandardE8, out, 0, 0, fileOffset), in) << round;
    // In place gives the same bytes.
    Bytes inPlace = in;
    ASSERT_TRUE(EncodeE8(inPlace.data(), inPlace.data(), uint32_t(in.size()), fileOffset, withE9));
    ASSERT_EQ(inPlace, out);
  }
  // Relative calls become absolute targets: a call at 100 to +0x20.
  Bytes code(200, 0x90);
  // The opcode is at 100, so its operand fills bytes 101 to 104. The expected value counts from
  // the operand's own position: 0x20 + 101 + 0x1000 = 0x1085.
  code[100] = 0xE8;
  StoreLe32(code.data() + 101, 0x20);
  Bytes out(code.size());
  ASSERT_TRUE(EncodeE8(code.data(), out.data(), 200, 0x1000, false));
  EXPECT_EQ(LoadLe32(out.data() + 101), 0x20u + 101 + 0x1000);
  // The limit is exclusive: a block of exactly this size is already refused.
  Bytes big(kAddressFilterLimit);
  EXPECT_FALSE(EncodeE8(big.data(), big.data(), kAddressFilterLimit, 0, false));
}

TEST(FilterEncoders, Ia64RoundTrips) {
  std::mt19937 random(22);
  FilterMachine m;
  for (int round = 0; round < 30; round++) {
    // The second term adds a tail of 0 to 15 bytes that fills no 16-byte bundle and must come back
    // unchanged too. The block can also be empty.
    Bytes in = RandomBytes(random, 16 * (random() % 300) + random() % 16, 0);
    // Make branch slots likely: templates 0x10..0x1F and opcode 5 in the slots.
    for (size_t pos = 0; pos + 16 <= in.size(); pos += 16) {
      in[pos] = uint8_t(0x10 | (random() & 0xF) | (random() & 0xE0));
      // A bundle is a 5-bit template and three 41-bit slots, which start at bits 5, 46 and 87. The
      // opcode is the top four bits of a slot, so it begins at bit 42, 83 or 124; bit 124 is the
      // high nibble of byte 15, hence 0x50.
      if (random() % 2) in[pos + 15] = uint8_t((in[pos + 15] & 0x0F) | 0x50);
      if (random() % 2) in[pos + 10] = uint8_t((in[pos + 10] & 0x87) | (5 << 3));  // bits 83..86
      if (random() % 2) in[pos + 5] = uint8_t((in[pos + 5] & 0xC3) | (5 << 2));    // bits 42..45
    }
    uint32_t fileOffset = uint32_t(random());
    Bytes out(in.size());
    ASSERT_TRUE(EncodeIa64(in.data(), out.data(), uint32_t(in.size()), fileOffset));
    // An encoder that changed nothing would also pass the round trip, so larger blocks must differ
    // from their input. Short ones may hold no branch to convert.
    if (in.size() > 64) {
      EXPECT_NE(out, in);
    }
    ASSERT_EQ(Decode(m, StandardIa64, out, 0, 0, fileOffset), in) << round;
  }
}

TEST(FilterEncoders, DeltaAndAudioRoundTrip) {
  std::mt19937 random(23);
  FilterMachine m;
  // Blocks start at one byte, so the larger channel counts can exceed the block length, leaving
  // some channels without a byte.
  for (uint32_t channels : {1u, 2u, 3u, 4u, 5u, 8u, 16u, 300u}) {
    for (int flavour = 0; flavour < 2; flavour++) {
      Bytes in = RandomBytes(random, 1 + random() % 4000, flavour);
      Bytes out(in.size());
      ASSERT_TRUE(EncodeDelta(in.data(), out.data(), uint32_t(in.size()), channels));
      ASSERT_EQ(Decode(m, StandardDelta, out, channels, 0, 0), in) << channels;
      ASSERT_TRUE(EncodeAudio(in.data(), out.data(), uint32_t(in.size()), channels));
      ASSERT_EQ(Decode(m, StandardAudio, out, channels, 0, 0), in) << channels;
    }
  }
  // Long enough for the audio predictor's weights to move a lot.
  Bytes wave(0x1DFFF);
  // Even and odd bytes form two channels with different frequencies, and i / 2 is the frame
  // number. Values run from 28 to 230, so the conversion to a byte never wraps.
  for (size_t i = 0; i < wave.size(); i++)
    wave[i] = uint8_t(128 + 100 * std::sin(double(i / 2) * (i % 2 ? 0.01 : 0.037)) + random() % 3);
  Bytes out(wave.size());
  ASSERT_TRUE(EncodeAudio(wave.data(), out.data(), uint32_t(wave.size()), 2));
  EXPECT_EQ(Decode(m, StandardAudio, out, 2, 0, 0), wave);

  Bytes some(10);
  EXPECT_FALSE(EncodeDelta(some.data(), out.data(), 10, 0));
  EXPECT_FALSE(EncodeAudio(some.data(), out.data(), 10, 0));
  EXPECT_FALSE(EncodeDelta(some.data(), out.data(), 10, 0x80000000u));
  Bytes big(kDataFilterLimit), bigOut(kDataFilterLimit);
  EXPECT_FALSE(EncodeDelta(big.data(), bigOut.data(), kDataFilterLimit, 1));
  EXPECT_FALSE(EncodeAudio(big.data(), bigOut.data(), kDataFilterLimit, 1));
}

TEST(FilterEncoders, RgbRoundTrips) {
  std::mt19937 random(24);
  FilterMachine m;
  // Valid widths are multiples of three from 6 up. The largest can exceed the block, and a red
  // offset of 7 lies beyond one pixel yet must still round-trip.
  for (uint32_t width : {6u, 9u, 30u, 303u, 600u, 4998u}) {
    for (uint32_t red : {0u, 1u, 2u, 7u}) {
      Bytes in = RandomBytes(random, 1 + random() % 6000, int(random() % 2));
      Bytes out(in.size());
      ASSERT_TRUE(EncodeRgb(in.data(), out.data(), uint32_t(in.size()), width, red));
      ASSERT_EQ(Decode(m, StandardRgb, out, width, red, 0), in) << width << " " << red;
    }
  }
  Bytes some(30), out(30);
  // 0 and 3 are too small, while 7 and 8 are not multiples of three.
  for (uint32_t width : {0u, 3u, 7u, 8u}) EXPECT_FALSE(EncodeRgb(some.data(), out.data(), 30, width, 0)) << width;
}

TEST(FilterEncoders, UpperCaseRoundTrips) {
  const char text[] = "The Quick Brown FOX\x02 jumps over the lazy DOG.";
  Bytes in(text, text + sizeof text - 1);
  // Leaves room for every input byte to become two.
  Bytes out(2 * in.size());
  uint32_t n = EncodeUpperCase(in.data(), uint32_t(in.size()), out.data());
  ASSERT_GT(n, in.size());
  out.resize(n);
  // With no capital left in the encoded text, the round trip below cannot succeed by mere copying.
  for (uint8_t b : out) EXPECT_FALSE(b >= 'A' && b <= 'Z');
  FilterMachine m;
  EXPECT_EQ(Decode(m, StandardUpperCase, out, 0, 0, 0), in);
}

// --- Detection ---------------------------------------------------------

// Something like x86 code: short instructions and calls (and jumps) to
// nearby code.
Bytes FakeX86(std::mt19937& random, size_t n, bool jumps) {
  Bytes b;
  while (b.size() < n) {
    uint32_t r = random() % 10;
    if (r < 2 || (jumps && r == 2)) {
      b.push_back(r == 2 ? 0xE9 : 0xE8);
      // Displacements from -10000 to 9999 leave the upper two bytes either 00 00 or FF FF, as in
      // calls to nearby code.
      int32_t rel = int32_t(random() % 20000) - 10000;
      for (int k = 0; k < 4; k++) b.push_back(uint8_t(uint32_t(rel) >> (8 * k)));
    } else {
      // None of these opcodes is E8 or E9 and the second byte stays below 64, so stray call
      // opcodes can come only from displacement bytes.
      static const uint8_t kOps[] = {0x8B, 0x89, 0x55, 0x5D, 0xC3, 0x83, 0x48, 0x0F, 0x85, 0x74};
      b.push_back(kOps[random() % 10]);
      b.push_back(uint8_t(random() % 64));
    }
  }
  // The last instruction may run up to four bytes past n, so it is cut off here.
  b.resize(n);
  return b;
}

TEST(FilterDetection, X86) {
  std::mt19937 random(31);
  Bytes code = FakeX86(random, 60000, false);
  EXPECT_EQ(DetectX86(code.data(), uint32_t(code.size())), X86Recommendation::E8);
  code = FakeX86(random, 60000, true);
  EXPECT_EQ(DetectX86(code.data(), uint32_t(code.size())), X86Recommendation::E8E9);
  Bytes noise = RandomBytes(random, 60000, 0);
  EXPECT_EQ(DetectX86(noise.data(), uint32_t(noise.size())), X86Recommendation::None);
  const char text[] = "plain text has no call opcodes in it at all, just letters and spaces ...";
  Bytes t(text, text + sizeof text);
  EXPECT_EQ(DetectX86(t.data(), uint32_t(t.size())), X86Recommendation::None);
}

TEST(FilterDetection, DeltaChannels) {
  // A table of increasing 32-bit counters: four byte channels.
  Bytes table;
  for (uint32_t i = 0; i < 10000; i++) {
    // Four bytes apart, the low byte grows by 37 modulo 256 and the others by 0 or a carry; at a
    // distance of one, unrelated bytes would be compared.
    uint32_t v = 1000000 + i * 37;
    for (int k = 0; k < 4; k++) table.push_back(uint8_t(v >> (8 * k)));
  }
  EXPECT_EQ(DetectDeltaChannels(table.data(), uint32_t(table.size())), 4u);
  std::mt19937 random(32);
  Bytes noise = RandomBytes(random, 40000, 0);
  EXPECT_EQ(DetectDeltaChannels(noise.data(), uint32_t(noise.size())), 0u);
}

Bytes StereoWave(std::mt19937& random, size_t frames) {
  Bytes b;
  for (size_t i = 0; i < frames; i++) {
    b.push_back(uint8_t(128 + 90 * std::sin(i * 0.05) + random() % 5));
    b.push_back(uint8_t(128 + 60 * std::sin(i * 0.013 + 1) + random() % 5));
  }
  return b;
}

TEST(FilterDetection, AudioChannels) {
  std::mt19937 random(33);
  Bytes wave = StereoWave(random, 30000);
  EXPECT_EQ(DetectAudioChannels(wave.data(), uint32_t(wave.size())), 2u);
  Bytes noise = RandomBytes(random, 40000, 0);
  EXPECT_EQ(DetectAudioChannels(noise.data(), uint32_t(noise.size())), 0u);
}

// A picture whose rows resemble the row above far more than their
// neighbouring pixels: a noisy first row, drifting slowly downwards.
Bytes Image(std::mt19937& random, uint32_t widthPixels, uint32_t rows) {
  Bytes b;
  Bytes row(3 * widthPixels);
  for (auto& v : row) v = uint8_t(random());
  for (uint32_t y = 0; y < rows; y++) {
    for (size_t i = 0; i < row.size(); i++) {
      if (i % 3 == 1) row[i] = uint8_t(row[i] + int(random() % 3) - 1);  // green drifts
      // i - i % 3 + 1 is the green byte of the same pixel, for example 4 for i = 5. The first byte
      // of a pixel reads green before this row's drift, the third after it. Their own part, row[i]
      // / 4, stays constant down the column.
      uint8_t v = i % 3 == 1 ? row[i] : uint8_t(row[i] / 4 + row[i - i % 3 + 1]);  // red, blue follow it
      b.push_back(v);
    }
  }
  return b;
}

TEST(FilterDetection, RgbWidth) {
  std::mt19937 random(34);
  // Rows from 2 pixels to the longest stride looked at, images of a few rows
  // to about a megabyte, cut short in the middle of a row or not.
  struct Case {
    uint32_t widthPixels, rows, cut;
  };
  const Case cases[] = {{157, 200, 0}, {2, 3000, 0}, {64, 90, 1}, {1000, 300, 2000}, {1366, 240, 5},
                        {8191, 9, 0}, {97, 4000, 100}};
  for (const Case& c : cases) {
    Bytes image = Image(random, c.widthPixels, c.rows);
    image.resize(image.size() - c.cut);
    uint32_t row = 3 * c.widthPixels;
    RgbRecommendation r = DetectRgbWidth(image.data(), uint32_t(image.size()));
    // Either the row length in bytes or three more is accepted: 157 pixels make a row of 471, so
    // 471 and 474 both pass.
    EXPECT_TRUE(r.width == row + 3 || r.width == row) << row << ": " << r.width;
  }
  Bytes noise = RandomBytes(random, 60000, 0);
  EXPECT_EQ(DetectRgbWidth(noise.data(), uint32_t(noise.size())).width, 0u);
}

TEST(FilterDetection, ChooseFilterPicksByData) {
  std::mt19937 random(35);
  Bytes code = FakeX86(random, 50000, false);
  EXPECT_EQ(ChooseFilter(code.data(), uint32_t(code.size())).filter, StandardE8);
  Bytes wave = StereoWave(random, 30000);
  FilterChoice c = ChooseFilter(wave.data(), uint32_t(wave.size()));
  EXPECT_TRUE(c.filter == StandardAudio || c.filter == StandardDelta) << c.filter;
  // Whichever of the two filters wins, r0 must carry the channel count, the same register Decode
  // fills for them.
  EXPECT_EQ(c.r0, 2u);
  Bytes image = Image(random, 157, 200);
  c = ChooseFilter(image.data(), uint32_t(image.size()));
  EXPECT_EQ(c.filter, StandardRgb);
  Bytes noise = RandomBytes(random, 50000, 0);
  EXPECT_EQ(ChooseFilter(noise.data(), uint32_t(noise.size())).filter, StandardNone);
}

}  // namespace
}  // namespace kez
