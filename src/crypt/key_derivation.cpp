// The password key derivation and its cache.
//
// Why it is fast: the derivation hashes the same input B followed by a 3-byte
// counter 262,144 times. Instead of feeding each round through a SHA-1
// context (a copy into the context's buffer and a compression call per 64
// bytes), the rounds are written one after another into a stream buffer and
// the buffer is compressed in bulk, so the vector kernels see long runs of
// blocks. This hashes exactly the bytes the context would.
//
// The variant digest does not break this: a feed of B compresses whole blocks
// straight from B when the context's buffer already holds j bytes and
// j + |B| >= 128 (blocks at offsets 64 - j, 128 - j, ... of B), and leaves
// each such block holding W[64..79] of its schedule. The schedule depends only
// on the block's bytes, never on the hash state, so B can be changed here
// while the stream is built, before the next round is appended.
//
// Per round the loop costs a copy of B in 8-byte words and three counter
// bytes; for a short password that is a few cycles against the 2.4 rounds
// that share one compression.
#include "crypt/key_derivation.h"

#include <cstring>

#include "crypt/sha1.h"
#include "support/charset.h"
#include "support/memory.h"

namespace kez {

namespace {

struct CacheEntry {
  uint8_t key[16];
  uint8_t iv[16];
  char password[kMaxPasswordLength + 1];  // zero-padded
  uint8_t saltPresent;
  uint8_t salt[kSaltSize];
  uint8_t standardDigest;
};

constexpr int kCacheEntries = 4;

// Process-wide, as the archive reader and the extraction pipe both derive
// keys for the same password and salt.
CacheEntry gCache[kCacheEntries];
int gNextSlot = 0;
uint64_t gDerivations = 0;

// Copies the password into a zero-padded buffer of kMaxPasswordLength + 1.
void NormalizePassword(const char* password, char out[kMaxPasswordLength + 1]) {
  memset(out, 0, kMaxPasswordLength + 1);
  for (size_t i = 0; i < kMaxPasswordLength && password[i]; i++) out[i] = password[i];
}

}  // namespace

size_t PasswordDerivationBytes(const char* password, const uint8_t* salt,
                               uint8_t bytes[kMaxDerivationInput]) {
  char normalized[kMaxPasswordLength + 1];
  NormalizePassword(password, normalized);
  // 127 bytes never need more than 127 units in any code page; the unit after
  // them is the terminator. A failed conversion leaves the terminated prefix
  // it managed (the buffer starts zeroed).
  wchar16 wide[kMaxPasswordLength + 1] = {};
  AnsiToWide(normalized, wide, int(kMaxPasswordLength + 1));
  wide[kMaxPasswordLength] = 0;
  size_t units = 0;
  while (units < kMaxPasswordLength && wide[units] != 0) units++;
  WideToLeBytes(wide, bytes, units);
  size_t length = 2 * units;
  if (salt) {
    memcpy(bytes + length, salt, kSaltSize);
    length += kSaltSize;
  }
  WipeMemory(normalized, sizeof(normalized));
  WipeMemory(wide, sizeof(wide));
  return length;
}

void DeriveKeyFromBytes(const uint8_t* bytes, size_t length, bool standardDigest,
                        uint32_t rounds, uint8_t key[16], uint8_t iv[16]) {
  constexpr size_t kFlushAt = 4096;
  static_assert(kFlushAt % 64 == 0, "the stream is compressed in whole blocks");
  constexpr size_t kRoundMax = kMaxDerivationInput + 3;
  // Rounds are copied in 8-byte words; the copy may run up to 7 bytes past
  // the round (the next round or the counter overwrites them).
  constexpr size_t kCopySlack = 8;
  if (length > kMaxDerivationInput) length = kMaxDerivationInput;
  const size_t copyWords = (length + 7) / 8;

  // B is worked on in a padded copy (the variant digest changes it).
  alignas(16) uint8_t b[kMaxDerivationInput + kCopySlack] = {};
  if (length > 0) memcpy(b, bytes, length);
  // The stream always starts at a block boundary of the message, so the fill
  // level modulo 64 is what a SHA-1 context's buffer would hold.
  alignas(64) uint8_t stream[kFlushAt + kRoundMax + kCopySlack];

  const Sha1KernelSet kernels = ChosenSha1Kernels();
  uint32_t state[5];
  Sha1Context context;
  Sha1Init(context);
  memcpy(state, context.state, sizeof(state));
  uint64_t hashed = 0;  // bytes compressed so far
  size_t fill = 0;

  auto flush = [&]() {
    size_t whole = fill / 64;
    if (whole > 0) kernels.compressBlocks(state, stream, whole);
    hashed += 64 * whole;
    size_t rest = fill - 64 * whole;
    memmove(stream, stream + 64 * whole, rest);
    fill = rest;
  };
  auto finishCopy = [&](uint32_t digest[5]) {
    Sha1Context copy;
    memcpy(copy.state, state, sizeof(state));
    uint64_t bits = (hashed + fill) * 8;
    copy.countLow = uint32_t(bits);
    copy.countHigh = uint32_t(bits >> 32);
    memcpy(copy.buffer, stream, fill);
    Sha1Final(copy, digest);
  };

  const uint32_t ivInterval = rounds / 16;
  uint32_t untilIv = 0;  // rounds until the next initial-vector byte
  // A feed of B compresses blocks straight from B only when the buffer holds
  // j bytes with j + |B| >= 128; B of 64 bytes or less never does.
  const bool variantChanges = !standardDigest && length >= 65;
  for (uint32_t i = 0; i < rounds; i++) {
    uint8_t* out = stream + fill;
    for (size_t w = 0; w < copyWords; w++) memcpy(out + 8 * w, b + 8 * w, 8);
    if (variantChanges) {
      size_t first = 64 - (fill & 63);
      if (first + 64 <= length) kernels.scheduleTails(b + first, (length - first) / 64);
    }
    out[length] = uint8_t(i);
    out[length + 1] = uint8_t(i >> 8);
    out[length + 2] = uint8_t(i >> 16);
    fill += length + 3;
    if (untilIv == 0 && ivInterval != 0) {
      flush();
      uint32_t digest[5];
      finishCopy(digest);
      iv[i / ivInterval] = uint8_t(digest[4]);
      untilIv = ivInterval;
    } else if (fill >= kFlushAt) {
      flush();
    }
    untilIv--;
  }
  flush();
  uint32_t digest[5];
  finishCopy(digest);
  for (int k = 0; k < 4; k++) {
    for (int m = 0; m < 4; m++) key[4 * k + m] = uint8_t(digest[k] >> (8 * m));
  }
  WipeMemory(b, sizeof(b));
  WipeMemory(stream, sizeof(stream));
  WipeMemory(state, sizeof(state));
  WipeMemory(digest, sizeof(digest));
}

bool DerivePasswordKey(const char* password, const uint8_t* salt, bool standardDigest,
                       uint8_t key[16], uint8_t iv[16]) {
  if (password == nullptr || password[0] == 0) return false;
  char normalized[kMaxPasswordLength + 1];
  NormalizePassword(password, normalized);
  for (const CacheEntry& entry : gCache) {
    if (memcmp(entry.password, normalized, sizeof(normalized)) == 0 &&
        entry.saltPresent == (salt != nullptr ? 1 : 0) &&
        (salt == nullptr || memcmp(entry.salt, salt, kSaltSize) == 0) &&
        entry.standardDigest == (standardDigest ? 1 : 0)) {
      memcpy(key, entry.key, 16);
      memcpy(iv, entry.iv, 16);
      WipeMemory(normalized, sizeof(normalized));
      return true;
    }
  }

  uint8_t bytes[kMaxDerivationInput];
  size_t length = PasswordDerivationBytes(normalized, salt, bytes);
  DeriveKeyFromBytes(bytes, length, standardDigest, kKeyDerivationRounds, key, iv);
  gDerivations++;
  WipeMemory(bytes, sizeof(bytes));

  CacheEntry& entry = gCache[gNextSlot];
  memcpy(entry.key, key, 16);
  memcpy(entry.iv, iv, 16);
  memcpy(entry.password, normalized, sizeof(normalized));
  entry.saltPresent = salt != nullptr ? 1 : 0;
  if (salt) {
    memcpy(entry.salt, salt, kSaltSize);
  } else {
    memset(entry.salt, 0, kSaltSize);
  }
  entry.standardDigest = standardDigest ? 1 : 0;
  gNextSlot = (gNextSlot + 1) % kCacheEntries;
  WipeMemory(normalized, sizeof(normalized));
  return true;
}

uint64_t KeyDerivationCount() { return gDerivations; }

void WipeKeyCache() {
  WipeMemory(gCache, sizeof(gCache));
  gNextSlot = 0;
}

}  // namespace kez
