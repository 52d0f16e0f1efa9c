// The memory pool's exact accounting: size classes, the layout of a fresh
// pool, splitting, merging, and borrowing from the text area.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "os/large_block.h"
#include "unpack/ppm_memory_pool.h"

namespace kez {
namespace {

constexpr uint32_t kUnit = PpmMemoryPool::kUnitSize;

TEST(PpmPool, SizeClasses) {
  const int expected[] = {0, 1, 2, 3, 4, 4};  // 5 units round up to the 6-unit class
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(PpmMemoryPool::kUnitsClass[k - 1], expected[k - 1]) << k;
  EXPECT_EQ(PpmMemoryPool::kUnitsClass[127], 37);
  EXPECT_EQ(PpmMemoryPool::kClassUnits[37], 128);
  for (int k = 1; k <= 128; ++k) {
    int c = PpmMemoryPool::kUnitsClass[k - 1];
    EXPECT_GE(PpmMemoryPool::kClassUnits[c], k);
    if (c > 0) {
      EXPECT_LT(PpmMemoryPool::kClassUnits[c - 1], k);
    }
  }
}

TEST(PpmPool, OneMegabyteLayout) {
  PpmMemoryPool pool;
  ASSERT_TRUE(pool.StartPool(1));
  pool.InitPool();
  EXPECT_EQ(pool.PoolBytes(), 1048576u);
  EXPECT_EQ(pool.UnitsBase(), 131128u);  // 1 048 576 - 84 * 10 922
  EXPECT_EQ(pool.LowUnit(), 131128u);
  EXPECT_EQ(pool.ReserveBase(), 131128u);
  EXPECT_EQ(pool.HighUnit(), 1048576u);
  EXPECT_EQ((pool.HighUnit() - pool.UnitsBase()) / kUnit, 76454u);
  EXPECT_EQ(pool.TextPos(), 0u);
  // The allocation is the size rounded down to units plus one unit.
  EXPECT_EQ(pool.PoolEnd(), 1048576u / kUnit * kUnit);

  // Contexts come from the top, blocks from the bottom of the gap.
  EXPECT_EQ(pool.TakeContext(), 1048576u - kUnit);
  EXPECT_EQ(pool.TakeUnits(5), 131128u);  // takes the 6-unit class
  EXPECT_EQ(pool.LowUnit(), 131128u + 6 * kUnit);
}

TEST(PpmPool, StartPoolKeepsSameSizeAndClampsHostileSizes) {
  PpmMemoryPool pool;
  pool.StartPool(2);
  uint8_t* base = pool.Base();
  pool.StartPool(2);
  EXPECT_EQ(pool.Base(), base);
  pool.StartPool(1000);  // beyond the format's largest pool
  EXPECT_EQ(pool.PoolBytes(), 256u << 20);
  pool.StopPool();
  EXPECT_EQ(pool.PoolBytes(), 0u);
  EXPECT_EQ(pool.Base(), nullptr);
}

TEST(PpmPool, LargeBlocksAreZeroedAndWhollyUsable) {
  // Sizes that are and are not whole large pages; the block must be usable
  // to its last byte and read as zero before the first write.
  for (size_t size : {size_t{1}, size_t{4096}, (size_t{3} << 20) + 12, size_t{8} << 20}) {
    uint8_t* block = static_cast<uint8_t*>(os::AllocateLargeBlock(size));
    ASSERT_NE(block, nullptr) << size;
    size_t nonZero = 0;
    for (size_t i = 0; i < size; i += 509) nonZero += block[i] != 0;
    EXPECT_EQ(nonZero, 0u) << size;
    EXPECT_EQ(block[size - 1], 0) << size;
    std::memset(block, 0xA5, size);
    EXPECT_EQ(block[size - 1], 0xA5);
    os::FreeLargeBlock(block, size);
  }
  os::FreeLargeBlock(nullptr, 1);  // ignored
}

TEST(PpmPool, ResizedPoolsKeepTheirZeroedTail) {
  // Each new size replaces the block; the bytes past the units area (read as
  // a stamp while merging) are zero every time, also after the pool was used.
  PpmMemoryPool pool;
  for (uint32_t mb : {3u, 1u, 256u, 2u}) {
    ASSERT_TRUE(pool.StartPool(mb));
    pool.InitPool();
    const uint32_t end = pool.PoolEnd() + kUnit;
    for (uint32_t at = pool.PoolBytes(); at < end; ++at) EXPECT_EQ(pool.Base()[at], 0) << mb << " " << at;
    // The next size must not see this.
    std::memset(pool.Base() + pool.PoolBytes() - 4096, 0x5A, 4096);
  }
}

TEST(PpmPool, SplitFreeFilesTheRest) {
  PpmMemoryPool pool;
  pool.StartPool(1);
  pool.InitPool();
  uint32_t b = pool.TakeUnits(8);  // class 5
  pool.SplitFree(b, 5, 1);         // keep 2 units
  EXPECT_EQ(pool.FreeListHead(4), b + 2 * kUnit);  // the 6-unit rest is class 4
  EXPECT_EQ(pool.FreeListLength(4), 1u);

  // A rest that is no class of its own is filed as two blocks: 24 - 3 = 21
  // is a class, 18 - 1 = 17 is not: 15 + 2.
  uint32_t c = pool.TakeUnits(18);  // class 9
  pool.SplitFree(c, 9, 0);
  EXPECT_EQ(pool.FreeListHead(8), c + kUnit);            // 15 units
  EXPECT_EQ(pool.FreeListHead(1), c + 16 * kUnit);       // then 2 units
}

TEST(PpmPool, MergingAdjacentFreeBlocks) {
  PpmMemoryPool pool;
  pool.StartPool(1);
  pool.InitPool();
  // Two adjacent 128-unit blocks make a 256-unit run: two class-37 blocks.
  uint32_t a = pool.TakeUnits(128);
  uint32_t b = pool.TakeUnits(128);
  ASSERT_EQ(b, a + 128 * kUnit);
  pool.ReleaseBlock(b, 37);
  pool.ReleaseBlock(a, 37);
  pool.MergeFreeBlocks();
  EXPECT_EQ(pool.FreeListLength(37), 2u);

  // Two adjacent 64-unit blocks become one 128-unit block.
  PpmMemoryPool pool2;
  pool2.StartPool(1);
  pool2.InitPool();
  uint32_t c = pool2.TakeUnits(64);
  uint32_t d = pool2.TakeUnits(64);
  pool2.ReleaseBlock(c, 21);
  pool2.ReleaseBlock(d, 21);
  pool2.MergeFreeBlocks();
  EXPECT_EQ(pool2.FreeListLength(21), 0u);
  ASSERT_EQ(pool2.FreeListLength(37), 1u);
  EXPECT_EQ(pool2.FreeListHead(37), c);

  // 2 + 3 units make 5, which no class holds: 4 units and a 1-unit tail.
  PpmMemoryPool pool3;
  pool3.StartPool(1);
  pool3.InitPool();
  uint32_t e = pool3.TakeUnits(2);
  uint32_t f = pool3.TakeUnits(3);
  uint32_t guard = pool3.TakeUnits(1);  // keeps the run away from the gap
  (void)guard;
  pool3.ReleaseBlock(e, 1);
  pool3.ReleaseBlock(f, 2);
  pool3.MergeFreeBlocks();
  EXPECT_EQ(pool3.FreeListHead(3), e);
  EXPECT_EQ(pool3.FreeListHead(0), e + 4 * kUnit);
  EXPECT_EQ(pool3.FreeListLength(1) + pool3.FreeListLength(2), 0u);
}

TEST(PpmPool, GrowAndShrink) {
  PpmMemoryPool pool;
  pool.StartPool(1);
  pool.InitPool();
  uint32_t b = pool.TakeUnits(2);
  std::memset(pool.Base() + b, 0x5A, 2 * kUnit);
  // 2 -> 3 units changes class: a new block with the old content.
  uint32_t g = pool.GrowBlock(b, 2);
  ASSERT_NE(g, 0u);
  EXPECT_NE(g, b);
  EXPECT_EQ(pool.Base()[g + 2 * kUnit - 1], 0x5A);
  EXPECT_EQ(pool.FreeListHead(1), b);
  // 4 -> 5 units: the same 6-unit class keeps the block.
  uint32_t h = pool.TakeUnits(5);
  EXPECT_EQ(pool.GrowBlock(h, 5), h);
  // Shrinking to a class with a free block moves into it...
  EXPECT_EQ(pool.ShrinkBlock(g, 3, 2), b);
  EXPECT_EQ(pool.FreeListHead(2), g);
  // ...and otherwise splits in place.
  uint32_t big = pool.TakeUnits(12);
  EXPECT_EQ(pool.ShrinkBlock(big, 12, 4), big);
  EXPECT_EQ(pool.FreeListHead(5), big + 4 * kUnit);  // the 8-unit rest
}

TEST(PpmPool, SlowPathBorrowsFromTextAreaThenFails) {
  PpmMemoryPool pool;
  pool.StartPool(1);
  pool.InitPool();
  // Use up the gap.
  while (pool.HighUnit() - pool.LowUnit() >= 128 * kUnit) pool.TakeUnits(128);
  while (pool.HighUnit() != pool.LowUnit()) pool.TakeContext();
  uint32_t reserve = pool.ReserveBase();
  // The first slow call merges (nothing to merge), then borrows.
  uint32_t b = pool.TakeUnits(4);
  EXPECT_EQ(b, reserve - 4 * kUnit);
  EXPECT_EQ(pool.ReserveBase(), b);
  EXPECT_EQ(pool.UnitsBase(), b);
  // Borrow until the text area is nearly gone; then nothing fits.
  while (pool.TakeUnits(128) != 0) {
  }
  EXPECT_LE(pool.ReserveBase() - pool.TextPos(), 128 * kUnit);
  EXPECT_EQ(pool.TakeUnits(128), 0u);
}

TEST(PpmPool, SlowPathSplitsTheSmallestLargerFreeBlockFirst) {
  PpmMemoryPool pool;
  pool.StartPool(1);
  pool.InitPool();
  // Three free blocks of 8, 18 and 128 units, kept apart by taken units so
  // that merging leaves them whole; then the gap used up.
  const uint32_t sizes[3] = {8, 18, 128};
  uint32_t blocks[3];
  for (int i = 0; i < 3; ++i) {
    blocks[i] = pool.TakeUnits(sizes[i]);
    ASSERT_NE(pool.TakeUnits(1), 0u);
  }
  while (pool.HighUnit() - pool.LowUnit() >= 128 * kUnit) pool.TakeUnits(128);
  while (pool.HighUnit() != pool.LowUnit()) pool.TakeContext();
  for (int i = 0; i < 3; ++i) {
    pool.ReleaseBlock(blocks[i], PpmMemoryPool::kUnitsClass[sizes[i] - 1]);
  }
  // Single units come from the smallest block until it is used up, then
  // from the next: each split files its rest in a smaller class, which the
  // next call must find again. Only then is the text area borrowed.
  const uint32_t reserve = pool.ReserveBase();
  for (int i = 0; i < 3; ++i) {
    for (uint32_t k = 0; k < sizes[i]; ++k) {
      uint32_t b = pool.TakeUnits(1);
      ASSERT_GE(b, blocks[i]) << "block " << i << " unit " << k;
      ASSERT_LT(b, blocks[i] + sizes[i] * kUnit) << "block " << i << " unit " << k;
    }
  }
  EXPECT_EQ(pool.ReserveBase(), reserve);
  EXPECT_EQ(pool.TakeUnits(1), reserve - kUnit);
}

}  // namespace
}  // namespace kez
