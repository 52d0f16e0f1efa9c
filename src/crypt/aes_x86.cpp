// AES-128 CBC decryption with the AES instructions. Unlike encryption, CBC
// decryption has no chain between blocks (each needs only its own and the
// previous ciphertext), so eight blocks go through the rounds together and
// the latency of aesdec is hidden.
#include "crypt/x86_kernels.h"

#if KEZ_X86_KERNELS

#include <immintrin.h>

namespace kez {

void Aes128DecryptCbcAesNi(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                           size_t blocks) {
  __m128i rk[11];
  for (int i = 0; i < 11; i++)
    rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys[i]));
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
  __m128i* p = reinterpret_cast<__m128i*>(data);
  size_t i = 0;
  constexpr int kWays = 8;
  for (; i + kWays <= blocks; i += kWays) {
    __m128i c[kWays];
    __m128i x[kWays];
    for (int k = 0; k < kWays; k++) {
      c[k] = _mm_loadu_si128(p + i + k);
      x[k] = _mm_xor_si128(c[k], rk[10]);
    }
    for (int r = 9; r >= 1; r--) {
      for (int k = 0; k < kWays; k++) x[k] = _mm_aesdec_si128(x[k], rk[r]);
    }
    for (int k = 0; k < kWays; k++) x[k] = _mm_aesdeclast_si128(x[k], rk[0]);
    _mm_storeu_si128(p + i, _mm_xor_si128(x[0], previous));
    for (int k = 1; k < kWays; k++) _mm_storeu_si128(p + i + k, _mm_xor_si128(x[k], c[k - 1]));
    previous = c[kWays - 1];
  }
  for (; i < blocks; i++) {
    __m128i c = _mm_loadu_si128(p + i);
    __m128i x = _mm_xor_si128(c, rk[10]);
    for (int r = 9; r >= 1; r--) x = _mm_aesdec_si128(x, rk[r]);
    x = _mm_aesdeclast_si128(x, rk[0]);
    _mm_storeu_si128(p + i, _mm_xor_si128(x, previous));
    previous = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), previous);
}

}  // namespace kez

#endif  // KEZ_X86_KERNELS
