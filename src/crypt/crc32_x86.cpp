// CRC-32 by carry-less multiplication: four 128-bit lanes fold 64 bytes per
// step (eight lanes, 128 bytes, in the 256-bit form), then the lanes fold
// into one, then a Barrett reduction gives the 32-bit value. The constants
// are powers of x modulo the bit-reflected polynomial.
#include "crypt/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace kez {

namespace {

constexpr long long kFold512Low = 0x154442bd4LL;  // x^(512+32), reflected, times x
constexpr long long kFold512High = 0x1c6e41596LL;  // x^(512-32)

inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The four lanes x1..x4 hold the last 64 bytes taken, not yet folded; the
// `length` bytes from p (a multiple of 16) follow.
inline uint32_t FinishCrc(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const uint8_t* p, size_t length) {
  const __m128i k1k2 = _mm_set_epi64x(kFold512High, kFold512Low);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  while (length >= 64) {
    x1 = Fold(x1, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = Fold(x2, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = Fold(x3, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = Fold(x4, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    length -= 64;
  }

  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  while (length >= 16) {
    x1 = Fold(x1, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    length -= 16;
  }

  // 128 to 64 bits, appending 32 zero bits.
  __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  // 64 to 32 bits.
  __m128i high = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
  x1 = _mm_xor_si128(x1, high);
  // Barrett reduction.
  __m128i saved = x1;
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, saved);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

}  // namespace

uint32_t UpdateCrcPclmul(uint32_t value, const uint8_t* p, size_t length) {
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(value)));
  return FinishCrc(x1, x2, x3, x4, p + 64, length - 64);
}

#define KEZ_WIDE_FOLD __attribute__((target("avx2,vpclmulqdq")))

namespace {

KEZ_WIDE_FOLD inline __m256i Fold256(__m256i x, __m256i k, __m256i next) {
  __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
  __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

KEZ_WIDE_FOLD inline __m256i Load256(const uint8_t* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

}  // namespace

// Eight lanes in four 256-bit registers, 128 bytes per step (the step's
// chain is one multiply and its sum either way, so twice the lanes fold
// twice the bytes); then the lanes fold into the four of the 128-bit form.
KEZ_WIDE_FOLD uint32_t UpdateCrcVpclmul(uint32_t value, const uint8_t* p, size_t length) {
  // x^(1024+32) in the low half, x^(1024-32) in the high one.
  const __m256i k1024 = _mm256_set_epi64x(0x14a7fe880LL, 0x1e88ef372LL, 0x14a7fe880LL, 0x1e88ef372LL);
  const __m256i k512 = _mm256_set_epi64x(kFold512High, kFold512Low, kFold512High, kFold512Low);
  __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(value))));
  __m256i y1 = Load256(p + 32), y2 = Load256(p + 64), y3 = Load256(p + 96);
  p += 128;
  length -= 128;
  while (length >= 128) {
    y0 = Fold256(y0, k1024, Load256(p));
    y1 = Fold256(y1, k1024, Load256(p + 32));
    y2 = Fold256(y2, k1024, Load256(p + 64));
    y3 = Fold256(y3, k1024, Load256(p + 96));
    p += 128;
    length -= 128;
  }
  // Bytes 0..31 of the last step fold 64 bytes on into 64..95, 32..63 into
  // 96..127: the four lanes of the last 64 bytes.
  y2 = Fold256(y0, k512, y2);
  y3 = Fold256(y1, k512, y3);
  return FinishCrc(_mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1), _mm256_castsi256_si128(y3),
                   _mm256_extracti128_si256(y3, 1), p, length);
}

}  // namespace kez

#endif
