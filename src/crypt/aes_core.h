// AES-128 building blocks shared by the decryptor and the writer's encryptor:
// the tables, the key schedule and the portable block kernels.
//
// The tables are generated at compile time in GF(2^8) (reduction polynomial
// 0x11B, generator 3, the affine transform with constant 0x63), so their
// contents follow from the cipher's definition rather than from a pasted copy.
//
// Words: a column of the state (or a round-key word) is held as a 32-bit
// value with row 0 in the low byte, which is how x86 loads four bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/endian.h"

namespace kez {

namespace aes_detail {

constexpr uint8_t Xtime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b) {
    if (b & 1) product ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return product;
}

constexpr uint32_t Rotl(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

struct SboxPair {
  uint8_t forward[256];
  uint8_t inverse[256];
};

constexpr SboxPair MakeSboxes() {
  // Powers and logarithms of the generator 3.
  uint8_t power[256] = {};
  uint8_t log[256] = {};
  uint8_t p = 1;
  for (int i = 0; i < 255; i++) {
    power[i] = p;
    log[p] = uint8_t(i);
    p = uint8_t(p ^ Xtime(p));
  }
  SboxPair s = {};
  for (int x = 0; x < 256; x++) {
    uint8_t inv = x == 0 ? 0 : power[(255 - log[x]) % 255];
    uint8_t r = inv;
    uint8_t y = inv;
    for (int k = 0; k < 4; k++) {
      r = uint8_t((r << 1) | (r >> 7));
      y ^= r;
    }
    y ^= 0x63;
    s.forward[x] = y;
    s.inverse[y] = uint8_t(x);
  }
  return s;
}

inline constexpr SboxPair kSboxes = MakeSboxes();

struct RoundTables {
  uint32_t t[4][256];
};

// Forward round: SubBytes and MixColumns of one input byte in row r.
constexpr RoundTables MakeEncryptTables() {
  RoundTables tables = {};
  for (int x = 0; x < 256; x++) {
    uint8_t s = kSboxes.forward[x];
    uint32_t w = uint32_t(Multiply(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 |
                 uint32_t(Multiply(s, 3)) << 24;
    for (int r = 0; r < 4; r++) tables.t[r][x] = Rotl(w, 8 * r);
  }
  return tables;
}

// Inverse round: InvSubBytes and InvMixColumns of one input byte in row r.
constexpr RoundTables MakeDecryptTables() {
  RoundTables tables = {};
  for (int x = 0; x < 256; x++) {
    uint8_t s = kSboxes.inverse[x];
    uint32_t w = uint32_t(Multiply(s, 14)) | uint32_t(Multiply(s, 9)) << 8 |
                 uint32_t(Multiply(s, 13)) << 16 | uint32_t(Multiply(s, 11)) << 24;
    for (int r = 0; r < 4; r++) tables.t[r][x] = Rotl(w, 8 * r);
  }
  return tables;
}

}  // namespace aes_detail

// Defined in aes.cpp (decryption) and pack/aes_encryptor.cpp (encryption), so
// that the module carries only the tables it uses.
extern const aes_detail::RoundTables kAesDecryptTables;

// The AES-128 key schedule: 11 round keys, indexed by round.
void ExpandAes128Key(const uint8_t key[16], uint8_t roundKeys[11][16]);

// Converts round keys 1 to 9 with InvMixColumns for the equivalent inverse
// cipher (the form both the table-driven decryption and aesdec use).
void MakeDecryptionKeys(uint8_t roundKeys[11][16]);

// CBC decryption of whole blocks in place with decryption-form round keys;
// `chain` is the previous ciphertext block and is updated.
void Aes128DecryptCbcPortable(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                              size_t blocks);

}  // namespace kez
