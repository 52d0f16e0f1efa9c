// SHA-1 with the message schedules of two blocks built at once, one in each
// 128-bit half of the AVX2 registers; the rounds run from the two tables one
// block after the other. The same for the variant rounds of the key
// derivation, where B allows it. The whole file is compiled for AVX2 and BMI2
// (rorx for the rotations); it is entered only when the CPU and system have
// both.
#include "crypt/x86_kernels.h"

#if KEZ_X86_KERNELS

#include <immintrin.h>

// Everything the kernels use from elsewhere is included before the target
// switch below, so that no inline code of those headers is built for AVX2.
#include <cassert>
#include <cstring>

#include "crypt/sha1.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2"))), apply_to = function)
#else
#pragma GCC target("avx2,bmi2")
#endif

#include "crypt/sha1_x86_common.h"

namespace kez {

namespace {

struct V256 {
  using T = __m256i;
  static KEZ_ALWAYS_INLINE T Xor(T a, T b) { return _mm256_xor_si256(a, b); }
  static KEZ_ALWAYS_INLINE T Rol(T a, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - n));
  }
  static KEZ_ALWAYS_INLINE T Mid(T hi, T lo) { return _mm256_alignr_epi8(hi, lo, 8); }
  static KEZ_ALWAYS_INLINE T ShiftDown1(T a) { return _mm256_srli_si256(a, 4); }
  static KEZ_ALWAYS_INLINE T Word0ToWord3(T a) { return _mm256_slli_si256(a, 12); }
  static KEZ_ALWAYS_INLINE T AddK(T a, uint32_t k) {
    return _mm256_add_epi32(a, _mm256_set1_epi32(int(k)));
  }
};

KEZ_ALWAYS_INLINE __m256i LoadPair(const uint8_t* first, int g) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(LoadWordsBe(first + 16 * g)),
                                 LoadWordsBe(first + 64 + 16 * g), 1);
}

// Group g of both blocks' W + K.
KEZ_ALWAYS_INLINE void StorePairWk(uint32_t (*wk)[80], __m256i v, int g) {
  __m256i x = V256::AddK(v, kK[g / 5]);
  _mm_store_si128(reinterpret_cast<__m128i*>(wk[0] + 4 * g), _mm256_castsi256_si128(x));
  _mm_store_si128(reinterpret_cast<__m128i*>(wk[1] + 4 * g), _mm256_extracti128_si256(x, 1));
}

// Group g (16..19) of both blocks' schedules: their W[64..79].
KEZ_ALWAYS_INLINE void StorePairTail(uint8_t* first, __m256i v, int g) {
  StoreTail(first, _mm256_castsi256_si128(v), g);
  StoreTail(first + 64, _mm256_extracti128_si256(v, 1), g);
}

// Blocks go in pairs; the schedules of pair p + 1 are built during the rounds
// of the first block of pair p. With kTails, each block's W[64..79] go to
// `tails`, after the block was read.
template <bool kTails>
KEZ_ALWAYS_INLINE void CompressAvx2(uint32_t state[5], const uint8_t* blocks, size_t count,
                                    uint8_t* tails) {
  // Only 16-byte accesses: the stack is not 32-byte aligned on every system.
  alignas(16) uint32_t wk[2][2][80];  // [pair parity][block of the pair]
  size_t pairs = count / 2;
  if (pairs > 0) {
    __m256i v[20];
    for (int g = 0; g < 4; g++) v[g] = LoadPair(blocks, g);
    ExpandSchedule<V256>(v);
    for (int g = 0; g < 20; g++) StorePairWk(wk[0], v[g], g);
    if (kTails) {
      for (int g = 16; g < 20; g++) StorePairTail(tails, v[g], g);
    }
  }
  for (size_t p = 0; p < pairs; p++) {
    uint32_t(*current)[80] = wk[p & 1];
    if (p + 1 < pairs) {
      uint32_t(*next)[80] = wk[(p + 1) & 1];
      const uint8_t* first = blocks + 128 * (p + 1);
      __m256i v[20];
      for (int g = 0; g < 4; g++) {
        v[g] = LoadPair(first, g);
        StorePairWk(next, v[g], g);
      }
      RoundsWith(state, current[0], [&](int step) __attribute__((always_inline)) {
        ScheduleStep<V256>(v, 4 + step);
        StorePairWk(next, v[4 + step], 4 + step);
        if (kTails && step >= 12) StorePairTail(tails + 128 * (p + 1), v[4 + step], 4 + step);
      });
    } else {
      Rounds(state, current[0]);
    }
    Rounds(state, current[1]);
  }
  if (count & 1) {
    ScheduleOne(blocks + 64 * (count - 1), wk[0][0], kTails ? tails + 64 * (count - 1) : nullptr);
    Rounds(state, wk[0][0]);
  }
}

}  // namespace

void Sha1CompressAvx2(uint32_t state[5], const uint8_t* blocks, size_t count) {
  CompressAvx2<false>(state, blocks, count, nullptr);
}

void Sha1CompressTailsAvx2(uint32_t state[5], const uint8_t* blocks, size_t count,
                           uint8_t* tails) {
  CompressAvx2<true>(state, blocks, count, tails);
}

// As the SSSE3 feed (sha1_x86.cpp), with the schedules of the next two blocks
// built at once during the current block's rounds, as in the kernel above,
// whenever the second of them does not need the first one's tail; the block
// after a pair runs its rounds alone. The second block needs the first one's
// tail when it holds the start of a round whose previous round has its last
// block straight from B in the first: then the next block is scheduled alone,
// in the first eight groups of rounds, so that its tail is in B well before
// the next round is appended.
void Sha1FeedVariantRoundsAvx2(Sha1RoundFeed& feed, uint32_t round, uint32_t count) {
  VariantRoundStream rs(feed, round, count);
  rs.AppendUntil(64, 0);
  if (rs.fill < 64) {
    rs.Finish(0);
    return;
  }
  alignas(16) uint32_t wk[4][80];  // by block number modulo 4
  ScheduleOne(feed.stream, wk[0], nullptr);
  size_t ready = 0;  // the last block whose schedule is built
  size_t n = 0;
  for (;; n++) {
    uint32_t* current = wk[n & 3];
    if (ready > n) {
      Rounds(feed.state, current);
      continue;
    }
    rs.AppendUntil(64 * (n + 2), n);
    if (rs.fill < 64 * (n + 2)) break;
    rs.AppendUntil(64 * (n + 3), n);
    const uint8_t* next = feed.stream + 64 * (n + 1);
    if (rs.fill >= 64 * (n + 3)) {
      uint8_t* tail1 = rs.TailTarget(n + 1);
      uint8_t* tail2 = rs.TailTarget(n + 2);
      uint32_t* wk1 = wk[(n + 1) & 3];
      uint32_t* wk2 = wk[(n + 2) & 3];
      auto store = [&](__m256i x, int g) __attribute__((always_inline)) {
        __m256i y = V256::AddK(x, kK[g / 5]);
        _mm_store_si128(reinterpret_cast<__m128i*>(wk1 + 4 * g), _mm256_castsi256_si128(y));
        _mm_store_si128(reinterpret_cast<__m128i*>(wk2 + 4 * g), _mm256_extracti128_si256(y, 1));
        if (g >= 16) {
          StoreTail(tail1, _mm256_castsi256_si128(x), g);
          StoreTail(tail2, _mm256_extracti128_si256(x, 1), g);
        }
      };
      __m256i v[20];
      for (int g = 0; g < 4; g++) {
        v[g] = LoadPair(next, g);
        store(v[g], g);
      }
      RoundsWith(feed.state, current, [&](int group) __attribute__((always_inline)) {
        ScheduleStep<V256>(v, 4 + group);
        store(v[4 + group], 4 + group);
      });
      ready = n + 2;
    } else {
      uint8_t* tail = rs.TailTarget(n + 1);
      uint32_t* nextWk = wk[(n + 1) & 3];
      __m128i v[20];
      for (int g = 0; g < 4; g++) {
        v[g] = LoadWordsBe(next + 16 * g);
        StoreWk(nextWk, v[g], g);
      }
      RoundsWith(feed.state, current, [&](int group) __attribute__((always_inline)) {
        if (group < 8) {
          for (int g = 4 + 2 * group; g < 6 + 2 * group; g++) {
            ScheduleStep<V128>(v, g);
            StoreWk(nextWk, v[g], g);
            if (g >= 16) StoreTail(tail, v[g], g);
          }
        }
      });
      ready = n + 1;
    }
  }
  Rounds(feed.state, wk[n & 3]);
  assert(rs.made == count);  // never stopped by a round waiting for a tail
  rs.Finish(64 * (n + 1));
}

}  // namespace kez

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif  // KEZ_X86_KERNELS
