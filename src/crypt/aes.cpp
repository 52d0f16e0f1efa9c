// AES-128 decryption in CBC mode: the key schedule, the table-driven inverse
// cipher, and the choice between it and the AES instructions.
#include "crypt/aes.h"

#include <cstring>

#include "crypt/aes_core.h"
#include "crypt/cpu_features.h"
#include "crypt/key_derivation.h"
#include "crypt/x86_kernels.h"
#include "support/memory.h"

namespace kez {

// The header's extern declaration gives this constexpr object external linkage, and its contents
// are ready before any static constructor runs.
constexpr aes_detail::RoundTables kAesDecryptTables = aes_detail::MakeDecryptTables();

namespace {

using aes_detail::kSboxes;

inline uint32_t SubWord(uint32_t w) {
  return uint32_t(kSboxes.forward[w & 0xFF]) | uint32_t(kSboxes.forward[(w >> 8) & 0xFF]) << 8 |
         uint32_t(kSboxes.forward[(w >> 16) & 0xFF]) << 16 |
         uint32_t(kSboxes.forward[w >> 24]) << 24;
}

bool UseAesNi() {
#if KEZ_X86_KERNELS
  return !PortablePathsForced() && CpuHasAesNi();
#else
  return false;
#endif
}

}  // namespace

// Each word comes from the word before it and the word four back. Words are little-endian, so row
// 0 of a column sits in the low byte.
void ExpandAes128Key(const uint8_t key[16], uint8_t roundKeys[11][16]) {
  uint32_t w[44];
  for (int i = 0; i < 4; i++) w[i] = LoadLe32(key + 4 * i);
  uint8_t rcon = 1;
  for (int i = 4; i < 44; i++) {
    uint32_t t = w[i - 1];
    if (i % 4 == 0) {
      // RotWord moves byte 0 to the top; the round constant goes into byte 0.
      t = SubWord((t >> 8) | (t << 24)) ^ rcon;
      // Doubling in GF(2^8) gives 1, 2, 4 up to 0x80 at i = 32, then 0x1B at i = 36 and 0x36 at i
      // = 40.
      rcon = aes_detail::Xtime(rcon);
    }
    w[i] = w[i - 4] ^ t;
  }
  for (int i = 0; i < 44; i++) StoreLe32(roundKeys[i / 4] + 4 * (i % 4), w[i]);
  WipeMemory(w, sizeof(w));
}

// Expects the fresh output of ExpandAes128Key and must run once per schedule, since a second pass
// would transform the keys again. Round keys 0 and 10 stay as they are, because the first and last
// key additions have no InvMixColumns step to be moved across.
void MakeDecryptionKeys(uint8_t roundKeys[11][16]) {
  const auto& td = kAesDecryptTables.t;
  const uint8_t* s = kSboxes.forward;
  // td[r][S[x]] is InvMixColumns of byte x in row r alone.
  for (int r = 1; r < 10; r++) {
    for (int c = 0; c < 4; c++) {
      uint8_t* p = roundKeys[r] + 4 * c;
      uint32_t w = td[0][s[p[0]]] ^ td[1][s[p[1]]] ^ td[2][s[p[2]]] ^ td[3][s[p[3]]];
      StoreLe32(p, w);
    }
  }
}

void Aes128DecryptCbcPortable(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                              size_t blocks) {
  const auto& t = kAesDecryptTables.t;
  const uint8_t* inv = kSboxes.inverse;
  uint32_t rk[44];
  for (int i = 0; i < 44; i++) rk[i] = LoadLe32(roundKeys[i / 4] + 4 * (i % 4));
  uint32_t c0 = LoadLe32(chain), c1 = LoadLe32(chain + 4), c2 = LoadLe32(chain + 8),
           c3 = LoadLe32(chain + 12);
  for (size_t b = 0; b < blocks; b++) {
    uint8_t* p = data + 16 * b;
    uint32_t x0 = LoadLe32(p), x1 = LoadLe32(p + 4), x2 = LoadLe32(p + 8), x3 = LoadLe32(p + 12);
    uint32_t s0 = x0 ^ rk[40], s1 = x1 ^ rk[41], s2 = x2 ^ rk[42], s3 = x3 ^ rk[43];
    // Column c of the next state takes row r from column c - r (InvShiftRows).
    for (int r = 9; r >= 1; r--) {
      const uint32_t* k = rk + 4 * r;
      // Row 1 of column 0 comes from column 3, as 0 - 1 wraps to 3 modulo 4.
      uint32_t u0 = t[0][s0 & 0xFF] ^ t[1][(s3 >> 8) & 0xFF] ^ t[2][(s2 >> 16) & 0xFF] ^
                    t[3][s1 >> 24] ^ k[0];
      uint32_t u1 = t[0][s1 & 0xFF] ^ t[1][(s0 >> 8) & 0xFF] ^ t[2][(s3 >> 16) & 0xFF] ^
                    t[3][s2 >> 24] ^ k[1];
      uint32_t u2 = t[0][s2 & 0xFF] ^ t[1][(s1 >> 8) & 0xFF] ^ t[2][(s0 >> 16) & 0xFF] ^
                    t[3][s3 >> 24] ^ k[2];
      uint32_t u3 = t[0][s3 & 0xFF] ^ t[1][(s2 >> 8) & 0xFF] ^ t[2][(s1 >> 16) & 0xFF] ^
                    t[3][s0 >> 24] ^ k[3];
      s0 = u0;
      s1 = u1;
      s2 = u2;
      s3 = u3;
    }
    // The last round has no InvMixColumns, so it reads the bare inverse S-box instead of the round
    // tables.
    auto last = [&](uint32_t a, uint32_t b1, uint32_t b2, uint32_t b3) {
      return uint32_t(inv[a & 0xFF]) | uint32_t(inv[(b1 >> 8) & 0xFF]) << 8 |
             uint32_t(inv[(b2 >> 16) & 0xFF]) << 16 | uint32_t(inv[b3 >> 24]) << 24;
    };
    StoreLe32(p, last(s0, s3, s2, s1) ^ rk[0] ^ c0);
    StoreLe32(p + 4, last(s1, s0, s3, s2) ^ rk[1] ^ c1);
    StoreLe32(p + 8, last(s2, s1, s0, s3) ^ rk[2] ^ c2);
    StoreLe32(p + 12, last(s3, s2, s1, s0) ^ rk[3] ^ c3);
    // The output has already overwritten this ciphertext block in place, so the next block must
    // chain from the copy loaded at the top.
    c0 = x0;
    c1 = x1;
    c2 = x2;
    c3 = x3;
  }
  StoreLe32(chain, c0);
  StoreLe32(chain + 4, c1);
  StoreLe32(chain + 8, c2);
  StoreLe32(chain + 12, c3);
  WipeMemory(rk, sizeof(rk));
}

AesKeyState::AesKeyState(AesDirection direction) : direction_(direction) {
  uint8_t zero[16] = {};
  SetKey(zero, zero);
}

AesKeyState::~AesKeyState() {
  WipeMemory(roundKeys_, sizeof(roundKeys_));
  WipeMemory(key_, sizeof(key_));
  WipeMemory(iv_, sizeof(iv_));
  WipeMemory(chain_, sizeof(chain_));
}

void AesKeyState::SetPasswordKey(const char* password, const uint8_t* salt, bool standardDigest) {
  uint8_t key[16];
  uint8_t iv[16];
  // For a null or empty password the derivation returns false, and the key, vector and chain set
  // earlier stay in force.
  if (!DerivePasswordKey(password, salt, standardDigest, key, iv)) return;
  SetKey(key, iv);
  WipeMemory(key, sizeof(key));
  WipeMemory(iv, sizeof(iv));
}

void AesKeyState::SetKey(const uint8_t key[16], const uint8_t iv[16]) {
  memcpy(key_, key, 16);
  memcpy(iv_, iv, 16);
  memcpy(chain_, iv, 16);
  ExpandAes128Key(key, roundKeys_);
  // Must follow the expansion, which fills the keys in encryption form; an encrypting state keeps
  // that form.
  if (direction_ == AesDirection::Decrypt) MakeDecryptionKeys(roundKeys_);
}

int64_t Aes128Decryptor::DecryptBlocks(uint8_t* buffer, int64_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  // A tail shorter than 16 bytes is left as it is: length 40 gives 2 blocks and a return value of
  // 32.
  size_t blocks = size_t(length / 16);
  if (blocks == 0) return 0;
#if KEZ_X86_KERNELS
  // Asked on each call, so a forced switch applies from the next one. Both kernels take the same
  // round keys and leave the last ciphertext block in the chain, so a stream may change kernels
  // between calls.
  if (UseAesNi()) {
    Aes128DecryptCbcAesNi(state_.RoundKeys(), state_.Chain(), buffer, blocks);
    return int64_t(blocks) * 16;
  }
#endif
  Aes128DecryptCbcPortable(state_.RoundKeys(), state_.Chain(), buffer, blocks);
  return int64_t(blocks) * 16;
}

const char* AesImplementationName() { return UseAesNi() ? "aes-ni" : "portable"; }

}  // namespace kez
