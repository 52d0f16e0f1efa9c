// SHA-1: the standard vectors on every kernel, the kernels against each other,
// and the variant feed that leaves the schedule in the caller's blocks.
#include "crypt/sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt/x86_kernels.h"
#include "crypt_test_util.h"

namespace kez {
namespace {

using test::KernelChoice;
using test::RandomBytes;
using test::ToHex;

std::string DigestHex(const void* data, size_t size) {
  uint8_t digest[20];
  Sha1Digest(data, size, digest);
  return ToHex(digest, 20);
}

class Sha1Paths : public ::testing::TestWithParam<bool> {
 protected:
  KernelChoice choice_{GetParam()};
};

TEST_P(Sha1Paths, StandardVectors) {
  EXPECT_EQ(DigestHex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(DigestHex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const char* m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(DigestHex(m448, strlen(m448)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

  // One million 'a', fed in uneven pieces so that every buffer state is met.
  std::vector<uint8_t> a(1000000, 'a');
  EXPECT_EQ(DigestHex(a.data(), a.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  Sha1Context context;
  Sha1Init(context);
  size_t done = 0;
  for (size_t piece = 1; done < a.size(); piece = piece * 7 % 1031 + 1) {
    size_t n = std::min(piece, a.size() - done);
    Sha1Update(context, a.data() + done, n);
    done += n;
  }
  uint32_t words[5];
  Sha1Final(context, words);
  EXPECT_EQ(words[0], 0x34aa973cu);
  EXPECT_EQ(words[4], 0x6534016fu);
  // Finishing clears the context.
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&context);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof(context)),
            std::vector<uint8_t>(sizeof(context), 0));
}

// Lengths around the padding boundary (55/56 bytes, 64 and the next block).
TEST_P(Sha1Paths, PaddingBoundaries) {
  std::vector<uint8_t> data = RandomBytes(200, 7);
  for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    uint8_t portable[20];
    {
      KernelChoice forced(true);
      Sha1Digest(data.data(), n, portable);
    }
    uint8_t now[20];
    Sha1Digest(data.data(), n, now);
    EXPECT_EQ(ToHex(now, 20), ToHex(portable, 20)) << n;
  }
}

// With the standard flag the feed leaves the caller's data alone; with the
// variant it hashes the same bytes but leaves W[64..79] in every block it
// compressed straight from the data.
TEST_P(Sha1Paths, VariantFeedOverwritesOnlyDirectBlocks) {
  const std::vector<uint8_t> original = RandomBytes(300, 11);
  uint8_t expected[20];
  Sha1Digest(original.data(), original.size(), expected);
  uint32_t expectedWords[5];
  for (int i = 0; i < 5; i++) {
    expectedWords[i] = uint32_t(expected[4 * i]) << 24 | uint32_t(expected[4 * i + 1]) << 16 |
                       uint32_t(expected[4 * i + 2]) << 8 | expected[4 * i + 3];
  }

  // A first feed of `lead` bytes leaves the buffer partly full, so the
  // second feed of 300 - lead bytes starts with 64 - lead bytes through the
  // buffer; its direct blocks follow.
  for (size_t lead : {0u, 1u, 10u, 63u}) {
    for (bool standard : {true, false}) {
      std::vector<uint8_t> data = original;
      Sha1Context context;
      Sha1Init(context);
      Sha1Update(context, data.data(), lead, standard);
      uint8_t* rest = data.data() + lead;
      size_t restSize = data.size() - lead;
      Sha1Update(context, rest, restSize, standard);
      uint32_t words[5];
      Sha1Final(context, words);
      for (int i = 0; i < 5; i++) EXPECT_EQ(words[i], expectedWords[i]) << lead;

      std::vector<uint8_t> want = original;
      if (!standard) {
        size_t first = lead == 0 ? 64 : 64 - lead;  // bytes of `rest` via the buffer
        for (size_t offset = first; offset + 64 <= restSize; offset += 64) {
          Sha1ScheduleTailsPortable(want.data() + lead + offset, 1);
        }
      }
      EXPECT_EQ(ToHex(data), ToHex(want)) << "lead " << lead << " standard " << standard;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Sha1Paths, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Portable" : "Cpu"; });

// The schedule tail, written out from the recurrence.
TEST(Sha1Kernels, ScheduleTailMatchesRecurrence) {
  std::vector<uint8_t> block = RandomBytes(64, 3);
  uint32_t w[80];
  for (int t = 0; t < 16; t++) {
    w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 |
           uint32_t(block[4 * t + 2]) << 8 | block[4 * t + 3];
  }
  for (int t = 16; t < 80; t++) {
    uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    w[t] = (x << 1) | (x >> 31);
  }
  Sha1ScheduleTailsPortable(block.data(), 1);
  for (int k = 0; k < 16; k++) {
    uint32_t stored = uint32_t(block[4 * k]) | uint32_t(block[4 * k + 1]) << 8 |
                      uint32_t(block[4 * k + 2]) << 16 | uint32_t(block[4 * k + 3]) << 24;
    EXPECT_EQ(stored, w[64 + k]) << k;
  }
}

// The tails kernels against the recurrence-built tails, into a separate
// buffer and in place, over runs of every length up to 9 blocks.
void ExpectTailsKernelMatches(const char* name,
                              void (*tailsKernel)(uint32_t*, const uint8_t*, size_t, uint8_t*)) {
  for (uint32_t count = 1; count <= 9; count++) {
    const std::vector<uint8_t> data = RandomBytes(64 * count, 100 + count);
    uint32_t want[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    uint32_t apart[5], inPlace[5];
    memcpy(apart, want, sizeof(want));
    memcpy(inPlace, want, sizeof(want));
    Sha1CompressBlocksPortable(want, data.data(), count);
    std::vector<uint8_t> wantTails = data;
    Sha1ScheduleTailsPortable(wantTails.data(), count);

    std::vector<uint8_t> tails(64 * count, 0xEE);
    tailsKernel(apart, data.data(), count, tails.data());
    EXPECT_EQ(ToHex(tails), ToHex(wantTails)) << name << " " << count;
    std::vector<uint8_t> block = data;
    tailsKernel(inPlace, block.data(), count, block.data());
    EXPECT_EQ(ToHex(block), ToHex(wantTails)) << name << " in place " << count;
    for (const uint32_t* got : {apart, inPlace}) {
      EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(got), 20),
                ToHex(reinterpret_cast<const uint8_t*>(want), 20))
          << name << " " << count;
    }
  }
}

TEST(Sha1Kernels, PortableTailsKernelMatchesSchedule) {
  ExpectTailsKernelMatches("portable", Sha1CompressBlocksTailsPortable);
}

#if KEZ_X86_KERNELS
// Every kernel this CPU can run, against the portable one, over runs of
// blocks of several lengths (the AVX2 kernel pairs blocks).
TEST(Sha1Kernels, AcceleratedKernelsMatchPortable) {
  struct Kernel {
    const char* name;
    bool available;
    void (*compress)(uint32_t*, const uint8_t*, size_t);
    void (*tails)(uint32_t*, const uint8_t*, size_t, uint8_t*);
  };
  const Kernel kernels[] = {
      {"ssse3", CpuHasSsse3(), Sha1CompressSsse3, Sha1CompressTailsSsse3},
      {"avx2", CpuHasAvx2(), Sha1CompressAvx2, Sha1CompressTailsAvx2},
      {"sha-ni", CpuHasShaNi(), Sha1CompressShaNi, nullptr},
  };
  int tested = 0;
  for (const Kernel& kernel : kernels) {
    if (!kernel.available) {
      printf("SHA-1 kernel %s: not on this CPU, not tested\n", kernel.name);
      continue;
    }
    tested++;
    for (size_t blocks : {1u, 2u, 3u, 7u, 64u}) {
      std::vector<uint8_t> data = RandomBytes(64 * blocks, uint32_t(blocks));
      uint32_t a[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
      uint32_t b[5];
      memcpy(b, a, sizeof(a));
      Sha1CompressBlocksPortable(a, data.data(), blocks);
      kernel.compress(b, data.data(), blocks);
      EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(a), 20), ToHex(reinterpret_cast<uint8_t*>(b), 20))
          << kernel.name << " " << blocks;
    }
    if (kernel.tails) {
      ExpectTailsKernelMatches(kernel.name, kernel.tails);
    } else {
      for (uint32_t count = 1; count <= 9; count++) {
        std::vector<uint8_t> x = RandomBytes(64 * count, 100 + count);
        std::vector<uint8_t> y = x;
        Sha1ScheduleTailsPortable(x.data(), count);
        Sha1ScheduleTailsShaNi(y.data(), count);
        EXPECT_EQ(ToHex(x), ToHex(y)) << kernel.name << " " << count;
      }
    }
  }
  // The kernels chosen now, as the feed and the derivation call them.
  ExpectTailsKernelMatches(Sha1ImplementationName(), ChosenSha1Kernels().compressBlocksTails);
  printf("SHA-1 kernel in use: %s; %d accelerated kernels tested\n", Sha1ImplementationName(),
         tested);
}

// The variant rounds of the derivation in one pass (sha1_x86.cpp and
// sha1_avx2_x86.cpp) against the portable feed, round by round through a
// context kernel: every length of B from 65 to the longest, feeds of several
// sizes one after the other (the open block carried between them), from a
// round number where the counter's second byte changes.
TEST(Sha1Kernels, VariantRoundFeedsMatchPortable) {
  struct Feed {
    const char* name;
    bool available;
    void (*feed)(Sha1RoundFeed&, uint32_t, uint32_t);
  };
  const Feed feeds[] = {
      {"ssse3", CpuHasSsse3(), Sha1FeedVariantRoundsSsse3},
      {"avx2", CpuHasAvx2(), Sha1FeedVariantRoundsAvx2},
  };
  constexpr size_t kMaxB = 262;
  const uint32_t counts[] = {1, 2, 5, 31, 3, 16};
  for (const Feed& f : feeds) {
    if (!f.available) {
      printf("variant round feed %s: not on this CPU, not tested\n", f.name);
      continue;
    }
    for (size_t length = 65; length <= kMaxB; length++) {
      const std::vector<uint8_t> b0 = RandomBytes(length + 16, uint32_t(length));
      std::vector<uint8_t> wantB = b0, gotB = b0;
      std::vector<uint8_t> wantStream(Sha1RoundFeedStreamSize(length, 31));
      std::vector<uint8_t> gotStream(wantStream.size());
      Sha1RoundFeed want = {{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u},
                            wantB.data(), length, wantStream.data(), 0};
      Sha1RoundFeed got = want;
      got.b = gotB.data();
      got.stream = gotStream.data();
      uint32_t round = 250;
      for (uint32_t count : counts) {
        Sha1FeedVariantRoundsPortable(want, round, count);
        f.feed(got, round, count);
        round += count;
        ASSERT_EQ(ToHex(reinterpret_cast<uint8_t*>(got.state), 20),
                  ToHex(reinterpret_cast<uint8_t*>(want.state), 20))
            << f.name << " length " << length << " round " << round;
        ASSERT_EQ(ToHex(gotB.data(), length), ToHex(wantB.data(), length))
            << f.name << " length " << length << " round " << round;
        ASSERT_EQ(got.pending, want.pending) << f.name << " length " << length;
        ASSERT_EQ(ToHex(gotStream.data(), got.pending), ToHex(wantStream.data(), want.pending))
            << f.name << " length " << length << " round " << round;
      }
      // B of 128 bytes or more has blocks straight from B in every round.
      if (length >= 128) {
        EXPECT_NE(ToHex(wantB.data(), length), ToHex(b0.data(), length)) << length;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace kez
