// AES-128 CBC encryption with the AES instructions. Each block depends on the
// previous ciphertext, so blocks go through the rounds one at a time.
#include "crypt/x86_kernels.h"

#if KEZ_X86_KERNELS

#include <immintrin.h>

namespace kez {

void Aes128EncryptCbcAesNi(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                           size_t blocks) {
  __m128i rk[11];
  for (int i = 0; i < 11; i++)
    rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys[i]));
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  __m128i* p = reinterpret_cast<__m128i*>(data);
  for (size_t i = 0; i < blocks; i++) {
    x = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(p + i), x), rk[0]);
    for (int r = 1; r <= 9; r++) x = _mm_aesenc_si128(x, rk[r]);
    x = _mm_aesenclast_si128(x, rk[10]);
    _mm_storeu_si128(p + i, x);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), x);
}

}  // namespace kez

#endif  // KEZ_X86_KERNELS
