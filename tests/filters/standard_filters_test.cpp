// The native standard filters: byte examples, size limits, hostile
// parameters, recognition of the programs, and an interpreted x86 program
// that must agree with the native one.
#include "unpack/standard_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "crypt/cpu_features.h"
#include "filter_assembler.h"
#include "pack/filter_encoders.h"
#include "pack/filter_programs.h"
#include "unpack/filter_machine.h"

namespace kez {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Assembler;
using test::Imm;
using test::Mem;
using test::MemAt;
using test::Reg;

// Runs `check` on the widest vector paths the CPU has, on the SSE2 paths and
// then on the portable ones.
template <typename Check>
void OnEveryPath(Check check) {
  bool saved = PortablePathsForced();
  struct Path {
    const char* name;
    bool sse2Only, portable;
  };
  for (Path path : {Path{"widest vector paths", false, false}, Path{"SSE2 paths", true, false},
                    Path{"portable paths", false, true}}) {
    SCOPED_TRACE(path.name);
    KeepStandardFiltersToSse2(path.sse2Only);
    ForcePortablePaths(path.portable);
    check();
    if (testing::Test::HasFatalFailure()) break;
  }
  KeepStandardFiltersToSse2(false);
  ForcePortablePaths(saved);
}

// Runs a native filter on `block` loaded at address 0, with the decoder's
// register and global-field set-up; returns the output block.
struct NativeRun {
  FilterMachine machine;

  Bytes Run(StandardFilter f, const Bytes& block, uint32_t r0 = 0, uint32_t r1 = 0,
            uint32_t fileOffset = 0, uint32_t length = UINT32_MAX) {
    machine.AllocateMemory();
    uint8_t* mem = machine.Memory();
    if (length == UINT32_MAX) length = uint32_t(block.size());
    machine.SetMemory(0, block.data(), uint32_t(block.size()));
    StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockLength, length);
    StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockStart, 0);
    uint32_t regs[8] = {r0, r1, 0, kFilterGlobalAddress, length, 0, fileOffset, kFilterStackTop};
    RunStandardFilter(f, mem, regs);
    uint32_t size = LoadLe32(mem + kFilterGlobalAddress + kGlobalBlockLength);
    uint32_t start = LoadLe32(mem + kFilterGlobalAddress + kGlobalBlockStart);
    if (uint64_t(start) + size > kFilterMemorySize) return {};
    return Bytes(mem + start, mem + start + size);
  }
  uint32_t OutputStart() {
    return LoadLe32(machine.Memory() + kFilterGlobalAddress + kGlobalBlockStart);
  }
};

TEST(StandardFilters, E8ExamplesOfAddresses) {
  NativeRun run;
  // E8E9, file offset 1000, E8 10 00 00 00 at 0: offset 1001, 16 - 1001 = -985.
  Bytes block = {0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90};
  EXPECT_EQ(run.Run(StandardE8E9, block, 0, 0, 1000),
            (Bytes{0xE8, 0x27, 0xFC, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90}));
  // a = -5 at offset 3 stays (a + offset < 0); at offset 10 it becomes 16 777 211.
  block = {0xE8, 0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(run.Run(StandardE8, block, 0, 0, 2), block);
  EXPECT_EQ(run.Run(StandardE8, block, 0, 0, 9), (Bytes{0xE8, 0xFB, 0xFF, 0xFF, 0x00, 0, 0, 0, 0}));
  // Values at or above 2^24 stay.
  block = {0xE8, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(run.Run(StandardE8, block, 0, 0, 0), block);
  // E9 counts only for E8E9; the four address bytes are not scanned for markers.
  block = {0xE9, 0x10, 0, 0, 0, 0xE8, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(run.Run(StandardE8, block, 0, 0, 0),
            (Bytes{0xE9, 0x10, 0, 0, 0, 0xE8, 0xE2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run.Run(StandardE8E9, block, 0, 0, 0),
            (Bytes{0xE9, 0x0F, 0, 0, 0, 0xE8, 0xE2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StandardFilters, E8LeavesTheLastFourBytes) {
  NativeRun run;
  Bytes block = {0, 0, 0, 0, 0xE8, 0x10, 0x00, 0x00};
  EXPECT_EQ(run.Run(StandardE8, block), block);
  block = {0, 0, 0, 0xE8, 0x10, 0x00, 0x00, 0x00};  // one earlier: converted
  EXPECT_EQ(run.Run(StandardE8, block), (Bytes{0, 0, 0, 0xE8, 0x0C, 0x00, 0x00, 0x00}));
}

TEST(StandardFilters, DeltaAndUpperCaseExamples) {
  NativeRun run;
  EXPECT_EQ(run.Run(StandardDelta, {1, 1, 1}, 1), (Bytes{255, 254, 253}));
  EXPECT_EQ(run.OutputStart(), 3u);
  // Two channels: the block holds channel 0's bytes, then channel 1's.
  EXPECT_EQ(run.Run(StandardDelta, {1, 1, 2, 2}, 2), (Bytes{255, 254, 254, 252}));
  EXPECT_EQ(run.Run(StandardUpperCase, {'x', 2, 0x61, 2, 2, 'y'}), (Bytes{'x', 0x41, 2, 'y'}));
  EXPECT_EQ(run.OutputStart(), 6u);
}

TEST(StandardFilters, RgbExamples) {
  // Computed by hand from the predictor's rules: with R[0] = 6 bytes below
  // position 6 use the previous byte of their channel, later ones the
  // three-way choice; with R[1] = 0 green is added to red and blue.
  const Bytes block = {0xFF, 0xFE, 0x03, 0x10, 0xF0, 0x22, 0x01, 0x80, 0x7F, 0x05, 0xFA, 0x33};
  NativeRun run;
  EXPECT_EQ(run.Run(StandardRgb, block, 6, 100),
            (Bytes{0x01, 0x10, 0x81, 0x03, 0xEE, 0x7C, 0x00, 0xED, 0x82, 0xF0, 0x6D, 0x4F}));
  EXPECT_EQ(run.Run(StandardRgb, block, 6, 0),
            (Bytes{0x11, 0x10, 0x91, 0xF1, 0xEE, 0x6A, 0xED, 0xED, 0x6F, 0x5D, 0x6D, 0xBC}));
  EXPECT_EQ(run.OutputStart(), 12u);
}

TEST(StandardFilters, AudioExample) {
  const Bytes in = {
      0x00, 0x82, 0xB7, 0x0E, 0xEE, 0x23, 0x7F, 0x1A, 0x50, 0x39, 0x46, 0xBE, 0xF0, 0x7E, 0xC2, 0x69,
      0x34, 0x7F, 0x06, 0x6E, 0x8C, 0xD0, 0x8F, 0x5D, 0xC7, 0xAF, 0x51, 0x24, 0x47, 0xE3, 0xD2, 0x40,
      0x43, 0x00, 0x02, 0xF5, 0x6B, 0x6E, 0x54, 0x55, 0x18, 0x94, 0xA0, 0x65, 0x68, 0x3B, 0x5D, 0x64,
      0xC4, 0x98, 0x5E, 0x0B, 0xB8, 0xD4, 0x54, 0x81, 0x4A, 0x87, 0x21, 0xA9, 0xA4, 0x9A, 0x01, 0xAD,
      0x21, 0xC7, 0x9E, 0xB5, 0x9C, 0xF6, 0xEA, 0xA1, 0x5E, 0xF6, 0xF1, 0x0D, 0x5A, 0x1D, 0x83, 0x0B};
  const Bytes want = {
      0x00, 0xE8, 0x7E, 0x54, 0xC7, 0xB4, 0xB9, 0x4F, 0xCB, 0xE7, 0xA8, 0xAC, 0x29, 0x4F, 0x0F, 0xEB,
      0xBF, 0x27, 0x86, 0x8F, 0x40, 0x31, 0x82, 0x26, 0x92, 0x6E, 0x14, 0x9A, 0x52, 0x46, 0xE9, 0xC5,
      0xB5, 0x7B, 0x36, 0xF4, 0x30, 0xD3, 0xC2, 0x2A, 0x36, 0x86, 0x66, 0xEC, 0xD7, 0xEB, 0x7A, 0x3E,
      0xB3, 0x1D, 0x04, 0x56, 0xB3, 0xB8, 0x8F, 0x03, 0x48, 0x67, 0x65, 0x71, 0x93, 0x87, 0x53, 0xE6,
      0x10, 0x88, 0x07, 0x9B, 0x03, 0x92, 0x0D, 0x93, 0xA3, 0x35, 0x27, 0x19, 0xC3, 0x8A, 0x61, 0x87};
  NativeRun run;
  EXPECT_EQ(run.Run(StandardAudio, in, 2), want);
}

TEST(StandardFilters, Ia64ChangesBranchTargetsOnly) {
  // Template 0x10 (mask 4): slot 2 only. Opcode 5 at bits 124..127, the
  // 20-bit target at bits 100..119.
  Bytes block(48, 0);
  block[0] = 0x10;
  block[15] = 0x50;                   // bits 124..127 = 5
  block[12] = 0x30;                   // target bits 100..103 = 3
  Bytes other = block;
  other[0] = 0x14;                    // template 0x14: mask 0, untouched
  NativeRun run;
  // File offset 0x20: the first bundle subtracts 2, the second 3.
  Bytes both = block;
  both.resize(32);
  for (int i = 0; i < 16; i++) both[16 + i] = block[i];
  both.resize(48, 0);
  Bytes out = run.Run(StandardIa64, both, 0, 0, 0x20);
  EXPECT_EQ(out[12], 0x10);           // 3 - 2 = 1
  EXPECT_EQ(out[16 + 12], 0x00);      // 3 - 3 = 0
  EXPECT_EQ(out[16 + 13], 0x00);
  out = run.Run(StandardIa64, both, 0, 0, 0x40);  // 3 - 4 wraps in 20 bits
  EXPECT_EQ(out[12], 0xF0);
  EXPECT_EQ(out[13], 0xFF);
  EXPECT_EQ(out[14] & 0x0F, 0x0F);
  EXPECT_EQ(out[15], 0x50);           // the opcode bits stay
  EXPECT_EQ(run.Run(StandardIa64, other, 0, 0, 0x40), other);
}

TEST(StandardFilters, SizeLimits) {
  NativeRun run;
  // Address filters: blocks of 0x3C000 bytes or more, or below 4 (21), pass.
  Bytes big(kAddressFilterLimit, 0);
  big[0] = 0xE8;
  big[1] = 5;
  EXPECT_EQ(run.Run(StandardE8, big, 0, 0, 0)[1], 5);
  big.pop_back();
  EXPECT_EQ(run.Run(StandardE8, big, 0, 0, 0)[1], 4);
  EXPECT_EQ(run.Run(StandardE8, {0xE8, 1, 0}), (Bytes{0xE8, 1, 0}));
  // A negative length counts as small.
  run.Run(StandardE8, {0xE8, 1, 0, 0, 0, 0}, 0, 0, 0, 0x80000006u);
  EXPECT_EQ(run.machine.Memory()[1], 1);

  // Data filters: at 0x1E000 the output start is still set for delta,
  // audio and rgb; upper case leaves the block as it was.
  for (StandardFilter f : {StandardDelta, StandardAudio, StandardRgb}) {
    run.Run(f, {}, 1, 0, 0, kDataFilterLimit);
    EXPECT_EQ(run.OutputStart(), kDataFilterLimit) << f;
  }
  run.Run(StandardUpperCase, {}, 0, 0, 0, kDataFilterLimit);
  EXPECT_EQ(run.OutputStart(), 0u);
  EXPECT_EQ(LoadLe32(run.machine.Memory() + kFilterGlobalAddress + kGlobalBlockLength), kDataFilterLimit);
  // Just below the limit they work.
  Bytes block(kDataFilterLimit - 1, 1);
  Bytes out = run.Run(StandardDelta, block, 1);
  ASSERT_EQ(out.size(), block.size());
  EXPECT_EQ(out.back(), uint8_t(-int(block.size())));
  // RGB with a negative red position does nothing more than set the start.
  run.Run(StandardRgb, {1, 2, 3, 4, 5, 6}, 6, 0xFFFFFFFF);
  EXPECT_EQ(run.OutputStart(), 6u);
}

TEST(StandardFilters, HostileParametersStayInsideTheBlockArea) {
  // Whatever R[0] and R[1] say, a data filter writes only [size, 2 * size)
  // and the output fields, and it finishes promptly.
  const uint32_t values[] = {0, 1, 2, 3, 5, 0x7FFFFFFF, 0x80000000u, 0x80000005u, 0xFFFFFFFD,
                             0xFFFFFFFF, 1000, 0x3C000, 0x40003};
  std::mt19937 random(3);
  Bytes block(300);
  for (auto& b : block) b = uint8_t(random());
  NativeRun run;
  run.machine.AllocateMemory();
  uint8_t* mem = run.machine.Memory();
  for (StandardFilter f : {StandardDelta, StandardAudio, StandardRgb, StandardUpperCase}) {
    for (uint32_t r0 : values) {
      for (uint32_t r1 : {0u, 2u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
        memset(mem, 0xA5, kFilterMemoryAllocation);
        run.Run(f, block, r0, r1);
        uint32_t changed = 0;
        for (uint32_t i = 2 * uint32_t(block.size()); i < kFilterMemoryAllocation; i++) {
          bool field = i >= kFilterGlobalAddress + kGlobalBlockLength && i < kFilterGlobalAddress + kGlobalBlockStart + 4;
          if (!field && mem[i] != 0xA5 && !changed) changed = i;
        }
        ASSERT_EQ(changed, 0u) << "filter " << f << " r0 " << r0 << " r1 " << r1;
      }
    }
  }
}

// The data filters step by step, one byte at a time, on the
// whole machine memory (references to the row above wrap around it).
void PlainAudio(uint8_t* mem, uint32_t size, uint32_t channels) {
  StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockStart, size);
  if (size >= kDataFilterLimit) return;
  uint32_t src = 0;
  // Channels at or past the size have no samples.
  for (uint64_t c = 0; c < channels && c < size; c++) {
    int32_t prevByte = 0, prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
    uint32_t dif[7] = {};
    for (uint64_t i = c, n = 0; i < size; i += channels, n++) {
      d3 = d2;
      d2 = prevDelta - d1;
      d1 = prevDelta;
      uint32_t predicted = ((8u * uint32_t(prevByte) + uint32_t(k1 * d1) + uint32_t(k2 * d2) +
                             uint32_t(k3 * d3)) >> 3) & 0xFF;
      uint32_t cur = mem[src++];
      mem[size + i] = uint8_t(predicted - cur);
      prevDelta = int8_t(uint8_t(predicted - cur - uint32_t(prevByte)));
      prevByte = int32_t(predicted) - int32_t(cur);
      int32_t d = int8_t(uint8_t(cur)) * 8;
      const int32_t e[7] = {d, d - d1, d + d1, d - d2, d + d2, d - d3, d + d3};
      for (int k = 0; k < 7; k++) dif[k] += uint32_t(std::abs(e[k]));
      if ((n & 31) == 0) {
        int j = 0;
        for (int k = 1; k < 7; k++)
          if (dif[k] < dif[j]) j = k;
        for (uint32_t& x : dif) x = 0;
        if (j == 1 && k1 >= -16) k1--;
        if (j == 2 && k1 < 16) k1++;
        if (j == 3 && k2 >= -16) k2--;
        if (j == 4 && k2 < 16) k2++;
        if (j == 5 && k3 >= -16) k3--;
        if (j == 6 && k3 < 16) k3++;
      }
    }
  }
}

void PlainDelta(uint8_t* mem, uint32_t size, uint32_t r0) {
  StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockStart, size);
  if (size >= kDataFilterLimit) return;
  int32_t channels = int32_t(r0);
  uint32_t src = 0;
  for (int64_t c = 0; c < channels && c < int64_t(size); c++) {
    uint8_t prev = 0;
    for (uint64_t dest = size + uint64_t(c); dest < 2ull * size; dest += uint64_t(channels)) {
      prev = uint8_t(prev - mem[src++]);
      mem[dest] = prev;
    }
  }
}

void PlainRgb(uint8_t* mem, uint32_t size, uint32_t r0, uint32_t r1) {
  StoreLe32(mem + kFilterGlobalAddress + kGlobalBlockStart, size);
  uint32_t width = r0 - 3;
  if (size >= kDataFilterLimit || int32_t(r1) < 0) return;
  auto out = [&](int32_t i) -> uint8_t& { return mem[(size + uint32_t(i)) & kFilterMemoryMask]; };
  uint32_t src = 0;
  for (uint32_t c = 0; c < 3; c++) {
    int32_t prev = 0;
    for (uint32_t i = c; i < size; i += 3) {
      int32_t prediction = prev;
      int32_t u = int32_t(i - width);
      if (u >= 3) {
        int32_t up = out(u), upLeft = out(u - 3);
        int32_t pred = prev + up - upLeft;
        int32_t pa = std::abs(pred - prev), pb = std::abs(pred - up), pc = std::abs(pred - upLeft);
        prediction = pa <= pb && pa <= pc ? prev : pb <= pc ? up : upLeft;
      }
      prev = (prediction - mem[src++]) & 0xFF;
      out(int32_t(i)) = uint8_t(prev);
    }
  }
  for (int64_t i = int32_t(r1); i < int64_t(size) - 2; i += 3) {
    uint8_t g = out(int32_t(i + 1));
    out(int32_t(i)) = uint8_t(out(int32_t(i)) + g);
    out(int32_t(i + 2)) = uint8_t(out(int32_t(i + 2)) + g);
  }
}

// Blocks of the data filters: random bytes, and bytes the encoder made from
// smooth and from square waves, which drive the audio weights to their
// limits and the image predictor through all three choices.
Bytes FilterInput(int kind, uint32_t size, uint32_t param, std::mt19937& random) {
  Bytes raw(size);
  for (uint32_t i = 0; i < size; i++) {
    switch (kind) {
      case 0: raw[i] = uint8_t(random()); break;
      case 1: raw[i] = uint8_t(int32_t(100 * std::sin(i * 0.01 + (i % 7))) + int32_t(random() & 3)); break;
      default: raw[i] = uint8_t((i / 50) % 2 ? 250 : 3); break;
    }
  }
  if (kind == 0 || size == 0) return raw;
  Bytes packed(size);
  bool ok = param < 0x1000 && param % 3 == 0 && param >= 6 ? EncodeRgb(raw.data(), packed.data(), size, param, 0)
                                                           : EncodeAudio(raw.data(), packed.data(), size, param);
  return ok ? packed : raw;
}

void DataFiltersAgainstPlainSteps() {
  // Whole memories are compared: output, output fields and everything the
  // filters must leave alone, with the output area holding old bytes first.
  std::mt19937 random(11);
  FilterMachine fast, plain;
  fast.AllocateMemory();
  plain.AllocateMemory();
  Bytes junk(kFilterMemoryAllocation);
  for (uint8_t& x : junk) x = uint8_t(random());
  auto compare = [&](StandardFilter f, const Bytes& block, uint32_t length, uint32_t r0, uint32_t r1) {
    uint8_t* a = fast.Memory();
    uint8_t* b = plain.Memory();
    std::memcpy(a, junk.data(), kFilterMemoryAllocation);
    if (!block.empty()) std::memcpy(a, block.data(), block.size());
    std::memcpy(b, a, kFilterMemoryAllocation);
    uint32_t regs[8] = {r0, r1, 0, kFilterGlobalAddress, length, 0, 0, kFilterStackTop};
    RunStandardFilter(f, a, regs);
    if (f == StandardAudio)
      PlainAudio(b, length, r0);
    else if (f == StandardDelta)
      PlainDelta(b, length, r0);
    else
      PlainRgb(b, length, r0, r1);
    if (std::memcmp(a, b, kFilterMemoryAllocation) == 0) return testing::AssertionSuccess();
    uint32_t diff = 0;
    while (a[diff] == b[diff]) diff++;
    return testing::AssertionFailure() << "first difference at " << diff;
  };
  const uint32_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 31, 32, 33, 34, 63, 65, 97, 300, 1001, 4099, 20000};
  const uint32_t audioChannels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 33, 1000, 0x80000000u, 0xFFFFFFFF};
  for (int kind = 0; kind < 3; kind++) {
    for (uint32_t size : sizes) {
      for (uint32_t channels : audioChannels) {
        Bytes block = FilterInput(kind, size, channels, random);
        ASSERT_TRUE(compare(StandardAudio, block, size, channels, 0))
            << "kind " << kind << " size " << size << " channels " << channels;
        ASSERT_TRUE(compare(StandardDelta, block, size, channels, 0))
            << "delta, kind " << kind << " size " << size << " channels " << channels;
      }
      // Channel counts near the size: one or two samples per channel.
      for (uint32_t channels : {size - 1, size, size + 1, size / 2, size / 2 + 1}) {
        Bytes block = FilterInput(0, size, 0, random);
        ASSERT_TRUE(compare(StandardAudio, block, size, channels, 0)) << "size " << size << " channels " << channels;
        ASSERT_TRUE(compare(StandardDelta, block, size, channels, 0)) << "size " << size << " channels " << channels;
      }
      const uint32_t widths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 18, 30, 303, 304, size + 3, size + 7,
                                 0x7FFFFFFF, 0x80000002u, 0x80000003u, 0xFFFFFFFF};
      for (uint32_t r0 : widths) {
        for (uint32_t r1 : {0u, 1u, 5u, 0x80000000u}) {
          Bytes block = FilterInput(kind, size, r0, random);
          ASSERT_TRUE(compare(StandardRgb, block, size, r0, r1))
              << "kind " << kind << " size " << size << " r0 " << r0 << " r1 " << r1;
        }
      }
    }
  }
  // The largest block, for the long loops.
  const uint32_t big = kDataFilterLimit - 1;
  for (int kind = 0; kind < 3; kind++) {
    for (uint32_t channels : {1u, 2u, 4u, 6u}) {
      EXPECT_TRUE(compare(StandardAudio, FilterInput(kind, big, channels, random), big, channels, 0));
      EXPECT_TRUE(compare(StandardDelta, FilterInput(kind, big, channels, random), big, channels, 0));
    }
    for (uint32_t r0 : {3075u, 3076u, 1203u})
      EXPECT_TRUE(compare(StandardRgb, FilterInput(kind, big, r0, random), big, r0, 2));
  }
}

TEST(StandardFilters, DataFiltersMatchTheirPlainSteps) { OnEveryPath(DataFiltersAgainstPlainSteps); }

TEST(StandardFilters, ProgramsAreRecognised) {
  uint32_t count = 0;
  const StandardFilterSignature* table = StandardFilterSignatures(&count);
  ASSERT_EQ(count, 7u);
  FilterMachine machine;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t code[kMaxStandardProgramLength];
    uint32_t length = 0;
    ASSERT_TRUE(StandardFilterProgram(table[i].filter, code, &length)) << table[i].filter;
    EXPECT_EQ(length, table[i].length);
    EXPECT_EQ(IdentifyStandardFilter(code, length), table[i].filter);
    uint8_t x = 0;
    for (uint32_t k = 1; k < length; k++) x ^= code[k];
    EXPECT_EQ(x, code[0]) << "check byte";

    FilterProgram p;
    machine.PrepareProgram(code, length, p);
    ASSERT_EQ(p.CommandCount, 2u);
    EXPECT_EQ(p.Commands[0].opcode, uint32_t(OpStandard));
    EXPECT_EQ(p.Commands[0].first.value, uint32_t(table[i].filter));
    EXPECT_EQ(p.StaticData.Count(), 0u);

    // One changed byte: not recognised any more.
    code[length / 2] ^= 0x40;
    EXPECT_EQ(IdentifyStandardFilter(code, length), StandardNone);
    code[length / 2] ^= 0x40;
    // Recognised or not, the check byte decides whether anything runs.
    code[0] ^= 1;
    machine.PrepareProgram(code, length, p);
    EXPECT_EQ(p.CommandCount, 1u);
  }
  uint8_t code[kMaxStandardProgramLength];
  uint32_t length = 0;
  EXPECT_FALSE(StandardFilterProgram(StandardNone, code, &length));
  EXPECT_FALSE(StandardFilterProgram(StandardFilter(9), code, &length));
}

TEST(StandardFilters, UnrecognisedFormOfAStandardProgramIsInterpreted) {
  // Without the recognition, the standard program is only static data and a
  // return: the block passes unchanged.
  uint8_t code[kMaxStandardProgramLength];
  uint32_t length = 0;
  ASSERT_TRUE(StandardFilterProgram(StandardDelta, code, &length));
  std::vector<uint8_t> longer(code, code + length);
  longer.push_back(0);  // same check byte, other length
  FilterMachine machine;
  FilterProgram p;
  machine.PrepareProgram(longer.data(), uint32_t(longer.size()), p);
  ASSERT_EQ(p.CommandCount, 1u);
  EXPECT_EQ(p.Commands[0].opcode, uint32_t(OpRet));
  // Static data from bit 19 to the end; the last byte read is padded with zeros.
  EXPECT_EQ(p.StaticData.Count(), longer.size() - 2);
}

TEST(StandardFilters, RecognisedProgramRunsThroughTheMachine) {
  uint8_t code[kMaxStandardProgramLength];
  uint32_t length = 0;
  ASSERT_TRUE(StandardFilterProgram(StandardDelta, code, &length));
  FilterMachine machine;
  FilterProgram table, pending;
  machine.PrepareProgram(code, length, table);
  pending.BorrowCommands(table);
  pending.InitRegisters[0] = 1;
  pending.InitRegisters[3] = kFilterGlobalAddress;
  pending.InitRegisters[4] = 3;
  pending.GlobalData.Grow(kFilterFixedGlobalSize);
  memset(pending.GlobalData.Data(), 0, kFilterFixedGlobalSize);
  SetGlobalField(pending.GlobalData, kGlobalBlockLength, 3);
  const uint8_t block[] = {1, 1, 1};
  machine.SetMemory(0, block, 3);
  machine.ExecuteProgram(pending);
  ASSERT_EQ(pending.FilteredDataSize, 3u);
  EXPECT_EQ(pending.FilteredData, machine.Memory() + 3);
  EXPECT_EQ(Bytes(pending.FilteredData, pending.FilteredData + 3), (Bytes{255, 254, 253}));
}

// The x86 call transform written for the machine itself.
Bytes X86Program(bool withE9) {
  Assembler as;
  auto loop = as.NewLabel(), marker = as.NewLabel(), positive = as.NewLabel(), skip = as.NewLabel(),
       end = as.NewLabel();
  as.Op(OpMov, Reg(0), Imm(0));                  // pos
  as.Op(OpCmp, Reg(4), Imm(kAddressFilterLimit));
  as.Op(OpJae, Assembler::Label(end));           // unsigned: also every negative size
  as.Op(OpCmp, Reg(4), Imm(4));
  as.Op(OpJb, Assembler::Label(end));
  as.Op(OpMov, Reg(5), Reg(4));
  as.Op(OpSub, Reg(5), Imm(4));                  // scan limit
  as.Bind(loop);
  as.Op(OpCmp, Reg(0), Reg(5));
  as.Op(OpJae, Assembler::Label(end));
  as.Op(OpMovzx, Reg(1), Mem(0));
  as.Op(OpInc, Reg(0));
  as.Op(OpCmp, Reg(1), Imm(0xE8));
  as.Op(OpJz, Assembler::Label(marker));
  as.Op(OpCmp, Reg(1), Imm(withE9 ? 0xE9 : 0xE8));
  as.Op(OpJnz, Assembler::Label(loop));
  as.Bind(marker);
  as.Op(OpMov, Reg(2), Mem(0));                  // a
  as.Op(OpMov, Reg(3), Reg(0));
  as.Op(OpAdd, Reg(3), Reg(6));                  // offset = pos + file offset
  as.Op(OpTest, Reg(2), Imm(0x80000000u));
  as.Op(OpJz, Assembler::Label(positive));
  as.Op(OpMov, Reg(1), Reg(2));
  as.Op(OpAdd, Reg(1), Reg(3));
  as.Op(OpJs, Assembler::Label(skip));           // a + offset < 0: unchanged
  as.Op(OpAdd, Reg(2), Imm(0x1000000));
  as.Op(OpMov, Mem(0), Reg(2));
  as.Op(OpJmp, Assembler::Label(skip));
  as.Bind(positive);
  as.Op(OpCmp, Reg(2), Imm(0x1000000));
  as.Op(OpJae, Assembler::Label(skip));
  as.Op(OpSub, Reg(2), Reg(3));
  as.Op(OpMov, Mem(0), Reg(2));
  as.Bind(skip);
  as.Op(OpAdd, Reg(0), Imm(4));
  as.Op(OpJmp, Assembler::Label(loop));
  as.Bind(end);
  as.Op(OpRet);
  return as.Encode();
}

void X86ProgramAgainstTheNativeFilter() {
  std::mt19937 random(11);
  for (bool withE9 : {false, true}) {
    Bytes code = X86Program(withE9);
    ASSERT_EQ(IdentifyStandardFilter(code.data(), uint32_t(code.size())), StandardNone);
    FilterMachine interpreted;
    FilterProgram program;
    interpreted.PrepareProgram(code.data(), uint32_t(code.size()), program);
    for (int round = 0; round < 36; round++) {
      // Short blocks too: markers in the last bytes, where the scan ends.
      Bytes block(4 + random() % (round % 3 ? 3000 : 40));
      for (auto& b : block) {
        uint32_t r = random() % 16;
        b = r < 3 ? 0xE8 : r < 5 ? 0xE9 : r < 8 ? 0x00 : r < 10 ? 0xFF : uint8_t(random());
      }
      uint32_t fileOffset = round % 12 < 4 ? random() % 5000 : round % 12 < 8 ? uint32_t(random()) : 0xFFFFFFF0u;
      NativeRun native;
      Bytes want = native.Run(withE9 ? StandardE8E9 : StandardE8, block, 0, 0, fileOffset);

      interpreted.SetMemory(0, block.data(), uint32_t(block.size()));
      FilterProgram run;
      run.BorrowCommands(program);
      run.InitRegisters[3] = kFilterGlobalAddress;
      run.InitRegisters[4] = uint32_t(block.size());
      run.InitRegisters[6] = fileOffset;
      run.GlobalData.Grow(kFilterFixedGlobalSize);
      memset(run.GlobalData.Data(), 0, kFilterFixedGlobalSize);
      SetGlobalField(run.GlobalData, kGlobalBlockLength, uint32_t(block.size()));
      interpreted.ExecuteProgram(run);
      ASSERT_EQ(Bytes(run.FilteredData, run.FilteredData + run.FilteredDataSize), want)
          << "round " << round << " e9 " << withE9;
    }
  }
}

TEST(StandardFilters, InterpretedX86ProgramMatchesTheNativeFilter) {
  OnEveryPath(X86ProgramAgainstTheNativeFilter);
}

}  // namespace
}  // namespace kez
