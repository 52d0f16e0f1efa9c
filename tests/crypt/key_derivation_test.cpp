// The password key derivation against a slow reference that follows the
// procedure step by step (its own SHA-1 with the schedule built inside the
// block, the usual feed through a 64-byte buffer, a finished copy of the
// context every rounds/16 rounds), and the derivation cache.
#include "crypt/key_derivation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt/aes.h"
#include "crypt/crc32.h"
#include "common/temp_dir.h"
#include "crypt_test_util.h"
#include "pack/aes_encryptor.h"
#include "support/charset.h"

namespace kez {
namespace {

using test::KernelChoice;
using test::ToHex;

// ---- The reference ----

struct RefSha1 {
  uint32_t state[5];
  uint32_t count[2];  // bits, low half first
  uint8_t buffer[64];
};

uint32_t RefRol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t GetWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void SetWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The block's 16 words are made big-endian values in place and W[t]
// overwrites word t mod 16; with `standard` this happens in a copy.
void RefTransform(uint32_t state[5], uint8_t* block, bool standard) {
  uint8_t work[64];
  uint8_t* b = block;
  if (standard) {
    memcpy(work, block, 64);
    b = work;
  }
  for (int i = 0; i < 16; i++) {
    uint8_t* p = b + 4 * i;
    SetWord(p, uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  }
  uint32_t a = state[0], bb = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; t++) {
    if (t >= 16) {
      uint32_t x = GetWord(b + 4 * ((t - 3) % 16)) ^ GetWord(b + 4 * ((t - 8) % 16)) ^
                   GetWord(b + 4 * ((t - 14) % 16)) ^ GetWord(b + 4 * (t % 16));
      SetWord(b + 4 * (t % 16), RefRol(x, 1));
    }
    uint32_t f, k;
    if (t < 20) {
      f = (bb & c) | (~bb & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = bb ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (bb & c) | (bb & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = bb ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t temp = RefRol(a, 5) + f + e + k + GetWord(b + 4 * (t % 16));
    e = d;
    d = c;
    c = RefRol(bb, 30);
    bb = a;
    a = temp;
  }
  state[0] += a;
  state[1] += bb;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void RefInit(RefSha1& s) {
  const uint32_t init[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  memcpy(s.state, init, sizeof(init));
  s.count[0] = s.count[1] = 0;
}

void RefUpdate(RefSha1& s, uint8_t* data, size_t len, bool standard) {
  size_t j = (s.count[0] >> 3) & 63;
  uint32_t bits = uint32_t(len << 3);
  if ((s.count[0] += bits) < bits) s.count[1]++;
  s.count[1] += uint32_t(len >> 29);
  size_t i;
  if (j + len > 63) {
    i = 64 - j;
    memcpy(s.buffer + j, data, i);
    RefTransform(s.state, s.buffer, standard);
    for (; i + 63 < len; i += 64) RefTransform(s.state, data + i, standard);
    j = 0;
  } else {
    i = 0;
  }
  if (len > i) memcpy(s.buffer + j, data + i, len - i);
}

void RefFinal(RefSha1& s, uint32_t digest[5], bool standard) {
  uint8_t finalCount[8];
  for (int i = 0; i < 8; i++) {
    finalCount[i] = uint8_t(s.count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8));
  }
  uint8_t byte = 0x80;
  RefUpdate(s, &byte, 1, standard);
  while ((s.count[0] & 504) != 448) {
    byte = 0;
    RefUpdate(s, &byte, 1, standard);
  }
  RefUpdate(s, finalCount, 8, standard);
  memcpy(digest, s.state, 20);
  memset(&s, 0, sizeof(s));
}

struct KeyAndIv {
  std::string key;
  std::string iv;
};

KeyAndIv RefDeriveFromBytes(std::vector<uint8_t> b, bool standard, uint32_t rounds) {
  RefSha1 s;
  RefInit(s);
  uint8_t iv[16] = {};
  for (uint32_t i = 0; i < rounds; i++) {
    RefUpdate(s, b.data(), b.size(), standard);
    uint8_t counter[3] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16)};
    RefUpdate(s, counter, 3, standard);
    if (i % (rounds / 16) == 0) {
      RefSha1 copy = s;
      uint32_t digest[5];
      RefFinal(copy, digest, standard);
      iv[i / (rounds / 16)] = uint8_t(digest[4]);
    }
  }
  uint32_t digest[5];
  RefFinal(s, digest, standard);
  uint8_t key[16];
  for (int k = 0; k < 4; k++) {
    for (int m = 0; m < 4; m++) key[4 * k + m] = uint8_t(digest[k] >> (8 * m));
  }
  return {ToHex(key, 16), ToHex(iv, 16)};
}

std::vector<uint8_t> RefPasswordBytes(const std::string& password, const uint8_t* salt) {
  wchar16 wide[512] = {};
  AnsiToWide(password.c_str(), wide, 512);
  std::vector<uint8_t> b;
  for (size_t i = 0; i < kMaxPasswordLength && wide[i]; i++) {
    b.push_back(uint8_t(wide[i]));
    b.push_back(uint8_t(wide[i] >> 8));
  }
  if (salt) b.insert(b.end(), salt, salt + 8);
  return b;
}

KeyAndIv Derive(std::vector<uint8_t> b, bool standard, uint32_t rounds) {
  uint8_t key[16], iv[16];
  DeriveKeyFromBytes(b.data(), b.size(), standard, rounds, key, iv);
  return {ToHex(key, 16), ToHex(iv, 16)};
}

const uint8_t kSalt[8] = {0xc9, 0xde, 0xa4, 0x1b, 0x14, 0x9b, 0x53, 0xb4};

// Passwords of n characters; `wide` mixes in characters of two, three and
// four bytes in UTF-8 (one, one and two UTF-16 units), kept within 127 bytes.
std::string MakePassword(size_t n, bool wide) {
  static const char* const kPieces[] = {"a", "\xc3\xa4", "Z", "\xe2\x82\xac", "7",
                                        "\xf0\x9f\x94\x91"};
  std::string out;
  for (size_t i = 0; i < n; i++) {
    char narrow[2] = {char('!' + (i * 7) % 90), 0};
    const char* piece = wide ? kPieces[i % 6] : narrow;
    if (out.size() + strlen(piece) > kMaxPasswordLength) piece = "x";
    if (out.size() + strlen(piece) > kMaxPasswordLength) break;
    out.append(piece);
  }
  return out;
}

class DerivationPaths : public ::testing::TestWithParam<bool> {
 protected:
  KernelChoice choice_{GetParam()};
};

// Every password length from 0 to 127 characters, with and without salt,
// under both digest flags, at a reduced round count: B runs from 0 to 262
// bytes, across the 64/66-byte point where the two digests part.
TEST_P(DerivationPaths, MatchesReferenceForAllLengths) {
  constexpr uint32_t kRounds = 256;
  int differing = 0;
  for (size_t n = 0; n <= kMaxPasswordLength; n++) {
    std::string password = MakePassword(n, false);
    for (const uint8_t* salt : {static_cast<const uint8_t*>(nullptr), kSalt}) {
      std::vector<uint8_t> b = RefPasswordBytes(password, salt);
      for (bool standard : {true, false}) {
        KeyAndIv want = RefDeriveFromBytes(b, standard, kRounds);
        KeyAndIv got = Derive(b, standard, kRounds);
        ASSERT_EQ(got.key, want.key) << "n " << n << " salt " << !!salt << " std " << standard;
        ASSERT_EQ(got.iv, want.iv) << "n " << n << " salt " << !!salt << " std " << standard;
      }
      // The digests agree while B is 64 bytes or shorter, and part beyond.
      bool same = Derive(b, true, kRounds).key == Derive(b, false, kRounds).key;
      if (b.size() <= 64) {
        EXPECT_TRUE(same) << b.size();
      } else {
        differing += !same;
      }
    }
  }
  EXPECT_GT(differing, 100);
}

TEST_P(DerivationPaths, MatchesReferenceForNonAsciiPasswords) {
  constexpr uint32_t kRounds = 256;
  for (size_t n : {1u, 2u, 5u, 6u, 16u, 27u, 28u, 29u, 33u, 40u, 45u, 60u, 70u, 127u}) {
    std::string password = MakePassword(n, true);
    for (const uint8_t* salt : {static_cast<const uint8_t*>(nullptr), kSalt}) {
      uint8_t bytes[kMaxDerivationInput];
      size_t length = PasswordDerivationBytes(password.c_str(), salt, bytes);
      std::vector<uint8_t> b = RefPasswordBytes(password, salt);
      ASSERT_EQ(ToHex(bytes, length), ToHex(b)) << n;
      for (bool standard : {true, false}) {
        EXPECT_EQ(Derive(b, standard, kRounds).key, RefDeriveFromBytes(b, standard, kRounds).key)
            << n;
      }
    }
  }
}

// A few full derivations (262,144 rounds), through the cached entry point.
struct FullCase {
  std::string password;
  bool salt;
  bool standard;
  KeyAndIv want;
};

// The reference results, computed once for both kernel choices.
const std::vector<FullCase>& FullCases() {
  static const std::vector<FullCase> cases = [] {
    std::vector<FullCase> out = {
        {"password", true, false, {}},
        {MakePassword(40, false), false, false, {}},  // B = 80: the variant changes B
        {MakePassword(20, true), true, true, {}},
        // (every length up to the longest B is compared at fewer rounds above)
    };
    for (FullCase& c : out) {
      c.want = RefDeriveFromBytes(RefPasswordBytes(c.password, c.salt ? kSalt : nullptr),
                                  c.standard, kKeyDerivationRounds);
    }
    return out;
  }();
  return cases;
}

TEST_P(DerivationPaths, FullDerivationMatchesReference) {
  WipeKeyCache();
  for (const FullCase& c : FullCases()) {
    const uint8_t* salt = c.salt ? kSalt : nullptr;
    const KeyAndIv& want = c.want;
    uint8_t key[16], iv[16];
    ASSERT_TRUE(DerivePasswordKey(c.password.c_str(), salt, c.standard, key, iv));
    EXPECT_EQ(ToHex(key, 16), want.key) << c.password;
    EXPECT_EQ(ToHex(iv, 16), want.iv) << c.password;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DerivationPaths, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Portable" : "Cpu"; });

#ifndef _WIN32
// On this platform the ANSI code page is UTF-8.
TEST(PasswordBytes, Utf16LittleEndianThenSalt) {
  uint8_t bytes[kMaxDerivationInput];
  size_t n = PasswordDerivationBytes("A\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91", kSalt, bytes);
  EXPECT_EQ(ToHex(bytes, n), "4100e400ac203dd811dd" + ToHex(kSalt, 8));
  EXPECT_EQ(PasswordDerivationBytes("", nullptr, bytes), 0u);
  // Only the first 127 bytes of a longer password count.
  std::string longer(200, 'q');
  EXPECT_EQ(PasswordDerivationBytes(longer.c_str(), nullptr, bytes), 254u);
}
#endif

// ---- The cache ----

class KeyCache : public ::testing::Test {
 protected:
  void SetUp() override { WipeKeyCache(); }
  void TearDown() override { WipeKeyCache(); }

  // Derivations started by one SetPasswordKey call.
  uint64_t Cost(const char* password, const uint8_t* salt, bool standard) {
    uint64_t before = KeyDerivationCount();
    decryptor_.SetPasswordKey(password, salt, standard);
    return KeyDerivationCount() - before;
  }

  Aes128Decryptor decryptor_;
};

TEST_F(KeyCache, SamePasswordAndSaltDeriveOnce) {
  EXPECT_EQ(Cost("one", kSalt, false), 1u);
  std::string key = ToHex(decryptor_.Key(), 16);
  std::string iv = ToHex(decryptor_.InitialVector(), 16);
  for (int file = 0; file < 5; file++) EXPECT_EQ(Cost("one", kSalt, false), 0u);
  EXPECT_EQ(ToHex(decryptor_.Key(), 16), key);
  EXPECT_EQ(ToHex(decryptor_.InitialVector(), 16), iv);

  // Salt present or absent, a different salt, case of the password and the
  // digest flag all make separate entries.
  uint8_t otherSalt[8];
  memcpy(otherSalt, kSalt, 8);
  otherSalt[7] ^= 1;
  EXPECT_EQ(Cost("one", nullptr, false), 1u);
  EXPECT_EQ(Cost("one", otherSalt, false), 1u);
  EXPECT_EQ(Cost("One", kSalt, false), 1u);
  EXPECT_EQ(Cost("one", nullptr, false), 0u);
  EXPECT_EQ(Cost("one", kSalt, true), 1u);  // a fifth entry, replacing the first
  EXPECT_EQ(Cost("one", kSalt, false), 1u);
}

TEST_F(KeyCache, FifthEntryReplacesTheOldest) {
  const char* passwords[] = {"p1", "p2", "p3", "p4", "p5"};
  for (const char* p : passwords) EXPECT_EQ(Cost(p, nullptr, true), 1u);
  // p1 was replaced by p5; p2..p5 are still there.
  for (int i = 1; i < 5; i++) EXPECT_EQ(Cost(passwords[i], nullptr, true), 0u);
  EXPECT_EQ(Cost("p1", nullptr, true), 1u);  // takes the slot of p2
  EXPECT_EQ(Cost("p3", nullptr, true), 0u);
  EXPECT_EQ(Cost("p2", nullptr, true), 1u);  // takes the slot of p3
  EXPECT_EQ(Cost("p3", nullptr, true), 1u);
}

TEST_F(KeyCache, DigestFlagIsSeparateEntry) {
  // Short: B of 16 + 8 bytes; both digests give the same key.
  EXPECT_EQ(Cost("password", kSalt, true), 1u);
  std::string standardKey = ToHex(decryptor_.Key(), 16);
  EXPECT_EQ(Cost("password", kSalt, false), 1u);
  EXPECT_EQ(ToHex(decryptor_.Key(), 16), standardKey);

  // 40 characters: B of 80 bytes, feeds compress blocks straight from B.
  std::string longer = MakePassword(40, false);
  EXPECT_EQ(Cost(longer.c_str(), nullptr, true), 1u);
  standardKey = ToHex(decryptor_.Key(), 16);
  EXPECT_EQ(Cost(longer.c_str(), nullptr, false), 1u);
  EXPECT_NE(ToHex(decryptor_.Key(), 16), standardKey);
  EXPECT_EQ(Cost(longer.c_str(), nullptr, true), 0u);
  EXPECT_EQ(ToHex(decryptor_.Key(), 16), standardKey);
}

TEST_F(KeyCache, EmptyPasswordLeavesDecryptorAlone) {
  decryptor_.SetPasswordKey("key", nullptr, true);
  std::string key = ToHex(decryptor_.Key(), 16);
  EXPECT_EQ(Cost("", nullptr, true), 0u);
  EXPECT_EQ(Cost(nullptr, nullptr, true), 0u);
  EXPECT_EQ(ToHex(decryptor_.Key(), 16), key);
}

// SetPasswordKey restarts the chain at the vector, also from the cache.
TEST_F(KeyCache, CachedKeyRestartsChain) {
  std::vector<uint8_t> plain = test::RandomBytes(64, 9);
  std::vector<uint8_t> data = plain;
  Aes128Encryptor encryptor;
  encryptor.SetPasswordKey("chain", kSalt, true);
  encryptor.EncryptBlocks(data.data(), 64);
  std::vector<uint8_t> cipher = data;
  decryptor_.SetPasswordKey("chain", kSalt, true);
  decryptor_.DecryptBlocks(data.data(), 64);
  EXPECT_EQ(ToHex(data), ToHex(plain));
  data = cipher;
  EXPECT_EQ(Cost("chain", kSalt, true), 0u);
  decryptor_.DecryptBlocks(data.data(), 64);
  EXPECT_EQ(ToHex(data), ToHex(plain));
}

// ---- Archives written by other software ----

std::vector<uint8_t> ReadSample(const char* name) {
  std::string dir = test::SamplesDir();
  std::vector<uint8_t> out;
  if (dir.empty()) return out;
  std::string path = dir + "/" + name;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
    fclose(f);
  }
  return out;
}

// The first header after the main header of enc-headers.kez is encrypted with
// the password "password" and the salt in front of it; decrypted, it is a
// file header whose check value matches.
TEST(Samples, EncryptedHeaderDecrypts) {
  std::vector<uint8_t> archive = ReadSample("enc-headers.kez");
  if (archive.empty()) GTEST_SKIP() << "samples folder not found";
  constexpr size_t kSaltAt = 7 + 13;
  ASSERT_GT(archive.size(), kSaltAt + 8 + 64);
  const uint8_t* salt = archive.data() + kSaltAt;
  std::vector<uint8_t> block(archive.begin() + kSaltAt + 8, archive.begin() + kSaltAt + 8 + 64);
  WipeKeyCache();
  Aes128Decryptor decryptor;
  decryptor.SetPasswordKey("password", salt, false);  // no encryption version: older digest
  decryptor.DecryptBlocks(block.data(), int64_t(block.size()));
  EXPECT_EQ(block[2], 0x74);  // file header
  size_t size = block[5] | block[6] << 8;
  ASSERT_GE(size, 7u);
  ASSERT_LE(size, block.size());
  uint16_t check = uint16_t(block[0] | block[1] << 8);
  EXPECT_EQ(check, HeaderCheck(block.data(), size));
}

}  // namespace
}  // namespace kez
