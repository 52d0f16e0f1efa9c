// The audio filter with the error sums of its adaptation in 256-bit
// registers. The whole file is compiled for AVX2; it is entered only when the
// CPU and the system have it (filter_kernels_x86.h).
//
// Per channel the filter is one dependency chain from sample to sample, so
// its speed is set by what runs beside that chain. Here the chain keeps, per
// sample, only the d1 it used and the output before its byte mask (two
// 8-byte stores); every 32 samples the seven error sums are made four
// samples per register from those (d2 and d3 follow from consecutive d1),
// the weights take their step in vector lanes, and the 32 output samples are
// packed and stored together.
#include "unpack/filter_kernels_x86.h"

#if KEZ_FILTER_KERNELS

#include <immintrin.h>

// Everything used from elsewhere is included before the target switch, so
// that no inline code of other headers is built for AVX2.
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

namespace kez {

// The predictor in the form the chain needs (16-bit lanes, one channel per
// lane; lanes past G follow channel c0 and are never stored). With d1 the
// previous delta p1, d2 = p1 - p2 and d3 = p2 - p3 (p2, p3 the two deltas
// before it), the weighted sum of the prediction less eight times the
// filtered byte is
//   Z = (k1 + k2) p1 + (k3 - k2) p2 - k3 p3 - 8 cur,
// and its bits 3..10 are the sample's delta (a signed byte); the output byte
// is the previous output byte plus that delta (the 8 prev byte of the sum
// only adds the previous output). So the chain from one sample to the next
// is the delta alone: the low 16 bits of Z << 5 hold it in their high byte,
// and from the delta before they take one multiply and one add (the terms of
// p2, p3 and cur are made a sample ahead); the output is a running sum
// beside the chain. Every term is taken modulo 2^16, which keeps bits 3..10
// of Z exact.
void AudioChannelsAvx2(uint8_t* memory, uint32_t size, uint32_t channels, uint32_t c0, uint32_t G,
                       uint32_t q, uint32_t r) {
  const uint8_t* in[4];
  for (uint32_t k = 0; k < 4; k++) {
    uint32_t c = c0 + (k < G ? k : 0);
    in[k] = memory + c * q + (c < r ? c : r);
  }
  uint8_t* out = memory + size + c0;
  const __m128i zero = _mm_setzero_si128();
  // Deltas of the last three samples, the running output, the weights (k1,
  // k2, k3) and the factors of the chain: (k1 + k2) << 5, (k3 - k2) << 5,
  // -k3 << 5.
  __m128i p1 = zero, p2 = zero, p3 = zero, output = zero;
  __m128i k1 = zero, k2 = zero, k3 = zero, f1 = zero, f2 = zero, f3 = zero;
  // Per sample t of the current stretch: its delta at deltas[3 + t] (the
  // last three of the stretch before at 0..2, zero before the first
  // sample), its output (before the byte mask) at outs[t], the filtered
  // input bytes at curs[4 t .. 4 t + 3]. Four samples of 4 lanes are one
  // 256-bit register.
  alignas(32) uint64_t deltas[3 + 32];
  alignas(32) uint64_t outs[32];
  alignas(32) uint8_t curs[4 * 32];
  deltas[0] = deltas[1] = deltas[2] = 0;

  // The next delta for the filtered bytes in the high bytes of `curHigh`.
  auto next = [&](__m128i curHigh) {
    __m128i ahead = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(p2, f2), _mm_mullo_epi16(p3, f3)), curHigh);
    return _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(p1, f1), ahead), 8);
  };
  auto sample = [&](uint32_t t, __m128i curHigh) {
    __m128i delta = next(curHigh);
    p3 = p2;
    p2 = p1;
    p1 = delta;
    output = _mm_add_epi16(output, delta);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&deltas[3 + t]), delta);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&outs[t]), output);
  };
  auto gather = [&](uint32_t j) {
    uint32_t v = uint32_t(in[0][j]) | uint32_t(in[1][j]) << 8 | uint32_t(in[2][j]) << 16 |
                 uint32_t(in[3][j]) << 24;
    return _mm_unpacklo_epi8(zero, _mm_cvtsi32_si128(int32_t(v)));
  };
  // Samples j .. j + 15, the t-th on of the stretch: 16 bytes of each
  // channel, transposed to one group of four channel bytes per sample.
  auto sixteen = [&](uint32_t j, uint32_t t) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[0] + j));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[1] + j));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[2] + j));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[3] + j));
    __m128i abLow = _mm_unpacklo_epi8(a, b), abHigh = _mm_unpackhi_epi8(a, b);
    __m128i ceLow = _mm_unpacklo_epi8(c, e), ceHigh = _mm_unpackhi_epi8(c, e);
    __m128i quad[4] = {_mm_unpacklo_epi16(abLow, ceLow), _mm_unpackhi_epi16(abLow, ceLow),
                       _mm_unpacklo_epi16(abHigh, ceHigh), _mm_unpackhi_epi16(abHigh, ceHigh)};
    for (uint32_t x = 0; x < 4; x++) {
      __m128i v = quad[x];
      _mm_store_si128(reinterpret_cast<__m128i*>(curs + 4 * (t + 4 * x)), v);
      __m128i low = _mm_unpacklo_epi8(zero, v), high = _mm_unpackhi_epi8(zero, v);
      sample(t + 4 * x, low);
      sample(t + 4 * x + 1, _mm_srli_si128(low, 8));
      sample(t + 4 * x + 2, high);
      sample(t + 4 * x + 3, _mm_srli_si128(high, 8));
    }
  };
  // The error sums of the 32 samples of the stretch, then the weights' step:
  // towards the smallest sum, the earliest on a tie. A sum over 32 samples
  // stays below 32 * 1279 < 2^16 and is compared unsigned.
  auto adapt = [&]() {
    const __m256i zero256 = _mm256_setzero_si256();
    __m256i e[7] = {zero256, zero256, zero256, zero256, zero256, zero256, zero256};
    for (uint32_t t = 0; t < 32; t += 4) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&deltas[2 + t]));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&deltas[1 + t]));
      __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&deltas[t]));
      __m256i one = a, two = _mm256_sub_epi16(a, b), three = _mm256_sub_epi16(b, c);
      __m256i D = _mm256_slli_epi16(
          _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(curs + 4 * t))), 3);
      e[0] = _mm256_add_epi16(e[0], _mm256_abs_epi16(D));
      e[1] = _mm256_add_epi16(e[1], _mm256_abs_epi16(_mm256_sub_epi16(D, one)));
      e[2] = _mm256_add_epi16(e[2], _mm256_abs_epi16(_mm256_add_epi16(D, one)));
      e[3] = _mm256_add_epi16(e[3], _mm256_abs_epi16(_mm256_sub_epi16(D, two)));
      e[4] = _mm256_add_epi16(e[4], _mm256_abs_epi16(_mm256_add_epi16(D, two)));
      e[5] = _mm256_add_epi16(e[5], _mm256_abs_epi16(_mm256_sub_epi16(D, three)));
      e[6] = _mm256_add_epi16(e[6], _mm256_abs_epi16(_mm256_add_epi16(D, three)));
    }
    __m128i s[7];
    for (int i = 0; i < 7; i++) {
      __m128i x = _mm_add_epi16(_mm256_castsi256_si128(e[i]), _mm256_extracti128_si256(e[i], 1));
      s[i] = _mm_add_epi16(x, _mm_srli_si128(x, 8));
    }
    __m128i least = s[0];
    for (int i = 1; i < 7; i++) least = _mm_min_epu16(least, s[i]);
    __m128i taken = _mm_cmpeq_epi16(s[0], least);
    __m128i first[7];
    for (int i = 1; i < 7; i++) {
      __m128i eq = _mm_cmpeq_epi16(s[i], least);
      first[i] = _mm_andnot_si128(taken, eq);
      taken = _mm_or_si128(taken, eq);
    }
    // Odd sums step a weight down (to -17 at the least), even ones up (to 16
    // at the most); a lane of all ones is -1.
    const __m128i low = _mm_set1_epi16(-17), high = _mm_set1_epi16(16);
    auto step = [&](__m128i w, __m128i down, __m128i up) {
      w = _mm_add_epi16(w, _mm_and_si128(down, _mm_cmpgt_epi16(w, low)));
      return _mm_sub_epi16(w, _mm_and_si128(up, _mm_cmpgt_epi16(high, w)));
    };
    const __m128i lanes = _mm_set_epi32(0, 0, -1, -1);
    k1 = _mm_and_si128(step(k1, first[1], first[2]), lanes);
    k2 = _mm_and_si128(step(k2, first[3], first[4]), lanes);
    k3 = _mm_and_si128(step(k3, first[5], first[6]), lanes);
    f1 = _mm_slli_epi16(_mm_add_epi16(k1, k2), 5);
    f2 = _mm_slli_epi16(_mm_sub_epi16(k3, k2), 5);
    f3 = _mm_slli_epi16(_mm_sub_epi16(zero, k3), 5);
  };
  // Stores the outputs of the stretch's n samples, from sample j on, and
  // keeps the last three deltas for the next stretch.
  auto flush = [&](uint32_t j, uint32_t n) {
    uint32_t t = 0;
    for (; t + 4 <= n; t += 4) {
      __m256i v = _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(&outs[t])),
                                   _mm256_set1_epi16(0xFF));
      __m128i bytes = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
      if (channels == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(j + t) * 4), bytes);
        continue;
      }
      alignas(16) uint32_t words[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(words), bytes);
      for (uint32_t x = 0; x < 4; x++) {
        uint8_t* o = out + size_t(j + t + x) * channels;
        if (G == 4) {
          std::memcpy(o, &words[x], 4);
        } else {
          for (uint32_t k = 0; k < G; k++) o[k] = uint8_t(words[x] >> (8 * k));
        }
      }
    }
    for (; t < n; t++) {
      uint8_t* o = out + size_t(j + t) * channels;
      for (uint32_t k = 0; k < G; k++) o[k] = uint8_t(outs[t] >> (16 * k));
    }
    deltas[0] = deltas[n];
    deltas[1] = deltas[n + 1];
    deltas[2] = deltas[n + 2];
  };

  // The adaptation after the first sample leaves the weights as they are
  // (its seven sums are equal), so the stretches of 32 start at sample 1.
  uint32_t j = 0;
  if (q > 0) {
    sample(0, gather(0));
    flush(0, 1);
    j = 1;
  }
  while (j + 32 <= q) {
    sixteen(j, 0);
    sixteen(j + 16, 16);
    adapt();
    flush(j, 32);
    j += 32;
  }
  // The rest, without an adaptation.
  uint32_t n = q - j;
  for (uint32_t t = 0; t < n; t++) sample(t, gather(j + t));
  flush(j, n);
  // The extra last sample of the first r channels: only its prediction.
  if (c0 < r) {
    alignas(16) int16_t last[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_add_epi16(output, next(gather(q))));
    uint8_t* o = out + size_t(q) * channels;
    for (uint32_t k = 0; k < G && c0 + k < r; k++) o[k] = uint8_t(last[k]);
  }
}

// The predictor picks left where |up - upLeft| <= |left - upLeft| and
// <= |left + up - 2 upLeft|, else up where |left - upLeft| <= |left + up -
// 2 upLeft|, else upLeft. With a = up - upLeft these are ranges of left
// alone: left is taken unless upLeft + min(a, -2a) < left < upLeft +
// max(a, -2a) (for a = 0 never), and up is the other choice when
// a * (2 left - (3 upLeft - up)) >= 0, one compare of left with
// (3 upLeft - up) / 2 rounded as the sign of a needs. So the thresholds and
// the three possible results, (left, up or upLeft - the filtered byte) &
// 0xFF, are made from the row above off the chain, and the chain from one
// pixel to the next is two compares and two blends.
void RgbPixelsAvx2(uint8_t* out, const uint8_t* const in[3], uint32_t x, uint32_t pixels,
                   uint32_t width, uint32_t left[3]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowByte = _mm_set1_epi16(0xFF);
  auto bytes4 = [&](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtepu8_epi16(_mm_cvtsi32_si128(int32_t(v)));
  };
  __m128i prev = _mm_set_epi16(0, 0, 0, 0, 0, int16_t(left[2]), int16_t(left[1]), int16_t(left[0]));
  const uint8_t* in0 = in[0];
  const uint8_t* in1 = in[1];
  const uint8_t* in2 = in[2];
  // The last pixel's output is stored byte by byte: a 4-byte store would
  // reach past it. Before, the fourth byte is the next pixel's and is
  // rewritten before any load of the row above reaches it (width >= 6).
  for (; x < pixels; x++) {
    uint8_t* o = out + 3 * x;
    const uint8_t* above = o - width;
    __m128i up = bytes4(above), upLeft = bytes4(above - 3);
    uint32_t c = uint32_t(in0[x]) | uint32_t(in1[x]) << 8 | uint32_t(in2[x]) << 16;
    __m128i cur = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(int32_t(c)));
    __m128i a = _mm_sub_epi16(up, upLeft);
    __m128i minusTwoA = _mm_sub_epi16(zero, _mm_add_epi16(a, a));
    __m128i low = _mm_add_epi16(_mm_min_epi16(a, minusTwoA), upLeft);
    __m128i high = _mm_add_epi16(_mm_max_epi16(a, minusTwoA), upLeft);
    __m128i positive = _mm_cmpgt_epi16(a, zero);
    // Up where left > middle for a > 0, where left <= middle for a < 0.
    __m128i middle = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(upLeft, upLeft), a), positive), 1);
    __m128i upOut = _mm_and_si128(_mm_sub_epi16(up, cur), lowByte);
    __m128i upLeftOut = _mm_and_si128(_mm_sub_epi16(upLeft, cur), lowByte);
    __m128i notAbove = _mm_blendv_epi8(upOut, upLeftOut, positive);
    __m128i isAbove = _mm_blendv_epi8(upLeftOut, upOut, positive);
    // The chain.
    __m128i leftOut = _mm_and_si128(_mm_sub_epi16(prev, cur), lowByte);
    __m128i upOrUpLeft = _mm_blendv_epi8(notAbove, isAbove, _mm_cmpgt_epi16(prev, middle));
    __m128i notLeft = _mm_and_si128(_mm_cmpgt_epi16(prev, low), _mm_cmpgt_epi16(high, prev));
    prev = _mm_blendv_epi8(leftOut, upOrUpLeft, notLeft);
    uint32_t v = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(prev, zero)));
    if (x + 1 < pixels) {
      std::memcpy(o, &v, 4);
    } else {
      o[0] = uint8_t(v);
      o[1] = uint8_t(v >> 8);
      o[2] = uint8_t(v >> 16);
    }
  }
  alignas(16) uint16_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), prev);
  for (int c = 0; c < 3; c++) left[c] = lanes[c];
}

}  // namespace kez

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
