// SHA-1 kernels for x86.
//
// - SHA instructions: sha1rnds4/sha1nexte for the rounds, sha1msg1/sha1msg2
//   for the schedule; the last four schedule vectors are W[64..79], which is
//   all the variant digest needs.
// - SSSE3: the message schedule (W[t] + K[t] for all 80 rounds) is computed
//   four words at a time in vector registers (sha1_x86_common.h) and the
//   rounds run in scalar registers from that table; its last four vectors
//   are W[64..79], which the tails kernel writes out. The AVX2 kernel is in
//   sha1_avx2_x86.cpp.
#include "crypt/x86_kernels.h"

#if KEZ_X86_KERNELS

#include <immintrin.h>

#include <cassert>

#include "crypt/sha1_x86_common.h"

namespace kez {

namespace {

// ---- SHA instructions ----

// Lane 3 holds the first word (the order the instructions expect).
__attribute__((always_inline)) inline __m128i LoadShaNi(const uint8_t* p) {
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

__attribute__((always_inline)) inline __m128i NextMessage(__m128i m4, __m128i m3, __m128i m2,
                                                          __m128i m1) {
  return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m4, m3), m2), m1);
}

}  // namespace

namespace {

// The schedule of block i + 1 is built during the rounds of block i. With
// kTails, each block's W[64..79] go to `tails`, after the block was read.
template <bool kTails>
KEZ_ALWAYS_INLINE void CompressSsse3(uint32_t state[5], const uint8_t* blocks, size_t count,
                                     uint8_t* tails) {
  if (count == 0) return;
  alignas(16) uint32_t wk[2][80];
  ScheduleOne(blocks, wk[0], kTails ? tails : nullptr);
  for (size_t i = 0; i + 1 < count; i++) {
    uint32_t* next = wk[(i + 1) & 1];
    __m128i v[20];
    for (int g = 0; g < 4; g++) {
      v[g] = LoadWordsBe(blocks + 64 * (i + 1) + 16 * g);
      StoreWk(next, v[g], g);
    }
    RoundsWith(state, wk[i & 1], [&](int step) __attribute__((always_inline)) {
      ScheduleStep<V128>(v, 4 + step);
      StoreWk(next, v[4 + step], 4 + step);
      if (kTails && step >= 12) StoreTail(tails + 64 * (i + 1), v[4 + step], 4 + step);
    });
  }
  Rounds(state, wk[(count - 1) & 1]);
}

}  // namespace

void Sha1CompressSsse3(uint32_t state[5], const uint8_t* blocks, size_t count) {
  CompressSsse3<false>(state, blocks, count, nullptr);
}

void Sha1CompressTailsSsse3(uint32_t state[5], const uint8_t* blocks, size_t count,
                            uint8_t* tails) {
  CompressSsse3<true>(state, blocks, count, tails);
}

// The schedule of the next block is built in the first eight groups of five
// rounds of the current one, so that its tail is in B well before the next
// round is appended. Appending round r + 1 needs the tails of round r's
// blocks straight from B: the last of them ends at least 3 bytes (the
// counter) before round r + 1 begins, so when block n + 1 asks for round
// r + 1 that block is block n or earlier, whose tail is written by then. The
// first block never comes straight from B (it starts with a previous round's
// bytes, or with the 64 bytes of B that pass through the buffer).
void Sha1FeedVariantRoundsSsse3(Sha1RoundFeed& feed, uint32_t round, uint32_t count) {
  VariantRoundStream rs(feed, round, count);
  rs.AppendUntil(64, 0);
  if (rs.fill < 64) {
    rs.Finish(0);
    return;
  }
  alignas(16) uint32_t wk[2][80];
  ScheduleOne(feed.stream, wk[0], nullptr);
  size_t n = 0;
  for (;; n++) {
    rs.AppendUntil(64 * (n + 2), n);
    if (rs.fill < 64 * (n + 2)) break;
    const uint8_t* next = feed.stream + 64 * (n + 1);
    uint8_t* tail = rs.TailTarget(n + 1);
    uint32_t* nextWk = wk[(n + 1) & 1];
    __m128i v[20];
    for (int g = 0; g < 4; g++) {
      v[g] = LoadWordsBe(next + 16 * g);
      StoreWk(nextWk, v[g], g);
    }
    RoundsWith(feed.state, wk[n & 1], [&](int group) __attribute__((always_inline)) {
      if (group < 8) {
        for (int g = 4 + 2 * group; g < 6 + 2 * group; g++) {
          ScheduleStep<V128>(v, g);
          StoreWk(nextWk, v[g], g);
          if (g >= 16) StoreTail(tail, v[g], g);
        }
      }
    });
  }
  Rounds(feed.state, wk[n & 1]);
  assert(rs.made == count);  // never stopped by a round waiting for a tail
  rs.Finish(64 * (n + 1));
}

// The rounds take E added to the first word of each group of four; sha1nexte
// derives the next E from the A four rounds earlier.
#define KEZ_SHANI_GROUP(f, m)                    \
  {                                              \
    __m128i en = _mm_sha1nexte_epu32(prev, (m)); \
    prev = abcd;                                 \
    abcd = _mm_sha1rnds4_epu32(abcd, en, (f));   \
  }

void Sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count) {
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (size_t i = 0; i < count; i++) {
    const uint8_t* p = blocks + 64 * i;
    __m128i abcdSave = abcd;
    __m128i eSave = e;
    __m128i m0 = LoadShaNi(p);
    __m128i m1 = LoadShaNi(p + 16);
    __m128i m2 = LoadShaNi(p + 32);
    __m128i m3 = LoadShaNi(p + 48);
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, m0), 0);
    KEZ_SHANI_GROUP(0, m1);
    KEZ_SHANI_GROUP(0, m2);
    KEZ_SHANI_GROUP(0, m3);
    // m0..m3 roll through the schedule: each new group replaces the oldest.
    m0 = NextMessage(m0, m1, m2, m3);
    KEZ_SHANI_GROUP(0, m0);  // rounds 16-19
    m1 = NextMessage(m1, m2, m3, m0);
    KEZ_SHANI_GROUP(1, m1);
    m2 = NextMessage(m2, m3, m0, m1);
    KEZ_SHANI_GROUP(1, m2);
    m3 = NextMessage(m3, m0, m1, m2);
    KEZ_SHANI_GROUP(1, m3);
    m0 = NextMessage(m0, m1, m2, m3);
    KEZ_SHANI_GROUP(1, m0);
    m1 = NextMessage(m1, m2, m3, m0);
    KEZ_SHANI_GROUP(1, m1);  // rounds 36-39
    m2 = NextMessage(m2, m3, m0, m1);
    KEZ_SHANI_GROUP(2, m2);
    m3 = NextMessage(m3, m0, m1, m2);
    KEZ_SHANI_GROUP(2, m3);
    m0 = NextMessage(m0, m1, m2, m3);
    KEZ_SHANI_GROUP(2, m0);
    m1 = NextMessage(m1, m2, m3, m0);
    KEZ_SHANI_GROUP(2, m1);
    m2 = NextMessage(m2, m3, m0, m1);
    KEZ_SHANI_GROUP(2, m2);  // rounds 56-59
    m3 = NextMessage(m3, m0, m1, m2);
    KEZ_SHANI_GROUP(3, m3);
    m0 = NextMessage(m0, m1, m2, m3);
    KEZ_SHANI_GROUP(3, m0);
    m1 = NextMessage(m1, m2, m3, m0);
    KEZ_SHANI_GROUP(3, m1);
    m2 = NextMessage(m2, m3, m0, m1);
    KEZ_SHANI_GROUP(3, m2);
    m3 = NextMessage(m3, m0, m1, m2);
    KEZ_SHANI_GROUP(3, m3);  // rounds 76-79
    e = _mm_sha1nexte_epu32(prev, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = uint32_t(_mm_extract_epi32(e, 3));
}

#undef KEZ_SHANI_GROUP

void Sha1ScheduleTailsShaNi(uint8_t* blocks, size_t count) {
  for (size_t k = 0; k < count; k++) {
    uint8_t* block = blocks + 64 * k;
    __m128i m0 = LoadShaNi(block);
    __m128i m1 = LoadShaNi(block + 16);
    __m128i m2 = LoadShaNi(block + 32);
    __m128i m3 = LoadShaNi(block + 48);
    // Sixteen new groups: after four turns of the ring m0..m3 hold W[64..79].
    for (int turn = 0; turn < 4; turn++) {
      m0 = NextMessage(m0, m1, m2, m3);
      m1 = NextMessage(m1, m2, m3, m0);
      m2 = NextMessage(m2, m3, m0, m1);
      m3 = NextMessage(m3, m0, m1, m2);
    }
    // Back to lane 0 = first word, stored as little-endian words.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block), _mm_shuffle_epi32(m0, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 16), _mm_shuffle_epi32(m1, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 32), _mm_shuffle_epi32(m2, 0x1B));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 48), _mm_shuffle_epi32(m3, 0x1B));
  }
}

}  // namespace kez

#endif  // KEZ_X86_KERNELS
