// Memory of the fuzz targets: the platform's memory calls, defined here so
// that the targets use them instead of the platform library's (whose objects
// are then never linked in). Under the sanitizer every large heap block is a
// fresh mapping whose shadow is written on allocation and again on release;
// for the LZ window, the filter machine's memory and the PPM pool that cost
// more than all the decoding of a typical input.
//
// - Heap blocks of 64 KB and more, from the core's allocation calls and from
//   operator new (the containers of the targets and of the reference
//   decoders), are kept when freed and handed out again for the next claim
//   of the same size. A kept block is poisoned while it
//   waits, so a use after free is still reported. Its bytes are not cleared,
//   as the allocation rules promise nothing about them.
// - Large blocks (the PPM pool, up to 256 MB, zero-filled by contract) are
//   fresh anonymous mappings placed to end right before an inaccessible page,
//   with another one before them: an access past either end faults at once,
//   and only the pages a run touches cost anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "os/large_block.h"
#include "os/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define KEZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef KEZ_POISON
#define KEZ_POISON(p, n) ((void)(p), (void)(n))
#define KEZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Blocks below this size come from the sanitizer's own size classes, which
// are quick already.
constexpr size_t kLargeBlock = 64 * 1024;
// At most this much is kept (the largest PPM pool fits, twice over not).
constexpr size_t kKeptLimit = 320u << 20;

// Fixed tables, so that the bookkeeping never allocates itself.
constexpr int kLiveSlots = 512, kKeptSlots = 64;
struct Block {
  void* block = nullptr;
  size_t size = 0;
};
struct Cache {
  std::mutex lock;
  Block live[kLiveSlots];  // large blocks handed out
  Block kept[kKeptSlots];  // large blocks freed and waiting
  size_t keptBytes = 0;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// The size of a large block handed out, 0 for any other block; with `take`
// the block is forgotten.
size_t LiveSize(Cache& c, void* block, bool take) {
  for (Block& b : c.live) {
    if (b.block != block) continue;
    size_t size = b.size;
    if (take) b = Block();
    return size;
  }
  return 0;
}

void NoteLive(Cache& c, void* block, size_t size) {
  for (Block& b : c.live) {
    if (b.block != nullptr) continue;
    b.block = block;
    b.size = size;
    return;
  }
  // Untracked: freed like a small block when its time comes.
}

}  // namespace

namespace kez::os {

void* AllocateMemory(size_t size) {
  if (size < kLargeBlock) return malloc(size);
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.lock);
  for (Block& b : c.kept) {
    if (b.block == nullptr || b.size != size) continue;
    void* block = b.block;
    b = Block();
    c.keptBytes -= size;
    KEZ_UNPOISON(block, size);
    NoteLive(c, block, size);
    return block;
  }
  void* block = malloc(size);
  if (block != nullptr) NoteLive(c, block, size);
  return block;
}

void FreeMemory(void* block) {
  if (block == nullptr) return;
  if (malloc_usable_size(block) < kLargeBlock) {
    free(block);
    return;
  }
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    size_t size = LiveSize(c, block, true);
    if (size != 0 && c.keptBytes + size <= kKeptLimit) {
      for (Block& b : c.kept) {
        if (b.block != nullptr) continue;
        KEZ_POISON(block, size);
        b.block = block;
        b.size = size;
        c.keptBytes += size;
        return;
      }
    }
  }
  free(block);
}

void* ResizeMemory(void* block, size_t size) {
  size_t old = 0;
  if (block != nullptr && malloc_usable_size(block) >= kLargeBlock) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> guard(c.lock);
    old = LiveSize(c, block, false);
  }
  if (old == 0 && size < kLargeBlock) return realloc(block, size);
  // A large block on either side: a new block, the bytes, the old one freed.
  void* grown = AllocateMemory(size);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) {
    size_t keep = old != 0 ? old : malloc_usable_size(block);
    memcpy(grown, block, keep < size ? keep : size);
    FreeMemory(block);
  }
  return grown;
}

// Large blocks: the block ends 16-byte aligned right at the guard page after it.
namespace {
size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}
size_t RoundUp(size_t size, size_t to) { return (size + to - 1) / to * to; }
// Bytes mapped for a block of `size`: its pages and a guard page on each side.
size_t MappedLength(size_t size) { return RoundUp(RoundUp(size, 16), PageSize()) + 2 * PageSize(); }
}  // namespace

void* AllocateLargeBlock(size_t size) {
  if (size == 0) size = 1;
  if (size > (size_t{1} << 40)) return nullptr;
  const size_t length = MappedLength(size);
  void* raw = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uint8_t* usable = static_cast<uint8_t*>(raw) + PageSize();
  const size_t usableLength = length - 2 * PageSize();
  if (mprotect(usable, usableLength, PROT_READ | PROT_WRITE) != 0) {
    munmap(raw, length);
    return nullptr;
  }
  return usable + usableLength - RoundUp(size, 16);
}

void FreeLargeBlock(void* block, size_t size) {
  if (block == nullptr) return;
  if (size == 0) size = 1;
  const size_t length = MappedLength(size);
  uint8_t* end = static_cast<uint8_t*>(block) + RoundUp(size, 16);
  munmap(end + PageSize() - length, length);
}

}  // namespace kez::os

// operator new and delete over the same blocks (as in kez itself, the code is
// built without exceptions).
void* operator new(size_t size) {
  void* block = kez::os::AllocateMemory(size ? size : 1);
  if (block == nullptr) abort();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return kez::os::AllocateMemory(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return kez::os::AllocateMemory(size ? size : 1); }
void operator delete(void* block) noexcept { kez::os::FreeMemory(block); }
void operator delete[](void* block) noexcept { kez::os::FreeMemory(block); }
void operator delete(void* block, size_t) noexcept { kez::os::FreeMemory(block); }
void operator delete[](void* block, size_t) noexcept { kez::os::FreeMemory(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { kez::os::FreeMemory(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { kez::os::FreeMemory(block); }
