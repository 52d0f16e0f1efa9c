// Kernels that use x86 instruction-set extensions (files *_x86.cpp). Callers
// enter them only after the run-time check named beside each.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define KEZ_X86_KERNELS 1
#else
#define KEZ_X86_KERNELS 0
#endif

#if KEZ_X86_KERNELS
namespace kez {

struct Sha1RoundFeed;

// Checks beside those of cpu_features.h (cpu_features.cpp, sharing its cached
// cpuid words), for the SHA-1 kernels and the standard filters' vector paths.
bool CpuHasSsse3();  // with SSE4.1
bool CpuHasAvx2();  // with BMI2, and the YMM state saved by the system

// SHA-1 (sha1_x86.cpp, sha1_avx2_x86.cpp). ShaNi: CpuHasShaNi. Avx2: AVX2
// and BMI2 with YMM state saved. Ssse3: SSSE3. The *Tails kernels are those
// of Sha1CompressBlocksTails, the *FeedVariantRounds ones those of
// Sha1KernelSet::feedVariantRounds (sha1.h).
void Sha1CompressShaNi(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha1CompressAvx2(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha1CompressSsse3(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha1CompressTailsAvx2(uint32_t state[5], const uint8_t* blocks, size_t count,
                           uint8_t* tails);
void Sha1CompressTailsSsse3(uint32_t state[5], const uint8_t* blocks, size_t count,
                            uint8_t* tails);
void Sha1FeedVariantRoundsAvx2(Sha1RoundFeed& feed, uint32_t round, uint32_t count);
void Sha1FeedVariantRoundsSsse3(Sha1RoundFeed& feed, uint32_t round, uint32_t count);
void Sha1ScheduleTailsShaNi(uint8_t* blocks, size_t count);

// AES-128 (aes_x86.cpp), CpuHasAesNi. Round keys in decryption form, indexed
// by round; `chain` is the CBC chaining value, updated.
void Aes128DecryptCbcAesNi(const uint8_t roundKeys[11][16], uint8_t chain[16], uint8_t* data,
                           size_t blocks);

}  // namespace kez
#endif
