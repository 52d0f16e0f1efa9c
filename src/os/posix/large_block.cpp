// Large blocks on POSIX: an anonymous mapping, trimmed to start on a 2 MB
// boundary and marked for transparent huge pages (a hint; where the kernel
// does not take it the block works with ordinary pages). Fresh anonymous
// pages read as zero.
//
// Under AddressSanitizer the block comes from the heap instead, so that the
// sanitizer keeps checking every access against its bounds.
#include "os/large_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "os/seam_call.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEZ_LARGE_BLOCK_ON_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KEZ_LARGE_BLOCK_ON_HEAP 1
#endif

namespace kez::os {

#if defined(KEZ_LARGE_BLOCK_ON_HEAP)

void* KEZ_SEAM_CALL(AllocateLargeBlock)(size_t size) { return calloc(size ? size : 1, 1); }

void FreeLargeBlock(void* block, size_t) { free(block); }

#else

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

size_t RoundUp(size_t size, size_t to) { return (size + to - 1) / to * to; }

}  // namespace

void* KEZ_SEAM_CALL(AllocateLargeBlock)(size_t size) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - 2 * kLargePage) return nullptr;
  // Whole large pages, so that the last part of the block can be one too.
  const size_t length = RoundUp(size, kLargePage);
  // Over-reserve by one large page and cut the mapping down to an aligned
  // window; the cut-off ends are returned at once.
  void* raw = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    // Address space too fragmented for the slack: an exact mapping still
    // serves, on ordinary pages where it is not aligned.
    raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(raw, length, MADV_HUGEPAGE);
#endif
    return raw;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, kLargePage);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + length;
  const uintptr_t rawEnd = start + length + kLargePage;
  if (rawEnd > end) munmap(reinterpret_cast<void*>(end), rawEnd - end);
  void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  madvise(block, length, MADV_HUGEPAGE);
#endif
  return block;
}

void FreeLargeBlock(void* block, size_t size) {
  if (block == nullptr) return;
  munmap(block, RoundUp(size ? size : 1, kLargePage));
}

#endif

}  // namespace kez::os
