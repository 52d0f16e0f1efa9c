// AES-128 CBC encryption: the table-driven cipher and the choice between it
// and the AES instructions (aes_encryptor_x86.cpp).
#include "pack/aes_encryptor.h"

#include <cstring>

#include "crypt/aes_core.h"
#include "crypt/cpu_features.h"
#include "crypt/key_derivation.h"
#include "crypt/x86_kernels.h"
#include "support/memory.h"

namespace kez {

#if KEZ_X86_KERNELS
void Aes128EncryptCbcAesNi(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                           size_t blocks);
#endif

namespace {

constexpr aes_detail::RoundTables kEncryptTables = aes_detail::MakeEncryptTables();

void EncryptCbcPortable(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                        size_t blocks) {
  const auto& t = kEncryptTables.t;
  const uint8_t* sbox = aes_detail::kSboxes.forward;
  uint32_t rk[44];
  // Flattens the round keys to one word per column: i = 41 reads roundKeys[10] + 4, the second
  // column of the last round key.
  for (int i = 0; i < 44; i++) rk[i] = LoadLe32(roundKeys[i / 4] + 4 * (i % 4));
  uint32_t c0 = LoadLe32(chain), c1 = LoadLe32(chain + 4), c2 = LoadLe32(chain + 8),
           c3 = LoadLe32(chain + 12);
  for (size_t b = 0; b < blocks; b++) {
    uint8_t* p = data + 16 * b;
    // The CBC XOR with the previous ciphertext and the first round key addition are done in one
    // step.
    uint32_t s0 = LoadLe32(p) ^ c0 ^ rk[0];
    uint32_t s1 = LoadLe32(p + 4) ^ c1 ^ rk[1];
    uint32_t s2 = LoadLe32(p + 8) ^ c2 ^ rk[2];
    uint32_t s3 = LoadLe32(p + 12) ^ c3 ^ rk[3];
    // Column c of the next state takes row r from column c + r (ShiftRows).
    for (int r = 1; r <= 9; r++) {
      const uint32_t* k = rk + 4 * r;
      // Each lookup does SubBytes and MixColumns for one byte, the low byte being row 0. The
      // results go to u0..u3 because every new column still needs bytes of all four old ones.
      uint32_t u0 = t[0][s0 & 0xFF] ^ t[1][(s1 >> 8) & 0xFF] ^ t[2][(s2 >> 16) & 0xFF] ^
                    t[3][s3 >> 24] ^ k[0];
      uint32_t u1 = t[0][s1 & 0xFF] ^ t[1][(s2 >> 8) & 0xFF] ^ t[2][(s3 >> 16) & 0xFF] ^
                    t[3][s0 >> 24] ^ k[1];
      uint32_t u2 = t[0][s2 & 0xFF] ^ t[1][(s3 >> 8) & 0xFF] ^ t[2][(s0 >> 16) & 0xFF] ^
                    t[3][s1 >> 24] ^ k[2];
      uint32_t u3 = t[0][s3 & 0xFF] ^ t[1][(s0 >> 8) & 0xFF] ^ t[2][(s1 >> 16) & 0xFF] ^
                    t[3][s2 >> 24] ^ k[3];
      s0 = u0;
      s1 = u1;
      s2 = u2;
      s3 = u3;
    }
    // The last round has no MixColumns, so it uses the plain S-box. The casts keep the shift by 24
    // in unsigned arithmetic.
    auto last = [&](uint32_t a, uint32_t b1, uint32_t b2, uint32_t b3) {
      return uint32_t(sbox[a & 0xFF]) | uint32_t(sbox[(b1 >> 8) & 0xFF]) << 8 |
             uint32_t(sbox[(b2 >> 16) & 0xFF]) << 16 | uint32_t(sbox[b3 >> 24]) << 24;
    };
    // The ciphertext stays in c0..c3 as the chaining value for the next block.
    c0 = last(s0, s1, s2, s3) ^ rk[40];
    c1 = last(s1, s2, s3, s0) ^ rk[41];
    c2 = last(s2, s3, s0, s1) ^ rk[42];
    c3 = last(s3, s0, s1, s2) ^ rk[43];
    StoreLe32(p, c0);
    StoreLe32(p + 4, c1);
    StoreLe32(p + 8, c2);
    StoreLe32(p + 12, c3);
  }
  // Saved so that a later call continues the chain: two calls of 32 bytes give the same output as
  // one of 64.
  StoreLe32(chain, c0);
  StoreLe32(chain + 4, c1);
  StoreLe32(chain + 8, c2);
  StoreLe32(chain + 12, c3);
  WipeMemory(rk, sizeof(rk));
}

}  // namespace

int64_t Aes128Encryptor::EncryptBlocks(uint8_t* buffer, int64_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  // A trailing partial block is left as it is: a length of 40 encrypts 2 blocks and returns 32.
  size_t blocks = size_t(length / 16);
  if (blocks == 0) return 0;
#if KEZ_X86_KERNELS
  // Both paths take the same round keys and update the same chain, so the choice does not alter
  // the output.
  if (!PortablePathsForced() && CpuHasAesNi()) {
    Aes128EncryptCbcAesNi(state_.RoundKeys(), state_.Chain(), buffer, blocks);
    return int64_t(blocks) * 16;
  }
#endif
  EncryptCbcPortable(state_.RoundKeys(), state_.Chain(), buffer, blocks);
  return int64_t(blocks) * 16;
}

}  // namespace kez
