// Shared by the SSSE3 and AVX2 SHA-1 kernels: the vector message schedule and
// the scalar rounds over a table of W[t] + K[t]. Everything here has internal
// linkage, so each kernel file gets copies compiled for its own instruction
// set (an AVX2-encoded copy must never serve the SSSE3 path).
//
// The schedule work is taken off the rounds' chain of dependencies, which is
// where the time goes and which cannot be shortened.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypt/sha1.h"

namespace kez {
namespace {

constexpr uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

#define KEZ_ALWAYS_INLINE inline __attribute__((always_inline))

KEZ_ALWAYS_INLINE uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// ---- Vector schedule (lane k of vector g holds W[4g + k]) ----

// One vector type at a time: __m128i for one block, __m256i for two.
struct V128 {
  using T = __m128i;
  static KEZ_ALWAYS_INLINE T Xor(T a, T b) { return _mm_xor_si128(a, b); }
  static KEZ_ALWAYS_INLINE T Rol(T a, int n) {
    return _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - n));
  }
  // Words 2,3 of lo and 0,1 of hi.
  static KEZ_ALWAYS_INLINE T Mid(T hi, T lo) { return _mm_alignr_epi8(hi, lo, 8); }
  static KEZ_ALWAYS_INLINE T ShiftDown1(T a) { return _mm_srli_si128(a, 4); }
  static KEZ_ALWAYS_INLINE T Word0ToWord3(T a) { return _mm_slli_si128(a, 12); }
  static KEZ_ALWAYS_INLINE T AddK(T a, uint32_t k) {
    return _mm_add_epi32(a, _mm_set1_epi32(int(k)));
  }
};

// One step of the schedule: v[g] (g = 4..19) from the vectors before it.
template <typename V>
KEZ_ALWAYS_INLINE void ScheduleStep(typename V::T v[20], int g) {
  if (g < 8) {
    // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). In a vector of four,
    // the last word needs W[t] of the same vector: it is computed with 0 in
    // its place and corrected with rol1(rol1(partial word 0)) = rol2.
    typename V::T x = V::Xor(V::Xor(v[g - 4], V::Mid(v[g - 3], v[g - 4])),
                             V::Xor(v[g - 2], V::ShiftDown1(v[g - 1])));
    v[g] = V::Xor(V::Rol(x, 1), V::Rol(V::Word0ToWord3(x), 2));
  } else {
    // From t = 32 on, W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]),
    // which has no dependency inside a vector.
    v[g] = V::Rol(V::Xor(V::Xor(V::Mid(v[g - 1], v[g - 2]), v[g - 4]),
                         V::Xor(v[g - 7], v[g - 8])),
                  2);
  }
}

// Fills v[4..19] from v[0..3].
template <typename V>
KEZ_ALWAYS_INLINE void ExpandSchedule(typename V::T v[20]) {
  for (int g = 4; g < 20; g++) ScheduleStep<V>(v, g);
}

// Big-endian words, in order: lane k = word k.
KEZ_ALWAYS_INLINE __m128i LoadWordsBe(const uint8_t* p) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// ---- Scalar rounds over a table of W[t] + K[t] ----

KEZ_ALWAYS_INLINE uint32_t F1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
KEZ_ALWAYS_INLINE uint32_t F2(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
KEZ_ALWAYS_INLINE uint32_t F3(uint32_t b, uint32_t c, uint32_t d) {
  return (b & c) + (d & (b ^ c));
}

// The new A depends on the previous one only through rol(a, 5) and one add:
// everything else is summed first, off the critical path. The empty asm keeps
// the compiler from reassociating the sum into a longer chain.
#define KEZ_R(a, b, c, d, e, f, t)  \
  e += wk[t] + f(b, c, d);          \
  __asm__("" : "+r"(e));            \
  e += Rol(a, 5);                   \
  b = Rol(b, 30)
#define KEZ_R5(f, t)                  \
  KEZ_R(a, b, c, d, e, f, t);         \
  KEZ_R(e, a, b, c, d, f, (t) + 1);   \
  KEZ_R(d, e, a, b, c, f, (t) + 2);   \
  KEZ_R(c, d, e, a, b, f, (t) + 3);   \
  KEZ_R(b, c, d, e, a, f, (t) + 4)

// The 80 rounds; `hook(i)` runs after the i-th group of five rounds (0..15).
// The kernels use it to build the next block's schedule step by step inside
// the rounds of this one: the rounds are one long chain of dependent scalar
// steps and leave the vector units idle, so the schedule costs little there,
// while as a pass of its own it would be a second chain to wait for.
template <typename Hook>
KEZ_ALWAYS_INLINE void RoundsWith(uint32_t state[5], const uint32_t wk[80], Hook&& hook) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  KEZ_R5(F1, 0);
  hook(0);
  KEZ_R5(F1, 5);
  hook(1);
  KEZ_R5(F1, 10);
  hook(2);
  KEZ_R5(F1, 15);
  hook(3);
  KEZ_R5(F2, 20);
  hook(4);
  KEZ_R5(F2, 25);
  hook(5);
  KEZ_R5(F2, 30);
  hook(6);
  KEZ_R5(F2, 35);
  hook(7);
  KEZ_R5(F3, 40);
  hook(8);
  KEZ_R5(F3, 45);
  hook(9);
  KEZ_R5(F3, 50);
  hook(10);
  KEZ_R5(F3, 55);
  hook(11);
  KEZ_R5(F2, 60);
  hook(12);
  KEZ_R5(F2, 65);
  hook(13);
  KEZ_R5(F2, 70);
  hook(14);
  KEZ_R5(F2, 75);
  hook(15);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

KEZ_ALWAYS_INLINE void Rounds(uint32_t state[5], const uint32_t wk[80]) {
  RoundsWith(state, wk, [](int) {});
}

#undef KEZ_R5
#undef KEZ_R

KEZ_ALWAYS_INLINE void StoreWk(uint32_t* wk, __m128i v, int g) {
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g), V128::AddK(v, kK[g / 5]));
}

// Group g (16..19) of the schedule is W[64..79]: the tail the variant
// compression leaves in the block, stored as little-endian words.
KEZ_ALWAYS_INLINE void StoreTail(uint8_t* tail, __m128i v, int g) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tail + 16 * (g - 16)), v);
}

// The whole schedule of one block; with `tail` (may be `block`), also its
// W[64..79].
KEZ_ALWAYS_INLINE void ScheduleOne(const uint8_t* block, uint32_t wk[80], uint8_t* tail) {
  __m128i v[20];
  for (int g = 0; g < 4; g++) v[g] = LoadWordsBe(block + 16 * g);
  ExpandSchedule<V128>(v);
  for (int g = 0; g < 20; g++) StoreWk(wk, v[g], g);
  if (tail) {
    for (int g = 16; g < 20; g++) StoreTail(tail, v[g], g);
  }
}

// ---- The variant rounds of the key derivation (Sha1FeedRounds) ----
//
// The kernels make one pass over the rounds, so that no block waits for B:
// called once per feed of B, a tails kernel would start every few blocks
// with a schedule of its own, outside any rounds, and B's tails would wait
// for that. Blocks are compressed one after the other, with the schedule of
// the next one or two built inside the rounds of the current one, and each
// block straight from B writes its W[64..79] back to B as its schedule is
// built. Rounds are appended to the stream just before a block needs them.

// The stream side of that pass: appends rounds and tells where each block
// leaves its tail.
struct VariantRoundStream {
  Sha1RoundFeed& feed;
  const uint32_t round;
  const uint32_t count;
  const size_t step;
  size_t fill;
  uint32_t made = 0;      // rounds appended
  size_t lastDirect = 0;  // last block straight from B of the last round appended (0: none)
  size_t latest;          // start of the latest round before the block asked about
  alignas(16) uint8_t scratch[64];

  VariantRoundStream(Sha1RoundFeed& f, uint32_t r, uint32_t n)
      : feed(f), round(r), count(n), step(f.length + 3), fill(f.pending), latest(f.pending) {}

  // Appends rounds while fewer than `needed` bytes are there, until all are,
  // and while the next round's B is complete: the next round hashes B with
  // the tails of the last round's blocks straight from B, which are written
  // once the blocks up to `written` have written theirs.
  KEZ_ALWAYS_INLINE void AppendUntil(size_t needed, size_t written) {
    const size_t length = feed.length;
    while (fill < needed && made < count && lastDirect <= written) {
      uint8_t* out = feed.stream + fill;
      // B in 16-byte pieces (up to 15 bytes past it, which the counter and
      // the next round overwrite), then the counter; its fourth byte is the
      // next round's first.
      for (size_t k = 0; k < length; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(feed.b + k)));
      }
      uint32_t counter = round + made;
      memcpy(out + length, &counter, 4);
      // A feed of B passes its first 64 - j bytes (all 64 when j = 0)
      // through the buffer: the blocks straight from B are those from the
      // next block boundary after the round's start to B's end.
      size_t end = (fill + length) / 64;
      lastDirect = end > fill / 64 + 1 ? end - 1 : 0;
      fill += step;
      made++;
    }
  }

  // Where block m (m >= 1, appended) leaves its tail: in B when it is a
  // whole block of B after the start of the latest round that begins before
  // it, else in `scratch`. Asked in the order of the blocks.
  KEZ_ALWAYS_INLINE uint8_t* TailTarget(size_t m) {
    const size_t at = 64 * m;
    while (latest + step < at) latest += step;
    return at + 64 <= latest + feed.length ? feed.b + (at - latest) : scratch;
  }

  // The first `done` bytes are compressed; the rest is kept for the next feed.
  KEZ_ALWAYS_INLINE void Finish(size_t done) {
    feed.pending = fill - done;
    memmove(feed.stream, feed.stream + done, feed.pending);
  }
};

}  // namespace

}  // namespace kez
