// Native code for the well-known filter programs.
//
// Each filter works on the machine memory only. The bounds below are proven
// from the size limits: the address filters touch [0, size) with
// size < 0x3C000; the others read [0, size) and write [size, 2 * size) with
// size < 0x1E000. Register values a hostile program supplies (channel
// counts, widths) are handled so that these bounds hold whatever they are:
// loop counters run in 64 bits (no wrap-around), channels beyond the block
// do nothing, and the image filter's reference to the row above is taken
// modulo the memory size.
//
// The vector paths (SSE2, which every x86_64 CPU has) are chosen at run time
// beside the byte-by-byte ones, so that KEZ_FORCE_PORTABLE reaches the
// portable paths and the tests can compare the two.
#include "unpack/standard_filters.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crypt/cpu_features.h"
#include "crypt/crc32.h"
#include "unpack/audio_predictor.h"
#include "unpack/filter_jobs.h"
#include "unpack/filter_kernels_x86.h"
#include "unpack/filter_machine.h"

namespace kez {

namespace {

std::atomic<bool> gSse2Only{false};

#if KEZ_FILTER_KERNELS
// Kernels wider than SSE2 may be chosen: neither the portable nor the SSE2
// paths are asked for. Each caller checks the CPU for its own kernel.
bool WideKernelsAllowed() { return !gSse2Only.load(std::memory_order_relaxed) && !PortablePathsForced(); }
bool UseAvx2Kernels() { return WideKernelsAllowed() && CpuHasAvx2(); }
#endif

constexpr StandardFilterSignature kSignatures[] = {
    {53, 0xAD576887u, StandardE8},   {57, 0x3CD7E57Eu, StandardE8E9},
    {120, 0x3769893Fu, StandardIa64}, {29, 0x0E06077Du, StandardDelta},
    {149, 0x1C2C5DC8u, StandardRgb}, {216, 0xBC85E701u, StandardAudio},
    {40, 0x46B9C560u, StandardUpperCase},
};
constexpr uint32_t kSignatureCount = sizeof(kSignatures) / sizeof(kSignatures[0]);

void SetOutputStart(uint8_t* memory, uint32_t start) {
  StoreLe32(memory + kFilterGlobalAddress + kGlobalBlockStart, start);
}

// One marker at pos - 1: the address at pos (inside the block).
inline void E8Convert(uint8_t* memory, int32_t pos, uint32_t fileOffset) {
  constexpr int32_t kFileSize = 0x1000000;
  int32_t a = int32_t(LoadLe32(memory + pos));
  uint32_t offset = uint32_t(pos) + fileOffset;
  if (a < 0) {
    if (int32_t(uint32_t(a) + offset) >= 0) StoreLe32(memory + pos, uint32_t(a) + kFileSize);
  } else if (a < kFileSize) {
    StoreLe32(memory + pos, uint32_t(a) - offset);
  }
}

#if defined(__SSE2__)
// Markers are found 64 bytes at a time while the whole 64 lie inside the
// block, then 16 at a time; these loads reach at most 15 bytes past size - 4,
// inside the machine memory. A marker found at or past size - 4 ends the scan
// like the byte loop would. The markers of one load are all taken from its
// mask: a conversion rewrites only the four bytes after its marker, which
// the scan skips, so the mask still holds for the bytes after them.
inline uint32_t E8Mask16(const uint8_t* p, __m128i first, __m128i other) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return uint32_t(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, first), _mm_cmpeq_epi8(v, other))));
}

void E8FilterSse2(uint8_t* memory, int32_t size, uint32_t fileOffset, uint8_t second) {
  const __m128i first = _mm_set1_epi8(char(0xE8));
  const __m128i other = _mm_set1_epi8(char(second));
  int32_t pos = 0;
  while (pos + 64 <= size) {
    const uint8_t* p = memory + pos;
    uint64_t mask = uint64_t(E8Mask16(p, first, other)) | uint64_t(E8Mask16(p + 16, first, other)) << 16 |
                    uint64_t(E8Mask16(p + 32, first, other)) << 32 |
                    uint64_t(E8Mask16(p + 48, first, other)) << 48;
    const int32_t base = pos;
    pos += 64;
    while (mask != 0) {
      int32_t at = base + __builtin_ctzll(mask);
      if (at >= size - 4) return;
      E8Convert(memory, at + 1, fileOffset);
      int32_t skip = at + 5 - base;
      if (skip >= 64) {
        pos = at + 5;
        break;
      }
      mask &= ~uint64_t{0} << skip;
    }
  }
  while (pos < size - 4) {
    uint32_t mask = E8Mask16(memory + pos, first, other);
    const int32_t base = pos;
    pos += 16;
    while (mask != 0) {
      int32_t at = base + __builtin_ctz(mask);
      if (at >= size - 4) return;
      // at < size - 4: the four address bytes lie inside the block.
      E8Convert(memory, at + 1, fileOffset);
      int32_t skip = at + 5 - base;
      if (skip >= 16) {
        pos = at + 5;
        break;
      }
      mask &= ~0u << skip;
    }
  }
}
#endif

void E8Filter(uint8_t* memory, const uint32_t* R, bool e9) {
  int32_t size = int32_t(R[4]);
  uint32_t fileOffset = R[6];
  if (size >= int32_t(kAddressFilterLimit) || size < 4) return;
  const uint8_t second = e9 ? 0xE9 : 0xE8;
#if KEZ_FILTER_KERNELS
  if (WideKernelsAllowed() && CpuHasAvx512Bw()) {
    E8FilterAvx512(memory, size, fileOffset, second);
    return;
  }
#endif
#if defined(__SSE2__)
  if (!PortablePathsForced()) {
    E8FilterSse2(memory, size, fileOffset, second);
    return;
  }
#endif
  int32_t pos = 0;
  while (pos < size - 4) {
    uint8_t b = memory[pos++];
    if (b != 0xE8 && b != second) continue;
    // pos <= size - 4 here, so the four address bytes lie inside the block.
    E8Convert(memory, pos, fileOffset);
    pos += 4;
  }
}

constexpr uint8_t kIa64Masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};

uint32_t GetBits(const uint8_t* bundle, uint32_t bit, uint32_t count) {
  return (LoadLe32(bundle + bit / 8) >> (bit & 7)) & ((1u << count) - 1);
}

void SetBits(uint8_t* bundle, uint32_t bit, uint32_t count, uint32_t value) {
  uint8_t* p = bundle + bit / 8;
  uint32_t shift = bit & 7;
  uint32_t mask = ((1u << count) - 1) << shift;
  StoreLe32(p, (LoadLe32(p) & ~mask) | ((value << shift) & mask));
}

void Ia64Filter(uint8_t* memory, const uint32_t* R) {
  int32_t size = int32_t(R[4]);
  if (size >= int32_t(kAddressFilterLimit) || size < 21) return;
  uint32_t fileOffset = R[6] >> 4;
  // The highest byte touched is pos + 18 < size - 3.
  for (int32_t pos = 0; pos < size - 21; pos += 16, fileOffset++) {
    uint8_t* bundle = memory + pos;
    int32_t t = int32_t(bundle[0] & 0x1F) - 16;
    if (t < 0) continue;
    uint32_t mask = kIa64Masks[t];
    if (mask == 0) continue;
    for (uint32_t slot = 0; slot < 3; slot++) {
      if ((mask & (1u << slot)) == 0) continue;
      uint32_t s = slot * 41 + 5;
      if (GetBits(bundle, s + 37, 4) != 5) continue;
      uint32_t v = GetBits(bundle, s + 13, 20);
      SetBits(bundle, s + 13, 20, (v - fileOffset) & 0xFFFFF);
    }
  }
}

// The data filters store their channels one after the other: with q bytes
// per channel and the first r channels one byte more, channel c's bytes start
// at c * q + min(c, r).
inline const uint8_t* ChannelInput(const uint8_t* memory, uint32_t c, uint32_t q, uint32_t r) {
  return memory + c * q + (c < r ? c : r);
}

// Channels c0 .. c0 + K - 1 side by side, K independent chains (input
// layout: ChannelInput).
template <int K>
void DeltaChannels(uint8_t* memory, uint32_t size, uint32_t channels, uint32_t c0, uint32_t q,
                   uint32_t r) {
  const uint8_t* in[K];
  uint8_t prev[K] = {};
  for (int k = 0; k < K; k++) {
    uint32_t c = c0 + uint32_t(k);
    in[k] = ChannelInput(memory, c, q, r);
  }
  uint8_t* out = memory + size + c0;
  for (uint32_t j = 0; j < q; j++, out += channels) {
    for (int k = 0; k < K; k++) {
      prev[k] = uint8_t(prev[k] - in[k][j]);
      out[k] = prev[k];
    }
  }
  for (int k = 0; k < K && c0 + uint32_t(k) < r; k++) out[k] = uint8_t(prev[k] - in[k][q]);
}

void DeltaFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  int32_t channels = int32_t(R[0]);
  SetOutputStart(memory, size);
  if (size >= kDataFilterLimit || channels <= 0) return;
  // A channel at or past the block size has no samples.
  uint32_t count = uint32_t(channels);
  uint32_t usedChannels = count < size ? count : size;
  uint32_t q = size / count, r = size % count;
  uint32_t c = 0;
  for (; c + 4 <= usedChannels; c += 4) DeltaChannels<4>(memory, size, count, c, q, r);
  for (; c < usedChannels; c++) DeltaChannels<1>(memory, size, count, c, q, r);
}

// The image predictor: of the left, upper and upper-left bytes, the one
// nearest to left + up - upLeft, ties going to left, then up. Written
// without branches: the choice follows the data and would be mispredicted.
inline uint32_t RgbPredict(int32_t left, int32_t up, int32_t upLeft) {
  int32_t pa = abs(up - upLeft);          // |pred - left|
  int32_t pb = abs(left - upLeft);        // |pred - up|
  int32_t pc = abs(left + up - 2 * upLeft);  // |pred - upLeft|
  int32_t upOrUpLeft = pb <= pc ? up : upLeft;
  return uint32_t(pa <= pb && pa <= pc ? left : upOrUpLeft);
}

// The plain form, for widths that make the row above reach outside the
// output area (R[0] below 3 or huge): every reference is taken modulo the
// memory size.
void RgbChannelsWrapped(uint8_t* memory, uint32_t size, uint32_t width) {
  auto out = [&](int32_t i) -> uint8_t { return memory[(size + uint32_t(i)) & kFilterMemoryMask]; };
  uint32_t src = 0;
  for (uint32_t c = 0; c < 3; c++) {
    uint32_t prev = 0;
    for (uint32_t i = c; i < size; i += 3) {
      uint32_t predicted = prev;
      int32_t u = int32_t(i - width);
      if (u >= 3) predicted = RgbPredict(int32_t(prev), out(u), out(u - 3));
      prev = (predicted - memory[src++]) & 0xFF;
      memory[size + i] = uint8_t(prev);
    }
  }
}

// width < 2^31: the row above of byte i is at i - width, behind i, so every
// reference lies in [size, size + i). The three channels run one after the
// other (a width that is not a multiple of 3 reads the other channels'
// bytes as they are at that moment).
void RgbChannelsInOrder(uint8_t* memory, uint32_t size, uint32_t width) {
  const uint8_t* in = memory;
  uint8_t* out = memory + size;
  // Bytes below width + 3 take the previous byte of their channel.
  const uint64_t firstFull = uint64_t(width) + 3;
  for (uint32_t c = 0; c < 3; c++) {
    uint32_t prev = 0;
    uint32_t i = c;
    for (; i < size && i < firstFull; i += 3) {
      prev = (prev - *in++) & 0xFF;
      out[i] = uint8_t(prev);
    }
    for (; i < size; i += 3) {
      const uint8_t* above = out + (i - width);
      uint32_t predicted = RgbPredict(int32_t(prev), above[0], above[-3]);
      prev = (predicted - *in++) & 0xFF;
      out[i] = uint8_t(prev);
    }
  }
}

// width a multiple of 3 below 2^31: every reference is to the same channel,
// so the channels can run side by side, three independent chains. Channel c
// has its bytes at in + c * n + min(c, extra), n whole pixels, the first
// `extra` channels one byte more.
void RgbChannelsTogether(uint8_t* memory, uint32_t size, uint32_t width) {
  const uint32_t pixels = size / 3, extra = size % 3;
  const uint8_t* in0 = memory;
  const uint8_t* in1 = in0 + pixels + (extra > 0);
  const uint8_t* in2 = in1 + pixels + (extra > 1);
  uint8_t* out = memory + size;
  // A row of one pixel (width 3) has the left neighbour above: the predictor
  // then always gives left (pa = pb, pc = 2 pb), the plain step, and every
  // pixel takes it (the loop below would wait for the pixel it has just
  // stored at each step).
  uint32_t plainPixels = (width + 3) / 3 < pixels ? (width + 3) / 3 : pixels;
  if (width == 3) plainPixels = pixels;
  uint32_t p0 = 0, p1 = 0, p2 = 0;
  uint32_t x = 0;
  for (; x < plainPixels; x++) {
    p0 = (p0 - in0[x]) & 0xFF;
    p1 = (p1 - in1[x]) & 0xFF;
    p2 = (p2 - in2[x]) & 0xFF;
    out[3 * x] = uint8_t(p0);
    out[3 * x + 1] = uint8_t(p1);
    out[3 * x + 2] = uint8_t(p2);
  }
#if KEZ_FILTER_KERNELS
  if (x < pixels && width >= 6 && UseAvx2Kernels()) {
    const uint8_t* in[3] = {in0, in1, in2};
    uint32_t left[3] = {p0, p1, p2};
    RgbPixelsAvx2(out, in, x, pixels, width, left);
    x = pixels;
    p0 = left[0];
    p1 = left[1];
  }
#endif
#if defined(__SSE2__)
  // One pixel per step, the channels in 16-bit lanes 0..2. The 4-byte loads
  // of the row above end at most at the current pixel (width >= 0), inside
  // the output area written so far or the byte after it; lane 3 is ignored.
  // The plain loop below then has nothing left to do.
  //
  // Each choice of the predictor is a range of the left byte alone: with
  // a = up - upLeft, left is taken unless upLeft + min(a, -2a) < left <
  // upLeft + max(a, -2a) (for a = 0 always), and up rather than upLeft when
  // a * (2 left - (3 upLeft - up)) >= 0, one compare of left with
  // (3 upLeft - up) / 2 rounded as the sign of a needs. So the thresholds
  // and the three possible results, (left, up or upLeft - the filtered byte)
  // & 0xFF, are made from the row above off the chain, and the chain from
  // one pixel to the next is two compares and two selects.
  if (x < pixels && !PortablePathsForced()) {
    const __m128i zero = _mm_setzero_si128();
    auto bytes4 = [&](const uint8_t* p) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(v)), zero);
    };
    auto select = [](__m128i mask, __m128i yes, __m128i no) {
      return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
    };
    const __m128i lowByte = _mm_set1_epi16(0xFF);
    __m128i prev = _mm_set_epi16(0, 0, 0, 0, 0, int16_t(p2), int16_t(p1), int16_t(p0));
    for (; x < pixels; x++) {
      uint8_t* o = out + 3 * x;
      const uint8_t* above = o - width;
      __m128i up = bytes4(above), upLeft = bytes4(above - 3);
      uint32_t cur = uint32_t(in0[x]) | uint32_t(in1[x]) << 8 | uint32_t(in2[x]) << 16;
      __m128i curv = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int32_t(cur)), zero);
      __m128i a = _mm_sub_epi16(up, upLeft);
      __m128i minusTwoA = _mm_sub_epi16(zero, _mm_add_epi16(a, a));
      __m128i low = _mm_add_epi16(_mm_min_epi16(a, minusTwoA), upLeft);
      __m128i high = _mm_add_epi16(_mm_max_epi16(a, minusTwoA), upLeft);
      __m128i positive = _mm_cmpgt_epi16(a, zero);
      // Up where left > middle for a > 0, where left <= middle for a < 0.
      __m128i middle =
          _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(_mm_add_epi16(upLeft, upLeft), a), positive), 1);
      __m128i upOut = _mm_and_si128(_mm_sub_epi16(up, curv), lowByte);
      __m128i upLeftOut = _mm_and_si128(_mm_sub_epi16(upLeft, curv), lowByte);
      __m128i aboveMiddle = select(positive, upOut, upLeftOut);
      __m128i belowMiddle = select(positive, upLeftOut, upOut);
      // The chain.
      __m128i leftOut = _mm_and_si128(_mm_sub_epi16(prev, curv), lowByte);
      __m128i upOrUpLeft = select(_mm_cmpgt_epi16(prev, middle), aboveMiddle, belowMiddle);
      __m128i notLeft = _mm_and_si128(_mm_cmpgt_epi16(prev, low), _mm_cmpgt_epi16(high, prev));
      prev = select(notLeft, upOrUpLeft, leftOut);
      uint32_t v = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(prev, zero)));
      o[0] = uint8_t(v);
      o[1] = uint8_t(v >> 8);
      o[2] = uint8_t(v >> 16);
    }
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), prev);
    p0 = lanes[0];
    p1 = lanes[1];
  }
#endif
  for (; x < pixels; x++) {
    uint8_t* o = out + 3 * x;
    const uint8_t* above = o - width;
    p0 = (RgbPredict(int32_t(p0), above[0], above[-3]) - in0[x]) & 0xFF;
    p1 = (RgbPredict(int32_t(p1), above[1], above[-2]) - in1[x]) & 0xFF;
    p2 = (RgbPredict(int32_t(p2), above[2], above[-1]) - in2[x]) & 0xFF;
    o[0] = uint8_t(p0);
    o[1] = uint8_t(p1);
    o[2] = uint8_t(p2);
  }
  // The last, partial pixel.
  uint32_t prev[2] = {p0, p1};
  const uint8_t* inLast[2] = {in0, in1};
  for (uint32_t c = 0; c < extra; c++) {
    uint32_t i = 3 * pixels + c;
    uint32_t predicted = prev[c];
    if (uint64_t(i) >= uint64_t(width) + 3)
      predicted = RgbPredict(int32_t(prev[c]), out[i - width], out[i - width - 3]);
    out[i] = uint8_t(predicted - inLast[c][pixels]);
  }
}

void RgbFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  uint32_t width = R[0] - 3;
  int32_t posR = int32_t(R[1]);
  SetOutputStart(memory, size);
  if (size >= kDataFilterLimit || posR < 0) return;
  if (width >= 0x80000000u)
    RgbChannelsWrapped(memory, size, width);
  else if (width % 3 == 0)
    RgbChannelsTogether(memory, size, width);
  else
    RgbChannelsInOrder(memory, size, width);
  uint8_t* out = memory + size;
  int64_t i = posR;
#if defined(__SSE2__)
  // 16 pixels at a time: in 48 bytes from a pixel's first byte, byte t
  // takes the byte after it where t % 3 == 0 and the byte before it where
  // t % 3 == 2; those neighbours are the middle bytes, which stay as they
  // are, so they come from the same three loads.
  if (!PortablePathsForced()) {
    alignas(16) uint8_t masks[2][48];
    for (int t = 0; t < 48; t++) {
      masks[0][t] = t % 3 == 0 ? 0xFF : 0;
      masks[1][t] = t % 3 == 2 ? 0xFF : 0;
    }
    for (; i + 48 <= int64_t(size); i += 48) {
      __m128i* p = reinterpret_cast<__m128i*>(out + i);
      __m128i v[3] = {_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2)};
      __m128i after[3] = {_mm_or_si128(_mm_srli_si128(v[0], 1), _mm_slli_si128(v[1], 15)),
                          _mm_or_si128(_mm_srli_si128(v[1], 1), _mm_slli_si128(v[2], 15)),
                          _mm_srli_si128(v[2], 1)};
      __m128i before[3] = {_mm_slli_si128(v[0], 1), _mm_or_si128(_mm_slli_si128(v[1], 1), _mm_srli_si128(v[0], 15)),
                           _mm_or_si128(_mm_slli_si128(v[2], 1), _mm_srli_si128(v[1], 15))};
      for (int j = 0; j < 3; j++) {
        __m128i first = _mm_and_si128(after[j], _mm_load_si128(reinterpret_cast<const __m128i*>(masks[0] + 16 * j)));
        __m128i last = _mm_and_si128(before[j], _mm_load_si128(reinterpret_cast<const __m128i*>(masks[1] + 16 * j)));
        _mm_storeu_si128(p + j, _mm_add_epi8(v[j], _mm_add_epi8(first, last)));
      }
    }
  }
#endif
  for (; i < int64_t(size) - 2; i += 3) {
    uint8_t g = out[i + 1];
    out[i] = uint8_t(out[i] + g);
    out[i + 2] = uint8_t(out[i + 2] + g);
  }
}

// Channels c0 .. c0 + K - 1 side by side, K independent dependency chains
// (input layout: ChannelInput). Sample j of a channel is output byte
// c + j * channels.
template <int K>
void AudioChannels(uint8_t* memory, uint32_t size, uint32_t channels, uint32_t c0, uint32_t q,
                   uint32_t r) {
  AudioPredictor p[K];
  const uint8_t* in[K];
  uint8_t* out[K];
  for (int k = 0; k < K; k++) {
    uint32_t c = c0 + uint32_t(k);
    in[k] = ChannelInput(memory, c, q, r);
    out[k] = memory + size + c;
  }
  auto sample = [&](uint32_t j) {
    for (int k = 0; k < K; k++) {
      uint32_t predicted = p[k].Predict();
      uint32_t cur = in[k][j];
      *out[k] = uint8_t(predicted - cur);
      out[k] += channels;
      p[k].Accumulate(predicted, cur);
    }
  };
  // Adaptation after samples 0, 32, 64, ...
  uint32_t j = 0;
  if (q > 0) {
    sample(j++);
    for (int k = 0; k < K; k++) p[k].Adapt();
  }
  while (j + 32 <= q) {
    for (uint32_t e = j + 32; j < e; j++) sample(j);
    for (int k = 0; k < K; k++) p[k].Adapt();
  }
  for (; j < q; j++) sample(j);
  // The extra last sample: its prediction is all that is left to do.
  for (int k = 0; k < K; k++) {
    if (c0 + uint32_t(k) >= r) break;
    *out[k] = uint8_t(p[k].Predict() - in[k][q]);
  }
}

#if defined(__SSE2__)
// Up to four consecutive channels c0 .. c0 + G - 1 side by side, channel k in
// the 16-bit lane k; lanes past G follow channel c0 and are never stored.
// The chain from one sample to the next is the sample's delta alone: with
// d1 the previous delta p1, d2 = p1 - p2 and d3 = p2 - p3 (p2, p3 the two
// deltas before it), the weighted sum of the prediction less eight times
// the filtered byte is
//   Z = (k1 + k2) p1 + (k3 - k2) p2 - k3 p3 - 8 cur,
// its bits 3..10 are the delta (a signed byte), and the output byte is the
// previous output byte plus the delta (the 8 prev byte of the sum only adds
// the previous output). The low 16 bits of Z << 5 hold the delta in their
// high byte; from the delta before they take one multiply and one add (the
// terms of p2, p3 and cur are made a sample ahead). Every term is taken
// modulo 2^16, which keeps bits 3..10 of Z exact.
//
// Between two adaptations the chain runs alone, keeping each sample's delta
// and filtered byte; the seven error sums of the stretch are then added up
// two samples per vector (d2 and d3 follow from consecutive deltas). A sum
// over 32 samples stays below 32 * 1279 < 2^16 and is read unsigned.
//
// Channel layout and adaptation points as in AudioChannels; the AVX2 kernel
// (filter_kernels_x86.cpp) is the same chain with wider sums.
void AudioChannelsSse2(uint8_t* memory, uint32_t size, uint32_t channels, uint32_t c0, uint32_t G,
                       uint32_t q, uint32_t r) {
  const uint8_t* in[4];
  for (uint32_t k = 0; k < 4; k++) in[k] = ChannelInput(memory, c0 + (k < G ? k : 0), q, r);
  uint8_t* out = memory + size + c0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowByte = _mm_set1_epi16(0xFF);
  __m128i p1 = zero, p2 = zero, p3 = zero, output = zero, f1 = zero, f2 = zero, f3 = zero;
  int16_t w[3][4] = {};
  // Per sample t of the stretch: its delta at deltas[3 + t] (the last three
  // of the stretch before at 0..2, zero before the first sample), its
  // filtered bytes in the high bytes of curs[t].
  alignas(16) uint64_t deltas[3 + 32 + 1];
  alignas(16) uint64_t curs[32];
  deltas[0] = deltas[1] = deltas[2] = 0;

  auto next = [&](__m128i curHigh) {
    __m128i ahead = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(p2, f2), _mm_mullo_epi16(p3, f3)), curHigh);
    return _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(p1, f1), ahead), 8);
  };
  auto sample = [&](uint32_t j, uint32_t t, __m128i curHigh) {
    __m128i delta = next(curHigh);
    p3 = p2;
    p2 = p1;
    p1 = delta;
    output = _mm_add_epi16(output, delta);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&deltas[3 + t]), delta);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&curs[t]), curHigh);
    uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_and_si128(output, lowByte), zero)));
    uint8_t* o = out + size_t(j) * channels;
    if (G == 4) {
      std::memcpy(o, &bytes, 4);
    } else {
      for (uint32_t k = 0; k < G; k++) o[k] = uint8_t(bytes >> (8 * k));
    }
  };
  auto gather = [&](uint32_t j) {
    uint32_t v = uint32_t(in[0][j]) | uint32_t(in[1][j]) << 8 | uint32_t(in[2][j]) << 16 |
                 uint32_t(in[3][j]) << 24;
    return _mm_unpacklo_epi8(zero, _mm_cvtsi32_si128(int32_t(v)));
  };
  // Samples j .. j + 15 (the t-th on of the stretch): 16 bytes of each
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
      __m128i low = _mm_unpacklo_epi8(zero, quad[x]), high = _mm_unpackhi_epi8(zero, quad[x]);
      sample(j + 4 * x, t + 4 * x, low);
      sample(j + 4 * x + 1, t + 4 * x + 1, _mm_srli_si128(low, 8));
      sample(j + 4 * x + 2, t + 4 * x + 2, high);
      sample(j + 4 * x + 3, t + 4 * x + 3, _mm_srli_si128(high, 8));
    }
  };
  // The error sums of the stretch's 32 samples, then the weights' step.
  auto adapt = [&]() {
    auto absAdd = [&](__m128i acc, __m128i v) { return _mm_add_epi16(acc, _mm_max_epi16(v, _mm_sub_epi16(zero, v))); };
    __m128i e[7] = {zero, zero, zero, zero, zero, zero, zero};
    for (uint32_t t = 0; t < 32; t += 2) {
      __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(&deltas[2 + t]));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&deltas[1 + t]));
      __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(&deltas[t]));
      __m128i two = _mm_sub_epi16(a, b), three = _mm_sub_epi16(b, c);
      __m128i D = _mm_srai_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&curs[t])), 5);
      e[0] = absAdd(e[0], D);
      e[1] = absAdd(e[1], _mm_sub_epi16(D, a));
      e[2] = absAdd(e[2], _mm_add_epi16(D, a));
      e[3] = absAdd(e[3], _mm_sub_epi16(D, two));
      e[4] = absAdd(e[4], _mm_add_epi16(D, two));
      e[5] = absAdd(e[5], _mm_sub_epi16(D, three));
      e[6] = absAdd(e[6], _mm_add_epi16(D, three));
    }
    alignas(16) uint16_t sums[7][8];
    for (int i = 0; i < 7; i++) _mm_store_si128(reinterpret_cast<__m128i*>(sums[i]), e[i]);
    for (uint32_t k = 0; k < G; k++) {
      AudioPredictor p;
      p.k1 = w[0][k];
      p.k2 = w[1][k];
      p.k3 = w[2][k];
      for (int i = 0; i < 7; i++) p.dif[i] = uint16_t(sums[i][k] + sums[i][4 + k]);
      p.Adapt();
      w[0][k] = int16_t(p.k1);
      w[1][k] = int16_t(p.k2);
      w[2][k] = int16_t(p.k3);
    }
    __m128i k1 = _mm_set_epi16(0, 0, 0, 0, w[0][3], w[0][2], w[0][1], w[0][0]);
    __m128i k2 = _mm_set_epi16(0, 0, 0, 0, w[1][3], w[1][2], w[1][1], w[1][0]);
    __m128i k3 = _mm_set_epi16(0, 0, 0, 0, w[2][3], w[2][2], w[2][1], w[2][0]);
    f1 = _mm_slli_epi16(_mm_add_epi16(k1, k2), 5);
    f2 = _mm_slli_epi16(_mm_sub_epi16(k3, k2), 5);
    f3 = _mm_slli_epi16(_mm_sub_epi16(zero, k3), 5);
  };
  // The last three deltas of a stretch of n samples, for the next one.
  auto carry = [&](uint32_t n) {
    deltas[0] = deltas[n];
    deltas[1] = deltas[n + 1];
    deltas[2] = deltas[n + 2];
  };

  // The adaptation after the first sample leaves the weights as they are
  // (its seven sums are equal), so the stretches of 32 start at sample 1.
  uint32_t j = 0;
  if (q > 0) {
    sample(0, 0, gather(0));
    carry(1);
    j = 1;
  }
  while (j + 32 <= q) {
    sixteen(j, 0);
    sixteen(j + 16, 16);
    adapt();
    carry(32);
    j += 32;
  }
  // The rest, without an adaptation.
  for (uint32_t t = 0; j < q; j++, t++) sample(j, t, gather(j));
  // The extra last sample of the first r channels: only its output.
  if (c0 < r) {
    alignas(16) int16_t last[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_add_epi16(output, next(gather(q))));
    uint8_t* o = out + size_t(q) * channels;
    for (uint32_t k = 0; k < G && c0 + k < r; k++) o[k] = uint8_t(last[k]);
  }
}
#endif

void AudioFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  uint32_t channels = R[0];
  SetOutputStart(memory, size);
  if (size >= kDataFilterLimit || channels == 0) return;
  // A channel at or past the block size has no samples; with more channels
  // than bytes each used channel has one.
  uint32_t usedChannels = channels < size ? channels : size;
  uint32_t q = size / channels, r = size % channels;
  uint32_t c = 0;
#if KEZ_FILTER_KERNELS
  if (UseAvx2Kernels()) {
    for (; c < usedChannels; c += 4) {
      uint32_t group = usedChannels - c < 4 ? usedChannels - c : 4;
      AudioChannelsAvx2(memory, size, channels, c, group, q, r);
    }
    return;
  }
#endif
#if defined(__SSE2__)
  if (!PortablePathsForced()) {
    for (; c < usedChannels; c += 4) {
      uint32_t group = usedChannels - c < 4 ? usedChannels - c : 4;
      AudioChannelsSse2(memory, size, channels, c, group, q, r);
    }
    return;
  }
#endif
  for (; c + 4 <= usedChannels; c += 4) AudioChannels<4>(memory, size, channels, c, q, r);
  for (; c + 2 <= usedChannels; c += 2) AudioChannels<2>(memory, size, channels, c, q, r);
  for (; c < usedChannels; c++) AudioChannels<1>(memory, size, channels, c, q, r);
}

void UpperCaseFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  if (size >= kDataFilterLimit) return;
  // src may step one past the block on a trailing escape; that byte is the
  // first output byte, still inside the memory.
  uint32_t src = 0, dest = size;
  while (src < size) {
    uint8_t b = memory[src++];
    if (b == 2) {
      b = memory[src++];
      if (b != 2) b = uint8_t(b - 32);
    }
    memory[dest++] = b;
  }
  StoreLe32(memory + kFilterGlobalAddress + kGlobalBlockLength, dest - size);
  SetOutputStart(memory, size);
}

}  // namespace

void KeepStandardFiltersToSse2(bool on) { gSse2Only.store(on, std::memory_order_relaxed); }

const StandardFilterSignature* StandardFilterSignatures(uint32_t* count) {
  if (count) *count = kSignatureCount;
  return kSignatures;
}

StandardFilter IdentifyStandardFilter(const uint8_t* code, uint32_t length) {
  bool knownLength = false;
  for (const auto& s : kSignatures) knownLength |= s.length == length;
  if (!knownLength) return StandardNone;
  uint32_t crc = Crc32(code, length);
  for (const auto& s : kSignatures)
    if (s.length == length && s.crc == crc) return s.filter;
  return StandardNone;
}

bool StandardFilterIsPure(uint32_t number, const uint32_t* R) {
  uint32_t size = R[4];
  switch (number) {
    case StandardE8:
    case StandardE8E9:
    case StandardIa64:
      return size < kAddressFilterLimit;
    case StandardDelta:
      return size < kDataFilterLimit && int32_t(R[0]) > 0;
    case StandardAudio:
      return size < kDataFilterLimit && R[0] != 0;
    case StandardRgb: {
      // Channels side by side, the row above at least one pixel back.
      uint32_t width = R[0] - 3;
      return size < kDataFilterLimit && int32_t(R[1]) >= 0 && width < 0x80000000u && width % 3 == 0 &&
             width >= 3;
    }
    default:
      return false;
  }
}

uint32_t StandardFilterOutputStart(uint32_t number, const uint32_t* R) {
  return number == StandardE8 || number == StandardE8E9 || number == StandardIa64 ? 0 : R[4];
}

void PlaceStandardFilterOutput(uint32_t number, uint8_t* memory, const uint32_t* R, const uint8_t* output) {
  uint32_t start = StandardFilterOutputStart(number, R);
  std::memcpy(memory + start, output, R[4]);
  if (start != 0) SetOutputStart(memory, start);
}

void RunFilterJob(const FilterJob& job, uint8_t* scratch) {
  uint32_t first = job.windowSize - job.start < job.length ? job.windowSize - job.start : job.length;
  std::memcpy(scratch, job.window + job.start, first);
  std::memcpy(scratch + first, job.window, job.length - first);
  RunStandardFilter(job.filter, scratch, job.registers);
  std::memcpy(job.output, scratch + StandardFilterOutputStart(job.filter, job.registers), job.length);
}

void RunStandardFilter(uint32_t number, uint8_t* memory, const uint32_t* registers) {
  switch (number) {
    case StandardE8: E8Filter(memory, registers, false); break;
    case StandardE8E9: E8Filter(memory, registers, true); break;
    case StandardIa64: Ia64Filter(memory, registers); break;
    case StandardRgb: RgbFilter(memory, registers); break;
    case StandardAudio: AudioFilter(memory, registers); break;
    case StandardDelta: DeltaFilter(memory, registers); break;
    case StandardUpperCase: UpperCaseFilter(memory, registers); break;
    default: break;
  }
}

}  // namespace kez
