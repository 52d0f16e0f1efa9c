// Sub-allocator of the PPM model; see ppm_memory_pool.h for the layout.
#include "unpack/ppm_memory_pool.h"

#include "os/large_block.h"
#include "support/failure_handler.h"

namespace kez {

namespace {

constexpr uint32_t kMegabyte = 1u << 20;

// The header a free block carries while MergeFreeBlocks runs:
//   0..1 stamp (0xFFFF = free), 2..3 unit count, 4..7 next, 8..11 previous.
constexpr uint16_t kFreeStamp = 0xFFFF;

}  // namespace

bool PpmMemoryPool::StartPool(uint32_t megabytes) {
  if (megabytes == 0) megabytes = 1;
  if (megabytes > kMaxMegabytes) megabytes = kMaxMegabytes;
  uint32_t size = megabytes * kMegabyte;
  if (poolBytes_ == size) return true;
  StopPool();
  uint32_t allocation = size / kUnitSize * kUnitSize + kUnitSize + kReadSlack;
  // The model reads the pool at random over many megabytes, so the block
  // comes from the system on large pages where it can (os/large_block.h).
  base_ = static_cast<PoolByte*>(os::AllocateLargeBlock(allocation));
  if (base_ == nullptr) Failures().OutOfMemory();  // ends the run
  // The bytes past the units area are read as a stamp while merging; keep
  // them from looking like a free block.
  std::memset(base_ + size, 0, allocation - size);
  poolEnd_ = allocation - kReadSlack - kUnitSize;
  poolBytes_ = size;
  textPos_ = unitsBase_ = reserveBase_ = lowUnit_ = highUnit_ = 0;
  for (uint32_t& head : freeLists_) head = 0;
  maybeFree_ = 0;
  return true;
}

void PpmMemoryPool::StopPool() {
  if (poolBytes_ != 0) {
    poolBytes_ = 0;
    os::FreeLargeBlock(base_, poolEnd_ + kUnitSize + kReadSlack);
    base_ = nullptr;
    poolEnd_ = textPos_ = unitsBase_ = reserveBase_ = lowUnit_ = highUnit_ = 0;
    for (uint32_t& head : freeLists_) head = 0;
    maybeFree_ = 0;
  }
}

void PpmMemoryPool::InitPool() {
  for (uint32_t& head : freeLists_) head = 0;
  maybeFree_ = 0;
  textPos_ = 0;
  uint32_t units = 84 * (poolBytes_ / 8 / kUnitSize);  // seven eighths, whole units
  uint32_t text = poolBytes_ - units;
  unitsBase_ = lowUnit_ = reserveBase_ = text;
  highUnit_ = poolBytes_;
  mergeCountdown_ = 0;
}

size_t PpmMemoryPool::FreeListLength(int cls) const {
  size_t n = 0;
  for (uint32_t b = freeLists_[cls]; b != 0; b = Load32(b)) ++n;
  return n;
}

uint32_t PpmMemoryPool::TakeUnitsSlow(int cls) {
  if (mergeCountdown_ == 0) {
    mergeCountdown_ = 255;
    MergeFreeBlocks();
    if (freeLists_[cls] != 0) return Pop(cls);
  }
  // The smallest larger class with a free block. Once the gap is used up
  // this runs for most new contexts, so the classes come from the marks of
  // those that may hold blocks, and an empty one loses its mark here.
  for (uint64_t marked = maybeFree_ & (~uint64_t{0} << (cls + 1)); marked != 0; marked &= marked - 1) {
    int i = __builtin_ctzll(marked);
    if (freeLists_[i] != 0) {
      uint32_t block = Pop(i);
      SplitFree(block, i, cls);
      return block;
    }
    maybeFree_ &= ~(uint64_t{1} << i);
  }
  --mergeCountdown_;
  uint32_t need = kUnitSize * kClassUnits[cls];
  if (reserveBase_ - textPos_ > need) {
    reserveBase_ -= need;
    unitsBase_ -= need;
    return unitsBase_;
  }
  return 0;
}

void PpmMemoryPool::SplitFree(uint32_t block, int fromClass, int toClass) {
  uint32_t rest = kClassUnits[fromClass] - kClassUnits[toClass];
  uint32_t p = block + kUnitSize * kClassUnits[toClass];
  int k = kUnitsClass[rest - 1];
  // The class lookup rounds up, so a rest without an exact class is split into the next smaller
  // class and a remainder.
  if (kClassUnits[k] != rest) {
    --k;
    Push(p, k);
    p += kUnitSize * kClassUnits[k];
    rest -= kClassUnits[k];
  }
  Push(p, kUnitsClass[rest - 1]);
}

uint32_t PpmMemoryPool::ShrinkBlock(uint32_t block, uint32_t oldUnits, uint32_t newUnits) {
  int c0 = kUnitsClass[oldUnits - 1];
  int c1 = kUnitsClass[newUnits - 1];
  if (c0 == c1) return block;
  // Moving into a block that already fits keeps the larger one whole; splitting is the fallback.
  if (freeLists_[c1] != 0) {
    uint32_t moved = Pop(c1);
    std::memmove(base_ + moved, base_ + block, kUnitSize * newUnits);
    ReleaseBlock(block, c0);
    return moved;
  }
  SplitFree(block, c0, c1);
  return block;
}

void PpmMemoryPool::MergeFreeBlocks() {
  // Offset 0 never holds a block, so it serves as the list head; its links
  // live in these two locals.
  uint32_t headNext = 0, headPrev = 0;
  auto next = [&](uint32_t b) { return b == 0 ? headNext : Load32(b + 4); };
  auto prev = [&](uint32_t b) { return b == 0 ? headPrev : Load32(b + 8); };
  auto setNext = [&](uint32_t b, uint32_t v) {
    if (b == 0) headNext = v; else Store32(b + 4, v);
  };
  auto setPrev = [&](uint32_t b, uint32_t v) {
    if (b == 0) headPrev = v; else Store32(b + 8, v);
  };
  auto unlink = [&](uint32_t b) {
    uint32_t n = next(b), p = prev(b);
    setNext(p, n);
    setPrev(n, p);
  };

  if (lowUnit_ != highUnit_) base_[lowUnit_] = PoolByte{0};

  for (int cls = 0; cls < kClassCount; ++cls) {
    while (freeLists_[cls] != 0) {
      uint32_t b = Pop(cls);
      uint32_t first = headNext;
      Store32(b + 4, first);
      Store32(b + 8, 0);
      setPrev(first, b);
      headNext = b;
      Store16(b, kFreeStamp);
      Store16(b + 2, kClassUnits[cls]);
    }
  }

  for (uint32_t p = headNext; p != 0; p = next(p)) {
    for (;;) {
      uint32_t count = Load16(p + 2);
      uint32_t after = p + kUnitSize * count;
      if (Load16(after) != kFreeStamp) break;
      uint32_t afterCount = Load16(after + 2);
      if (count + afterCount >= 0x10000) break;
      unlink(after);
      Store16(p + 2, static_cast<uint16_t>(count + afterCount));
    }
  }

  while (headNext != 0) {
    uint32_t p = headNext;
    unlink(p);
    uint32_t count = Load16(p + 2);
    for (; count > 128; count -= 128, p += 128 * kUnitSize) Push(p, kClassCount - 1);
    int k = kUnitsClass[count - 1];
    if (kClassUnits[k] != count) {
      --k;
      uint32_t tail = count - kClassUnits[k];
      Push(p + kUnitSize * (count - tail), static_cast<int>(tail) - 1);
    }
    Push(p, k);
  }
}

}  // namespace kez
