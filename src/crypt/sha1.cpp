// SHA-1: context operations, the portable kernels and the run-time choice of
// the kernel. The accelerated kernels are in sha1_x86.cpp.
#include "crypt/sha1.h"

#include <cstring>

#include "crypt/cpu_features.h"
#include "crypt/x86_kernels.h"
#include "support/endian.h"
#include "support/memory.h"

namespace kez {

namespace {

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t F1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t F2(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t F3(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// W[t] for t >= 16 over a ring of 16 words.
#define KEZ_SHA1_W(t) \
  (w[(t) & 15] = Rol(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
#define KEZ_SHA1_R(a, b, c, d, e, f, k, wt) \
  e += Rol(a, 5) + f(b, c, d) + (k) + (wt);  \
  b = Rol(b, 30)
#define KEZ_SHA1_R5(f, k, wt, t)            \
  KEZ_SHA1_R(a, b, c, d, e, f, k, wt(t));     \
  KEZ_SHA1_R(e, a, b, c, d, f, k, wt(t + 1)); \
  KEZ_SHA1_R(d, e, a, b, c, f, k, wt(t + 2)); \
  KEZ_SHA1_R(c, d, e, a, b, f, k, wt(t + 3)); \
  KEZ_SHA1_R(b, c, d, e, a, f, k, wt(t + 4))
#define KEZ_SHA1_W0(t) w[t]

// With `tail`, W[64..79] (what the ring holds after the last round) are
// written there; the block has been read by then, so `tail` may be `block`.
void CompressOnePortable(uint32_t state[5], const uint8_t* block, uint8_t* tail) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = LoadBe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  KEZ_SHA1_R5(F1, 0x5A827999u, KEZ_SHA1_W0, 0);
  KEZ_SHA1_R5(F1, 0x5A827999u, KEZ_SHA1_W0, 5);
  KEZ_SHA1_R5(F1, 0x5A827999u, KEZ_SHA1_W0, 10);
  KEZ_SHA1_R(a, b, c, d, e, F1, 0x5A827999u, w[15]);
  KEZ_SHA1_R(e, a, b, c, d, F1, 0x5A827999u, KEZ_SHA1_W(16));
  KEZ_SHA1_R(d, e, a, b, c, F1, 0x5A827999u, KEZ_SHA1_W(17));
  KEZ_SHA1_R(c, d, e, a, b, F1, 0x5A827999u, KEZ_SHA1_W(18));
  KEZ_SHA1_R(b, c, d, e, a, F1, 0x5A827999u, KEZ_SHA1_W(19));
  KEZ_SHA1_R5(F2, 0x6ED9EBA1u, KEZ_SHA1_W, 20);
  KEZ_SHA1_R5(F2, 0x6ED9EBA1u, KEZ_SHA1_W, 25);
  KEZ_SHA1_R5(F2, 0x6ED9EBA1u, KEZ_SHA1_W, 30);
  KEZ_SHA1_R5(F2, 0x6ED9EBA1u, KEZ_SHA1_W, 35);
  KEZ_SHA1_R5(F3, 0x8F1BBCDCu, KEZ_SHA1_W, 40);
  KEZ_SHA1_R5(F3, 0x8F1BBCDCu, KEZ_SHA1_W, 45);
  KEZ_SHA1_R5(F3, 0x8F1BBCDCu, KEZ_SHA1_W, 50);
  KEZ_SHA1_R5(F3, 0x8F1BBCDCu, KEZ_SHA1_W, 55);
  KEZ_SHA1_R5(F2, 0xCA62C1D6u, KEZ_SHA1_W, 60);
  KEZ_SHA1_R5(F2, 0xCA62C1D6u, KEZ_SHA1_W, 65);
  KEZ_SHA1_R5(F2, 0xCA62C1D6u, KEZ_SHA1_W, 70);
  KEZ_SHA1_R5(F2, 0xCA62C1D6u, KEZ_SHA1_W, 75);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  if (tail) {
    for (int i = 0; i < 16; i++) StoreLe32(tail + 4 * i, w[i]);
  }
}

#undef KEZ_SHA1_W0
#undef KEZ_SHA1_R5
#undef KEZ_SHA1_R
#undef KEZ_SHA1_W

enum class Sha1Kernel { kPortable, kSsse3, kAvx2, kShaNi };

Sha1Kernel ChooseKernel() {
  if (PortablePathsForced()) return Sha1Kernel::kPortable;
#if KEZ_X86_KERNELS
#if KEZ_SHA1_SHANI_ONLY
  // A build that must stay small (the module) keeps the SHA instructions and
  // the portable rounds only: one key derivation costs it a few tens of
  // milliseconds more on processors without them.
  const Sha1Kernel best = CpuHasShaNi() ? Sha1Kernel::kShaNi : Sha1Kernel::kPortable;
#else
  // The checks keep their results (cpu_features.cpp, Vector above).
  const Sha1Kernel best = CpuHasShaNi()   ? Sha1Kernel::kShaNi
                          : CpuHasAvx2()  ? Sha1Kernel::kAvx2
                          : CpuHasSsse3() ? Sha1Kernel::kSsse3
                                          : Sha1Kernel::kPortable;
#endif
  return best;
#else
  return Sha1Kernel::kPortable;
#endif
}

}  // namespace

void Sha1CompressBlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
  for (size_t i = 0; i < count; i++) CompressOnePortable(state, blocks + 64 * i, nullptr);
}

void Sha1CompressBlocksTailsPortable(uint32_t state[5], const uint8_t* blocks, size_t count,
                                     uint8_t* tails) {
  for (size_t i = 0; i < count; i++) CompressOnePortable(state, blocks + 64 * i, tails + 64 * i);
}

// The schedule is built in the block itself: words 0..15 are read big-endian
// and W[t] overwrites word t mod 16, so W[64..79] remain.
void Sha1ScheduleTailsPortable(uint8_t* blocks, size_t count) {
  for (size_t k = 0; k < count; k++) {
    uint8_t* block = blocks + 64 * k;
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = LoadBe32(block + 4 * i);
    for (int t = 16; t < 80; t++) {
      w[t & 15] = Rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    }
    for (int i = 0; i < 16; i++) StoreLe32(block + 4 * i, w[i]);
  }
}

namespace {

// Appends round `i` at `out`: B in 8-byte words (up to 7 bytes past it, which
// the counter and the next round overwrite; B has the slack to read), then
// the counter. Returns the bytes of the round.
inline size_t AppendRound(uint8_t* out, const uint8_t* b, size_t length, uint32_t i) {
  for (size_t w = 0; w < length; w += 8) memcpy(out + w, b + w, 8);
  out[length] = uint8_t(i);
  out[length + 1] = uint8_t(i >> 8);
  out[length + 2] = uint8_t(i >> 16);
  return length + 3;
}

void KeepPending(Sha1RoundFeed& feed, size_t fill) {
  size_t done = fill / 64 * 64;
  feed.pending = fill - done;
  memmove(feed.stream, feed.stream + done, feed.pending);
}

void FeedRoundsStandard(Sha1RoundFeed& feed, uint32_t round, uint32_t count,
                        void (*compress)(uint32_t*, const uint8_t*, size_t)) {
  size_t fill = feed.pending;
  for (uint32_t k = 0; k < count; k++) {
    fill += AppendRound(feed.stream + fill, feed.b, feed.length, round + k);
  }
  if (fill >= 64) compress(feed.state, feed.stream, fill / 64);
  KeepPending(feed, fill);
}

// The variant feed over any kernels. A feed of B that starts with j bytes in
// the buffer passes 64 - j of them (all 64 when j = 0) through the buffer and
// compresses the whole blocks after them straight from B: those are blocks of
// the stream too. When a round has such blocks, everything whole is
// compressed, those blocks with their tails written over the stream, and the
// tails become B's bytes for the next round.
template <void (*kCompress)(uint32_t*, const uint8_t*, size_t),
          void (*kCompressTails)(uint32_t*, const uint8_t*, size_t, uint8_t*)>
void FeedVariantRoundsWith(Sha1RoundFeed& feed, uint32_t round, uint32_t count) {
  uint8_t* const stream = feed.stream;
  const size_t length = feed.length;
  size_t fill = feed.pending;
  for (uint32_t k = 0; k < count; k++) {
    const size_t start = fill;
    fill += AppendRound(stream + start, feed.b, length, round + k);
    const size_t first = 64 - (start & 63);
    if (first + 64 <= length) {
      const size_t before = (start + first) / 64;  // whole blocks before B's
      const size_t direct = (length - first) / 64;
      const size_t whole = fill / 64;
      uint8_t* blocks = stream + 64 * before;
      if (before > 0) kCompress(feed.state, stream, before);
      kCompressTails(feed.state, blocks, direct, blocks);
      if (whole > before + direct) {
        kCompress(feed.state, blocks + 64 * direct, whole - before - direct);
      }
      memcpy(feed.b + first, blocks, 64 * direct);
      fill -= 64 * whole;
      memmove(stream, stream + 64 * whole, fill);
    }
  }
  if (fill >= 64) kCompress(feed.state, stream, fill / 64);
  KeepPending(feed, fill);
}

#if KEZ_X86_KERNELS
// The SHA-instruction kernel keeps its schedule in registers that it rolls
// through; the tails come from a second pass over the blocks.
void CompressTailsShaNi(uint32_t state[5], const uint8_t* blocks, size_t count, uint8_t* tails) {
  Sha1CompressShaNi(state, blocks, count);
  if (tails != blocks) memmove(tails, blocks, 64 * count);
  Sha1ScheduleTailsShaNi(tails, count);
}
#endif

}  // namespace

void Sha1FeedVariantRoundsPortable(Sha1RoundFeed& feed, uint32_t round, uint32_t count) {
  FeedVariantRoundsWith<Sha1CompressBlocksPortable, Sha1CompressBlocksTailsPortable>(feed, round,
                                                                                     count);
}

Sha1KernelSet ChosenSha1Kernels() {
  switch (ChooseKernel()) {
#if KEZ_X86_KERNELS
    case Sha1Kernel::kShaNi:
      return {Sha1CompressShaNi, CompressTailsShaNi,
              FeedVariantRoundsWith<Sha1CompressShaNi, CompressTailsShaNi>};
#if !KEZ_SHA1_SHANI_ONLY
    case Sha1Kernel::kAvx2:
      return {Sha1CompressAvx2, Sha1CompressTailsAvx2, Sha1FeedVariantRoundsAvx2};
    case Sha1Kernel::kSsse3:
      return {Sha1CompressSsse3, Sha1CompressTailsSsse3, Sha1FeedVariantRoundsSsse3};
#endif
#endif
    default:
      return {Sha1CompressBlocksPortable, Sha1CompressBlocksTailsPortable,
              Sha1FeedVariantRoundsPortable};
  }
}

void Sha1CompressBlocks(uint32_t state[5], const uint8_t* blocks, size_t count) {
  if (count > 0) ChosenSha1Kernels().compressBlocks(state, blocks, count);
}

void Sha1CompressBlocksTails(uint32_t state[5], const uint8_t* blocks, size_t count,
                             uint8_t* tails) {
  if (count > 0) ChosenSha1Kernels().compressBlocksTails(state, blocks, count, tails);
}

void Sha1FeedRounds(Sha1RoundFeed& feed, uint32_t round, uint32_t count, bool standardDigest) {
  const Sha1KernelSet kernels = ChosenSha1Kernels();
  if (standardDigest || feed.length <= 64) {
    FeedRoundsStandard(feed, round, count, kernels.compressBlocks);
  } else {
    kernels.feedVariantRounds(feed, round, count);
  }
}

const char* Sha1ImplementationName() {
  switch (ChooseKernel()) {
    case Sha1Kernel::kShaNi:
      return "sha-ni";
    case Sha1Kernel::kAvx2:
      return "avx2";
    case Sha1Kernel::kSsse3:
      return "ssse3";
    default:
      return "portable";
  }
}

void Sha1Init(Sha1Context& context) {
  context.state[0] = 0x67452301u;
  context.state[1] = 0xEFCDAB89u;
  context.state[2] = 0x98BADCFEu;
  context.state[3] = 0x10325476u;
  context.state[4] = 0xC3D2E1F0u;
  context.countLow = 0;
  context.countHigh = 0;
}

namespace {

void AddLength(Sha1Context& context, size_t length) {
  uint64_t bits = (uint64_t(context.countHigh) << 32 | context.countLow) + uint64_t(length) * 8;
  context.countLow = uint32_t(bits);
  context.countHigh = uint32_t(bits >> 32);
}

template <bool kStandard>
void Feed(Sha1Context& context, uint8_t* mutableData, const uint8_t* data, size_t length) {
  size_t j = (context.countLow >> 3) & 63;
  AddLength(context, length);
  size_t i = 0;
  if (j + length > 63) {
    i = 64 - j;
    memcpy(context.buffer + j, data, i);
    Sha1CompressBlocks(context.state, context.buffer, 1);
    size_t blocks = (length - i) / 64;
    if (blocks > 0) {
      if constexpr (kStandard) {
        Sha1CompressBlocks(context.state, data + i, blocks);
      } else {
        Sha1CompressBlocksTails(context.state, data + i, blocks, mutableData + i);
      }
      i += 64 * blocks;
    }
    j = 0;
  }
  if (length > i) memcpy(context.buffer + j, data + i, length - i);
}

}  // namespace

void Sha1Update(Sha1Context& context, const void* data, size_t length) {
  Feed<true>(context, nullptr, static_cast<const uint8_t*>(data), length);
}

void Sha1Update(Sha1Context& context, uint8_t* data, size_t length, bool standardDigest) {
  if (standardDigest) {
    Feed<true>(context, nullptr, data, length);
  } else {
    Feed<false>(context, data, data, length);
  }
}

void Sha1Final(Sha1Context& context, uint32_t digest[5]) {
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; i++) {
    lengthBytes[i] = uint8_t(context.countHigh >> (24 - 8 * i));
    lengthBytes[4 + i] = uint8_t(context.countLow >> (24 - 8 * i));
  }
  size_t j = (context.countLow >> 3) & 63;
  context.buffer[j++] = 0x80;
  if (j > 56) {
    memset(context.buffer + j, 0, 64 - j);
    Sha1CompressBlocks(context.state, context.buffer, 1);
    j = 0;
  }
  memset(context.buffer + j, 0, 56 - j);
  memcpy(context.buffer + 56, lengthBytes, 8);
  Sha1CompressBlocks(context.state, context.buffer, 1);
  for (int i = 0; i < 5; i++) digest[i] = context.state[i];
  WipeMemory(&context, sizeof(context));
}

void Sha1Digest(const void* data, size_t length, uint8_t digest[20]) {
  Sha1Context context;
  Sha1Init(context);
  Sha1Update(context, data, length);
  uint32_t words[5];
  Sha1Final(context, words);
  for (int i = 0; i < 5; i++) {
    digest[4 * i] = uint8_t(words[i] >> 24);
    digest[4 * i + 1] = uint8_t(words[i] >> 16);
    digest[4 * i + 2] = uint8_t(words[i] >> 8);
    digest[4 * i + 3] = uint8_t(words[i]);
  }
}

}  // namespace kez
