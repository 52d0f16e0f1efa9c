// The memory pool of the PPM model: one block of 1 to 256 MB carved into
// a text area (the symbols seen so far, growing upward from the start) and a
// units area of 12-byte units for contexts and state arrays.
//
// Every reference into the pool is a 32-bit offset from the start of the
// block; offset 0 is the null reference (no block or text position is ever
// placed there). The model decodes differently if the pool allocates
// differently, because it restarts when memory runs out: the accounting below
// (38 size classes, the gap between LowUnit and HighUnit, the text reserve,
// merging of free blocks) is exact, not a tuning choice.
//
// Layout after InitPool:
//   [0, unitsBase)            text area; textPos is its next free byte
//   [unitsBase, lowUnit)      blocks taken upward
//   [lowUnit, highUnit)       the untouched gap
//   [highUnit, poolBytes)     contexts taken downward
// unitsBase (== reserveBase) may move down into the text area when nothing
// else fits. The allocation is poolBytes rounded down to whole units plus one
// unit, so a 12-byte record at any valid reference (up to poolEnd) and the
// 2-byte stamp read just past the units area both stay inside it, plus
// kReadSlack bytes that nothing uses: a search may load 16 bytes at the last
// state of an array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kez {

// The pool's bytes have a type of their own. A store through uint8_t may, for
// the compiler, change any object, so every byte or word stored into the
// pool would make it load the model's and the pool's fields again; a store
// of a PoolByte changes only PoolBytes. Words are stored and loaded byte by
// byte, little-endian, which the compiler turns into single moves.
enum class PoolByte : uint8_t {};

inline uint32_t PoolLoad16(const PoolByte* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
inline uint32_t PoolLoad32(const PoolByte* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void PoolStore16(PoolByte* p, uint32_t v) {
  p[0] = static_cast<PoolByte>(v);
  p[1] = static_cast<PoolByte>(v >> 8);
}
inline void PoolStore32(PoolByte* p, uint32_t v) {
  p[0] = static_cast<PoolByte>(v);
  p[1] = static_cast<PoolByte>(v >> 8);
  p[2] = static_cast<PoolByte>(v >> 16);
  p[3] = static_cast<PoolByte>(v >> 24);
}

inline constexpr uint8_t kPpmClassUnits[38] = {
    1,  2,  3,  4,  6,  8,  10, 12, 15, 18, 21, 24, 28,  32,  36,  40,  44,  48,  52,
    56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128};

constexpr std::array<uint8_t, 128> MakePpmUnitsClass() {
  std::array<uint8_t, 128> t{};
  int cls = 0;
  for (uint32_t k = 1; k <= 128; ++k) {
    if (kPpmClassUnits[cls] < k) ++cls;
    t[k - 1] = static_cast<uint8_t>(cls);
  }
  return t;
}

class PpmMemoryPool {
 public:
  static constexpr uint32_t kUnitSize = 12;
  static constexpr int kClassCount = 38;
  static constexpr uint32_t kMaxMegabytes = 256;
  static constexpr uint32_t kReadSlack = 16;

  // Units per size class: 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28..128 by 4.
  static constexpr const uint8_t* kClassUnits = kPpmClassUnits;
  // For k units (index k - 1): the smallest class holding at least k units.
  static constexpr std::array<uint8_t, 128> kUnitsClass = MakePpmUnitsClass();
  static_assert(kUnitsClass[4] == 4 && kUnitsClass[5] == 4 && kUnitsClass[127] == 37);

  PpmMemoryPool() = default;
  ~PpmMemoryPool() { StopPool(); }
  PpmMemoryPool(const PpmMemoryPool&) = delete;
  PpmMemoryPool& operator=(const PpmMemoryPool&) = delete;

  // Holds a pool of `megabytes` MB (1..256; larger values are clamped). Keeps
  // the current block when the size is unchanged. A refused allocation ends
  // the run ("Not enough memory"), so this returns true.
  bool StartPool(uint32_t megabytes);
  void StopPool();
  // Empties the pool for a model restart.
  void InitPool();

  // Each returns a reference, or 0 when nothing fits. The first two are on
  // the model's hot path, so their quick cases are inline.
  uint32_t TakeContext() {
    if (highUnit_ != lowUnit_) {
      highUnit_ -= kUnitSize;
      return highUnit_;
    }
    if (freeLists_[0] != 0) return Pop(0);
    return TakeUnitsSlow(0);
  }
  uint32_t TakeUnits(uint32_t n) {  // n = 1..128
    int cls = kUnitsClass[n - 1];
    if (freeLists_[cls] != 0) return Pop(cls);
    uint32_t block = lowUnit_;
    uint32_t bytes = kUnitSize * kClassUnits[cls];
    if (highUnit_ - lowUnit_ >= bytes) {
      lowUnit_ += bytes;
      return block;
    }
    return TakeUnitsSlow(cls);
  }
  // n units -> n + 1 units. On the model's update path (a context that
  // gains a symbol), so inline; blocks are short, copied unit by unit.
  uint32_t GrowBlock(uint32_t block, uint32_t n) {
    int c0 = kUnitsClass[n - 1];
    if (c0 == kUnitsClass[n]) return block;
    uint32_t grown = TakeUnits(n + 1);
    if (grown != 0) {
      for (uint32_t at = 0; at != n * kUnitSize; at += kUnitSize) {
        uint8_t unit[kUnitSize];
        std::memcpy(unit, base_ + block + at, kUnitSize);
        std::memcpy(base_ + grown + at, unit, kUnitSize);
      }
      ReleaseBlock(block, c0);
    }
    return grown;
  }
  uint32_t ShrinkBlock(uint32_t block, uint32_t oldUnits, uint32_t newUnits);
  void ReleaseBlock(uint32_t block, int cls) { Push(block, cls); }

  // Places a byte in the text area. The caller checks textPos against
  // reserveBase afterwards (the text area is full when they meet).
  void AppendText(uint8_t byte) { base_[textPos_++] = static_cast<PoolByte>(byte); }

  // A context or state array reference is valid when it lies above the text
  // and at most one unit below the end of the allocation.
  bool IsValid(uint32_t ref) const { return ref > textPos_ && ref <= poolEnd_; }

  PoolByte* Bytes() const { return base_; }
  // The same bytes as plain memory (for tests).
  uint8_t* Base() const { return reinterpret_cast<uint8_t*>(base_); }
  uint32_t PoolBytes() const { return poolBytes_; }
  uint32_t PoolEnd() const { return poolEnd_; }
  uint32_t TextPos() const { return textPos_; }
  void SetTextPos(uint32_t pos) { textPos_ = pos; }
  uint32_t UnitsBase() const { return unitsBase_; }
  uint32_t ReserveBase() const { return reserveBase_; }
  uint32_t LowUnit() const { return lowUnit_; }
  uint32_t HighUnit() const { return highUnit_; }
  uint32_t FreeListHead(int cls) const { return freeLists_[cls]; }
  // Number of blocks on a free list (for tests).
  size_t FreeListLength(int cls) const;

  // The slow path of TakeUnits and its helpers, public for tests.
  uint32_t TakeUnitsSlow(int cls);
  void SplitFree(uint32_t block, int fromClass, int toClass);
  void MergeFreeBlocks();

 private:
  uint32_t Load32(uint32_t at) const { return PoolLoad32(base_ + at); }
  void Store32(uint32_t at, uint32_t v) { PoolStore32(base_ + at, v); }
  uint32_t Load16(uint32_t at) const { return PoolLoad16(base_ + at); }
  void Store16(uint32_t at, uint32_t v) { PoolStore16(base_ + at, v); }

  void Push(uint32_t block, int cls) {
    Store32(block, freeLists_[cls]);
    freeLists_[cls] = block;
    maybeFree_ |= uint64_t{1} << cls;
  }
  uint32_t Pop(int cls) {
    uint32_t block = freeLists_[cls];
    freeLists_[cls] = Load32(block);
    return block;
  }
  PoolByte* base_ = nullptr;
  uint32_t poolBytes_ = 0;
  uint32_t poolEnd_ = 0;
  uint32_t textPos_ = 0;
  uint32_t unitsBase_ = 0;
  uint32_t reserveBase_ = 0;
  uint32_t lowUnit_ = 0;
  uint32_t highUnit_ = 0;
  uint32_t freeLists_[kClassCount] = {};
  // Bit k set when free list k may hold a block: set by every push, cleared
  // only when TakeUnitsSlow finds the list empty.
  uint64_t maybeFree_ = 0;
  static_assert(kClassCount <= 64);
  uint8_t mergeCountdown_ = 0;
};

}  // namespace kez
