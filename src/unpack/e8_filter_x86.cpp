// The x86 address filters (E8, E8E9) with AVX-512: the markers of 64 bytes
// come from one compare, the positions of those that are taken are stored
// in a list, and the addresses after them are converted from the list
// without a branch on the data. The file is compiled for AVX-512 F and BW;
// it is entered only when the CPU and the system have them
// (filter_kernels_x86.h).
#include "unpack/filter_kernels_x86.h"

#if KEZ_FILTER_KERNELS

#include <immintrin.h>

// Everything used from elsewhere is included before the target switch, so
// that no inline code of other headers is built for AVX-512.
#include <cstdint>

#include "support/endian.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt")
#endif

namespace kez {

namespace {

constexpr int32_t kFileSize = 0x1000000;

// The conversion of one address at `pos`, the marker before it; the same as
// the portable E8Convert of standard_filters.cpp, without a branch.
inline void ConvertAt(uint8_t* memory, int32_t pos, uint32_t fileOffset) {
  uint32_t a = LoadLe32(memory + pos);
  uint32_t offset = uint32_t(pos) + fileOffset;
  bool negative = int32_t(a) < 0;
  bool up = negative && int32_t(a + offset) >= 0;
  bool down = !negative && int32_t(a) < kFileSize;
  // Masks rather than selects: the compiler would branch on them.
  uint32_t value = a + (uint32_t(kFileSize) & (0u - uint32_t(up))) - (offset & (0u - uint32_t(down)));
  StoreLe32(memory + pos, value);
}

}  // namespace

void E8FilterAvx512(uint8_t* memory, int32_t size, uint32_t fileOffset, uint8_t second) {
  // Markers count at positions below size - 4. `next` is the first position
  // a marker may be taken at: the four bytes after a taken marker are its
  // address and are not scanned.
  const int32_t end = size - 4;
  const __m512i e8 = _mm512_set1_epi8(char(0xE8));
  const __m512i other = _mm512_set1_epi8(char(second));
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Stretches of up to 64 x 64 bytes: their taken markers (at most one in
  // five bytes) are listed, then converted. A conversion rewrites only bytes
  // the scan skips, so the list of a stretch never depends on its
  // conversions.
  constexpr int32_t kStretch = 64 * 64;
  int32_t taken[kStretch / 5 + 32];
  // Up to the first 64-byte line of the memory one byte at a time, so that
  // no load of 64 bytes spans two lines.
  const int32_t aligned = int32_t((0 - reinterpret_cast<uintptr_t>(memory)) & 63);
  int32_t next = 0;
  while (next < end && next < aligned) {
    uint8_t b = memory[next++];
    if (b != 0xE8 && b != second) continue;
    ConvertAt(memory, next, fileOffset);
    next += 4;
  }
  int32_t base = aligned;
  while (base + 64 <= end) {
    const int32_t stop = base + kStretch;
    uint32_t count = 0;
    for (; base + 64 <= end && base < stop; base += 64) {
      __m512i v = _mm512_load_si512(memory + base);
      uint64_t marks = _mm512_cmpeq_epi8_mask(v, e8) | _mm512_cmpeq_epi8_mask(v, other);
      if (marks == 0) continue;
      if (next > base) marks &= ~uint64_t{0} << (next - base);
      // A marker within four bytes after another may be in its address:
      // then the markers of these 64 bytes are taken one after the other.
      if (marks & (marks << 1 | marks << 2 | marks << 3 | marks << 4)) {
        uint64_t rest = marks;
        marks = 0;
        while (rest != 0) {
          uint64_t lowest = rest & (0 - rest);
          marks |= lowest;
          rest &= ~(lowest * 0x1F);
        }
      }
      if (marks == 0) continue;
      next = base + 63 - int32_t(__builtin_clzll(marks)) + 5;
      for (int32_t c = 0; c < 4; c++) {
        __mmask16 part = __mmask16(marks >> (16 * c));
        // Compressed in a register and stored whole (the list has room for
        // the overshoot): a compressing store to memory is slow on some
        // processors.
        _mm512_storeu_si512(taken + count,
                            _mm512_maskz_compress_epi32(part, _mm512_add_epi32(lanes, _mm512_set1_epi32(base + 16 * c))));
        count += uint32_t(__builtin_popcount(part));
      }
    }
    for (uint32_t i = 0; i < count; i++) ConvertAt(memory, taken[i] + 1, fileOffset);
  }
  // The last bytes one at a time, as the portable loop does.
  int32_t pos = base > next ? base : next;
  while (pos < end) {
    uint8_t b = memory[pos++];
    if (b != 0xE8 && b != second) continue;
    ConvertAt(memory, pos, fileOffset);
    pos += 4;
  }
}

}  // namespace kez

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
