// The encoder's slot mapping against the format's tables, and the filter
// record layout pinned bit by bit.
#include <gtest/gtest.h>

#include "lzpack_util.h"
#include "pack/filter_programs.h"
#include "pack/lz_encoder_filters.h"
#include "pack/lz_encoder_format.h"

namespace kez::test {
namespace {

using namespace lzformat;

TEST(LzFormat, SlotsAgreeWithTheBaseTables) {
  for (uint32_t v = 0; v < 256; v++) {
    int s = LengthSlot(v);
    ASSERT_GE(v, kLengthBase[s]);
    ASSERT_LT(v, kLengthBase[s] + (1u << kLengthExtraBits[s]));
  }
  for (uint32_t v = 0; v < 4194304; v += (v < 70000 ? 1 : 61)) {
    int s = DistanceSlot(v);
    ASSERT_GE(v, kDistanceSlots.base[s]) << v;
    ASSERT_LT(v, kDistanceSlots.base[s] + (1u << kDistanceSlots.extraBits[s])) << v;
  }
  EXPECT_EQ(DistanceSlot(4194303), 59);
  for (uint32_t d = 1; d <= 256; d++) {
    int s = ShortSlot(d);
    ASSERT_GE(d - 1, kShortDistanceBase[s]);
    ASSERT_LT(d - 1, kShortDistanceBase[s] + (1u << kShortDistanceExtraBits[s]));
  }
  EXPECT_EQ(MinMatchLength(8191), 3u);
  EXPECT_EQ(MinMatchLength(8192), 4u);
  EXPECT_EQ(MinMatchLength(262144), 5u);
}

// First use of the delta filter on a 1000-byte block with 4 channels, then a
// second block of the same length: the layout of what follows symbol 257.
TEST(LzFilterRecord, LayoutOfNewAndReusedFilter) {
  LzFilterStage::TableState table;
  GrowableArray<uint8_t> out;
  LzFilterBlock block{0, 1000, StandardDelta, 4, 0};
  uint32_t size = LzFilterStage::BuildRecord(table, block, out);

  uint8_t program[kMaxStandardProgramLength];
  uint32_t programLength = 0;
  ASSERT_TRUE(StandardFilterProgram(StandardDelta, program, &programLength));
  ASSERT_EQ(programLength, 29u);
  // Body bits: start 0 = 00 0000; length 1000 = 10 0000001111101000;
  // register mask 0000001; R[0] = 4 = 00 0100; program length 29 =
  // 01 00011101; then the 29 program bytes; 47 + 232 = 279 bits = 35 bytes.
  // F = 0x20 (length) | 0x10 (registers) | 6 (body length in the next byte).
  ASSERT_EQ(size, 2u + 35u);
  EXPECT_EQ(out[0], 0x36);
  EXPECT_EQ(out[1], 35 - 7);
  // 000000 10 | 00000011 | 11101000 | 0000001 0 | 0 0100 01 0 | 0011101 p...
  EXPECT_EQ(out[2], 0x02);
  EXPECT_EQ(out[3], 0x03);
  EXPECT_EQ(out[4], 0xE8);
  EXPECT_EQ(out[5], 0x02);
  EXPECT_EQ(out[6], 0x22);
  EXPECT_EQ(out[7], (0x1D << 1) | (program[0] >> 7));
  EXPECT_EQ(table.tableSize, 1u);

  // Same filter, same length: no number, no length, only the registers.
  GrowableArray<uint8_t> again;
  size = LzFilterStage::BuildRecord(table, block, again);
  // F = 0x10 | 1 (two body bytes): 000000 | 0000001 | 00 0100 -> 19 bits, 3 bytes.
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(again[0], 0x12);
  EXPECT_EQ(again[1], 0x00);
  EXPECT_EQ(again[2], 0x08);
  EXPECT_EQ(again[3], 0x80);

  // Another filter kind gets number 1, named explicitly (0x80, number + 1 = 2).
  GrowableArray<uint8_t> e8;
  LzFilterBlock code{5000, 70000, StandardE8, 0, 0};
  LzFilterStage::BuildRecord(table, code, e8);
  EXPECT_EQ(e8[0] & 0xF8, 0xA0);
  EXPECT_EQ(table.tableSize, 2u);
  EXPECT_EQ(table.lastNumber, 1u);
}

}  // namespace
}  // namespace kez::test
