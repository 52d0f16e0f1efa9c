// The password key derivation and its cache.
//
// Why it is fast: the derivation hashes the same input B followed by a 3-byte
// counter 262,144 times. Instead of feeding each round through a SHA-1
// context (a copy into the context's buffer and a compression call per 64
// bytes), the rounds are written one after another into a stream and the
// stream is compressed in runs of about 8 KB (Sha1FeedRounds), so the vector
// kernels see long runs of blocks. This hashes exactly the bytes the context
// would.
//
// The variant digest does not break this: a feed of B compresses whole blocks
// straight from B when the context's buffer already holds j bytes and
// j + |B| >= 128 (blocks at offsets 64 - j, 128 - j, ... of B), and leaves
// each such block holding W[64..79] of its schedule. Those blocks are blocks
// of the stream as well, and the kernels that compress them write their
// W[64..79] back into B before the next round is appended.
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
  // Rounds go to the SHA-1 kernels in runs of about 8 KB of stream.
  constexpr size_t kRunBytes = 8192;
  constexpr size_t kSlack = 16;  // B is read in pieces of up to 16 bytes
  if (length > kMaxDerivationInput) length = kMaxDerivationInput;
  const uint32_t runRounds = uint32_t(kRunBytes / (length + 3));

  // B is worked on in a padded copy (the variant digest changes it).
  alignas(16) uint8_t b[kMaxDerivationInput + kSlack] = {};
  if (length > 0) memcpy(b, bytes, length);
  // The stream starts at a block boundary of the message, so its pending
  // bytes are what a SHA-1 context's buffer would hold.
  // runRounds * (length + 3) <= kRunBytes.
  alignas(64) uint8_t stream[Sha1RoundFeedStreamSize(0, 0) + kRunBytes];
  Sha1Context context;
  Sha1Init(context);
  Sha1RoundFeed feed;
  memcpy(feed.state, context.state, sizeof(feed.state));
  feed.b = b;
  feed.length = length;
  feed.stream = stream;
  feed.pending = 0;

  // The result of a context that had the rounds up to `fed` fed.
  uint32_t digest[5];
  auto finishCopy = [&](uint32_t fed) {
    Sha1Context copy;
    memcpy(copy.state, feed.state, sizeof(copy.state));
    uint64_t bits = uint64_t(fed) * (length + 3) * 8;
    copy.countLow = uint32_t(bits);
    copy.countHigh = uint32_t(bits >> 32);
    memcpy(copy.buffer, stream, feed.pending);
    Sha1Final(copy, digest);
  };

  // Initial-vector byte k is taken after round k * ivInterval.
  const uint32_t ivInterval = rounds / 16;
  for (uint32_t i = 0; i < rounds;) {
    uint32_t end = rounds - i < runRounds ? rounds : i + runRounds;
    if (ivInterval != 0) {
      uint32_t nextIv = (i + ivInterval - 1) / ivInterval * ivInterval;
      if (nextIv < end) end = nextIv + 1;
    }
    Sha1FeedRounds(feed, i, end - i, standardDigest);
    i = end;
    if (ivInterval != 0 && (end - 1) % ivInterval == 0 && (end - 1) / ivInterval < 16) {
      finishCopy(end);
      iv[(end - 1) / ivInterval] = uint8_t(digest[4]);
    }
  }
  finishCopy(rounds);
  for (int k = 0; k < 4; k++) {
    for (int m = 0; m < 4; m++) key[4 * k + m] = uint8_t(digest[k] >> (8 * m));
  }
  WipeMemory(b, sizeof(b));
  WipeMemory(stream, sizeof(stream));
  WipeMemory(&feed, sizeof(feed));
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
