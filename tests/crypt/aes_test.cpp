// AES-128: the published vectors, CBC chaining across calls, the block
// rounding of DecryptBlocks, and encryption read back by decryption, on the
// portable tables and on the AES instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypt/aes.h"
#include "crypt/aes_core.h"
#include "crypt_test_util.h"
#include "pack/aes_encryptor.h"

namespace kez {
namespace {

using test::FromHex;
using test::KernelChoice;
using test::RandomBytes;
using test::ToHex;

// Checks a few fixed S-box entries, then that the inverse box undoes the forward one for all 256
// bytes. One entry from each of two decryption tables pins down their byte order.
TEST(AesTables, KnownEntries) {
  const auto& s = aes_detail::kSboxes;
  EXPECT_EQ(s.forward[0x00], 0x63);
  EXPECT_EQ(s.forward[0x01], 0x7c);
  EXPECT_EQ(s.forward[0x53], 0xed);
  EXPECT_EQ(s.forward[0xff], 0x16);
  EXPECT_EQ(s.inverse[0x00], 0x52);
  for (int x = 0; x < 256; x++) EXPECT_EQ(s.inverse[s.forward[x]], x);
  // 0x0e * 0x52 = 0x51, 0x09 * 0x52 = 0xf4, 0x0d * 0x52 = 0xa7, 0x0b * 0x52 = 0x50
  EXPECT_EQ(kAesDecryptTables.t[0][0], 0x50a7f451u);
  // The same four products as in table 0, rotated left by one byte: 50a7f451 becomes a7f45150.
  EXPECT_EQ(kAesDecryptTables.t[1][0], 0xa7f45150u);
}

TEST(AesKeySchedule, Fips197Expansion) {
  std::vector<uint8_t> key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  // AES-128 has ten rounds and one more key that is applied before the first.
  uint8_t rk[11][16];
  ExpandAes128Key(key.data(), rk);
  EXPECT_EQ(ToHex(rk[1], 16), "a0fafe1788542cb123a339392a6c7605");
  // Each round key is derived from the one before it, so a mistake in any earlier step would show
  // in this last one.
  EXPECT_EQ(ToHex(rk[10], 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
}

// Each test of this suite runs twice, with the parameter true for the portable tables and false
// for the CPU path.
class AesPaths : public ::testing::TestWithParam<bool> {
 protected:
  // As a member it is set up before the test body runs, so the choice is in place before any
  // decryptor or encryptor there gets its key.
  KernelChoice choice_{GetParam()};
};

struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendices B and C.1.
constexpr BlockVector kBlockVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST_P(AesPaths, Fips197Blocks) {
  // CBC combines the first block with the initial vector by XOR. With a zero vector that changes
  // nothing, so single-block cipher vectors can be checked through the CBC classes.
  const uint8_t zero[16] = {};
  for (const BlockVector& v : kBlockVectors) {
    std::vector<uint8_t> key = FromHex(v.key);
    std::vector<uint8_t> data = FromHex(v.cipher);
    Aes128Decryptor decryptor;
    decryptor.SetKey(key.data(), zero);
    EXPECT_EQ(decryptor.DecryptBlocks(data.data(), 16), 16);
    EXPECT_EQ(ToHex(data), v.plain);

    // Starts from the plain text the decryptor has just left in data, so the same buffer has to
    // return to the cipher text.
    Aes128Encryptor encryptor;
    encryptor.SetKey(key.data(), zero);
    EXPECT_EQ(encryptor.EncryptBlocks(data.data(), 16), 16);
    EXPECT_EQ(ToHex(data), v.cipher);
  }
}

// NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128).
const char* const kCbcKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kCbcIv = "000102030405060708090a0b0c0d0e0f";
const char* const kCbcPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kCbcCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";

TEST_P(AesPaths, CbcVectorsInOneCallAndBlockByBlock) {
  std::vector<uint8_t> key = FromHex(kCbcKey), iv = FromHex(kCbcIv);
  Aes128Decryptor decryptor;
  decryptor.SetKey(key.data(), iv.data());
  std::vector<uint8_t> data = FromHex(kCbcCipher);
  EXPECT_EQ(decryptor.DecryptBlocks(data.data(), 64), 64);
  EXPECT_EQ(ToHex(data), kCbcPlain);

  Aes128Encryptor encryptor;
  encryptor.SetKey(key.data(), iv.data());
  // Each call has to pass its last cipher block on to the next. If the chain restarted per call,
  // the first block would still match and the second would not.
  for (int b = 0; b < 4; b++) encryptor.EncryptBlocks(data.data() + 16 * b, 16);
  EXPECT_EQ(ToHex(data), kCbcCipher);

  decryptor.SetKey(key.data(), iv.data());  // restarts the chain
  for (int b = 0; b < 4; b++) decryptor.DecryptBlocks(data.data() + 16 * b, 16);
  EXPECT_EQ(ToHex(data), kCbcPlain);
  EXPECT_EQ(ToHex(decryptor.Key(), 16), kCbcKey);
  // After four blocks this is still the vector given to SetKey, so the moving chain value must not
  // be what InitialVector returns.
  EXPECT_EQ(ToHex(decryptor.InitialVector(), 16), kCbcIv);
}

TEST_P(AesPaths, DecryptBlocksRoundsDown) {
  std::vector<uint8_t> key = FromHex(kCbcKey), iv = FromHex(kCbcIv);
  std::vector<uint8_t> cipher = FromHex(kCbcCipher);
  std::vector<uint8_t> plain = FromHex(kCbcPlain);
  Aes128Decryptor decryptor;
  decryptor.SetKey(key.data(), iv.data());

  // Nothing happens for null, zero or negative lengths; the chain is kept.
  EXPECT_EQ(decryptor.DecryptBlocks(nullptr, 64), 0);
  EXPECT_EQ(decryptor.DecryptBlocks(cipher.data(), 0), 0);
  EXPECT_EQ(decryptor.DecryptBlocks(cipher.data(), -16), 0);
  // 15 bytes hold no whole block, so the length rounds down to 0 and the chain does not move.
  EXPECT_EQ(decryptor.DecryptBlocks(cipher.data(), 15), 0);
  EXPECT_EQ(ToHex(cipher), kCbcCipher);

  // 20 bytes: one block is decrypted, the 4 bytes after it stay as they were.
  EXPECT_EQ(decryptor.DecryptBlocks(cipher.data(), 20), 16);
  EXPECT_EQ(ToHex(cipher.data(), 16), ToHex(plain.data(), 16));
  // The comparison includes the 4 bytes that were inside the requested length but did not fill a
  // block.
  EXPECT_EQ(ToHex(cipher.data() + 16, 48), ToHex(FromHex(kCbcCipher).data() + 16, 48));
  // The chain goes on from the first block.
  EXPECT_EQ(decryptor.DecryptBlocks(cipher.data() + 16, 48), 48);
  // This holds only if none of the calls that returned 0 disturbed the chain and the 20-byte call
  // advanced it by exactly one block.
  EXPECT_EQ(ToHex(cipher), kCbcPlain);
}

// A stream split into calls of whole blocks decrypts like one call; lengths
// cross the eight-block groups of the accelerated path.
TEST_P(AesPaths, SplitCallsMatchOneCall) {
  std::vector<uint8_t> key = RandomBytes(16, 1), iv = RandomBytes(16, 2);
  const std::vector<uint8_t> cipher = RandomBytes(16 * 40, 3);

  Aes128Decryptor whole;
  whole.SetKey(key.data(), iv.data());
  std::vector<uint8_t> expected = cipher;
  // Five blocks, fewer than one group of eight, split below into two and three.
  whole.DecryptBlocks(expected.data(), 80);

  Aes128Decryptor split;
  split.SetKey(key.data(), iv.data());
  std::vector<uint8_t> data = cipher;
  EXPECT_EQ(split.DecryptBlocks(data.data(), 32), 32);
  EXPECT_EQ(split.DecryptBlocks(data.data() + 32, 48), 48);
  EXPECT_EQ(ToHex(data.data(), 80), ToHex(expected.data(), 80));

  // Setting the key again goes back to the initial vector. Without it the chain would go on from
  // the five blocks decrypted above.
  whole.SetKey(key.data(), iv.data());
  expected = cipher;
  whole.DecryptBlocks(expected.data(), int64_t(expected.size()));
  // The first call covers 1, 7, 8, 9 or 25 of the 40 blocks and leaves 39, 33, 32, 31 or 15 for
  // the second, so both calls meet lengths on and off a multiple of eight.
  for (size_t first : {16u, 112u, 128u, 144u, 400u}) {
    split.SetKey(key.data(), iv.data());
    data = cipher;
    split.DecryptBlocks(data.data(), int64_t(first));
    split.DecryptBlocks(data.data() + first, int64_t(data.size() - first));
    EXPECT_EQ(ToHex(data), ToHex(expected)) << first;
  }
}

TEST_P(AesPaths, EncryptThenDecrypt) {
  // The counts lie just below, at and above eight blocks, with longer runs that fill several
  // groups.
  for (size_t blocks : {1u, 2u, 7u, 8u, 9u, 17u, 100u}) {
    std::vector<uint8_t> key = RandomBytes(16, uint32_t(blocks));
    std::vector<uint8_t> iv = RandomBytes(16, uint32_t(blocks + 1000));
    // The 5 extra bytes never fill a block, so both directions have to leave them alone.
    const std::vector<uint8_t> plain = RandomBytes(16 * blocks + 5, uint32_t(blocks + 2000));
    std::vector<uint8_t> data = plain;
    Aes128Encryptor encryptor;
    encryptor.SetKey(key.data(), iv.data());
    // In two calls, to carry the chain.
    size_t first = 16 * (blocks / 2);
    // For one block, first is 0 and this call must do nothing and return 0. For nine blocks it
    // takes 64 bytes, and the next call gets 85 and handles 80.
    EXPECT_EQ(encryptor.EncryptBlocks(data.data(), int64_t(first)), int64_t(first));
    EXPECT_EQ(encryptor.EncryptBlocks(data.data() + first, int64_t(data.size() - first)),
              int64_t(16 * blocks - first));
    EXPECT_NE(ToHex(data), ToHex(plain));
    EXPECT_EQ(ToHex(data.data() + 16 * blocks, 5), ToHex(plain.data() + 16 * blocks, 5));

    Aes128Decryptor decryptor;
    decryptor.SetKey(key.data(), iv.data());
    EXPECT_EQ(decryptor.DecryptBlocks(data.data(), int64_t(data.size())), int64_t(16 * blocks));
    // Compares the whole buffer, so the 5 bytes at the end must also have come through decryption
    // unchanged.
    EXPECT_EQ(ToHex(data), ToHex(plain)) << blocks;
  }
}

// The generator turns the parameter into a readable suffix, so a failure names the path it
// happened on.
INSTANTIATE_TEST_SUITE_P(Kernels, AesPaths, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Portable" : "Cpu"; });

// Both paths give the same bytes for the same key and stream.
TEST(AesKernels, PortableAndCpuAgree) {
  // Printed before the loop makes any KernelChoice, so the log names the implementation in use
  // without one.
  printf("AES kernel in use: %s\n", AesImplementationName());
  for (uint32_t seed = 0; seed < 20; seed++) {
    std::vector<uint8_t> key = RandomBytes(16, seed), iv = RandomBytes(16, seed + 50);
    // The lengths grow in steps of three blocks, from 1 for seed 0 to 58 for seed 19, and so leave
    // varying remainders after groups of eight.
    const std::vector<uint8_t> input = RandomBytes(16 * (seed * 3 + 1), seed + 100);
    std::vector<uint8_t> outputs[2][2];  // [portable][decrypt]
    for (int portable = 0; portable < 2; portable++) {
      // Lives for one pass of the loop and must come before the objects below, so that both do
      // their work under this choice.
      KernelChoice choice(portable == 1);
      outputs[portable][1] = input;
      Aes128Decryptor decryptor;
      decryptor.SetKey(key.data(), iv.data());
      decryptor.DecryptBlocks(outputs[portable][1].data(), int64_t(input.size()));
      // Encryption starts from the same random input, not from the decrypted result, so an error
      // in one direction cannot hide one in the other.
      outputs[portable][0] = input;
      Aes128Encryptor encryptor;
      encryptor.SetKey(key.data(), iv.data());
      encryptor.EncryptBlocks(outputs[portable][0].data(), int64_t(input.size()));
    }
    EXPECT_EQ(ToHex(outputs[0][0]), ToHex(outputs[1][0]));
    EXPECT_EQ(ToHex(outputs[0][1]), ToHex(outputs[1][1]));
  }
}

}  // namespace
}  // namespace kez
