#include "crypt/cpu_features.h"

#include "crypt/x86_kernels.h"

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kez {

namespace {

// Leaf 1 only: every run asks for the CRC's multiply, and in a virtual
// machine each cpuid is a trap to the hypervisor (leaf 7 took 15 us here);
// leaf 7 is read when the SHA path is first asked for.
struct CpuFeatures {
  bool pclmul = false;
  bool aes = false;
  bool ssse3 = false;  // with SSE4.1 and the registers saved
  bool avx = false;    // the AVX registers saved too
  bool zmm = false;    // and the AVX-512 mask and upper registers
};

CpuFeatures Detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
#if defined(__x86_64__)
  __cpuid(1, a, b, c, d);  // every x86-64 processor has leaf 1
#else
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
#endif
  bool ssse3 = c & (1u << 9);
  bool sse41 = c & (1u << 19);
  bool osxsave = c & (1u << 27);
  bool pclmul = c & (1u << 1);
  bool aes = c & (1u << 25);
  // SSE registers are saved by every x86-64 system; with OSXSAVE the
  // XCR0 SSE bit confirms it.
  bool sseSaved = true;
  bool avxSaved = false;
  bool zmmSaved = false;
  if (osxsave) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    sseSaved = (lo & 2) != 0;
    avxSaved = (lo & 6) == 6;
    zmmSaved = (lo & 0xE6) == 0xE6;
  }
  if (!sseSaved || !sse41) return f;
  f.pclmul = pclmul;
  f.aes = aes;
  f.ssse3 = ssse3;
  f.avx = avxSaved && (c & (1u << 28)) != 0;
  f.zmm = f.avx && zmmSaved;
#endif
  return f;
}

// A word of bits worked out once, on whichever thread asks first (the first
// CRC of an archive may be on an encoder's worker). A known word is never 0;
// threads that work it out at the same time store the same word (relaxed:
// the word is the whole state, never a half-made one).
uint32_t Cached(std::atomic<uint32_t>& word, uint32_t (*detect)()) {
  uint32_t bits = word.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = detect();
    word.store(bits, std::memory_order_relaxed);
  }
  return bits;
}

constexpr uint32_t kFeaturesKnown = 0x80000000u;
std::atomic<uint32_t> gFeatures{0};

uint32_t PackedFeatures() {
  CpuFeatures d = Detect();
  return kFeaturesKnown | (d.pclmul ? 1u : 0) | (d.aes ? 2u : 0) | (d.ssse3 ? 4u : 0) | (d.avx ? 8u : 0) |
         (d.zmm ? 16u : 0);
}

CpuFeatures Features() {
  uint32_t packed = Cached(gFeatures, PackedFeatures);
  CpuFeatures f;
  f.pclmul = (packed & 1u) != 0;
  f.aes = (packed & 2u) != 0;
  f.ssse3 = (packed & 4u) != 0;
  f.avx = (packed & 8u) != 0;
  f.zmm = (packed & 16u) != 0;
  return f;
}

// What leaf 7 says, as kLeaf7* bits (kLeaf7Known once read).
constexpr uint32_t kLeaf7Sha = 1, kLeaf7Vpclmul = 2, kLeaf7Avx512Bw = 4, kLeaf7Avx2 = 8,
                   kLeaf7Known = 0x80000000u;

uint32_t Leaf7() {
  uint32_t bits = kLeaf7Known;
#if defined(__x86_64__) || defined(__i386__)
  if (!Features().ssse3 || __get_cpuid_max(0, nullptr) < 7) return bits;
  unsigned a, b, c, d;
  __cpuid_count(7, 0, a, b, c, d);
  if (b & (1u << 29)) bits |= kLeaf7Sha;
  if ((b & (1u << 5)) && (c & (1u << 10))) bits |= kLeaf7Vpclmul;  // AVX2, VPCLMULQDQ
  if ((b & (1u << 5)) && (b & (1u << 8))) bits |= kLeaf7Avx2;       // AVX2, BMI2
  // AVX-512 F and BW, with AVX2 and BMI1/2 (the kernels built for them use all).
  if ((b & (1u << 16)) && (b & (1u << 30)) && (b & (1u << 5)) && (b & (1u << 3)) && (b & (1u << 8)))
    bits |= kLeaf7Avx512Bw;
#endif
  return bits;
}

std::atomic<uint32_t> gLeaf7{0};

uint32_t Leaf7Bits() { return Cached(gLeaf7, Leaf7); }

std::atomic<int> gForced{-1};  // -1: read the environment

}  // namespace

void ResetCrcDispatch();

bool PortablePathsForced() {
  int forced = gForced.load(std::memory_order_relaxed);
  if (forced < 0) {
    const char* value = getenv("KEZ_FORCE_PORTABLE");
    forced = value && value[0] && !(value[0] == '0' && value[1] == 0) ? 1 : 0;
    gForced.store(forced, std::memory_order_relaxed);
  }
  return forced == 1;
}

void ForcePortablePaths(bool on) {
  gForced.store(on ? 1 : 0, std::memory_order_relaxed);
  ResetCrcDispatch();
}

bool CpuHasPclmul() { return Features().pclmul; }
bool CpuHasAesNi() { return Features().aes; }
bool CpuHasShaNi() { return (Leaf7Bits() & kLeaf7Sha) != 0; }
bool CpuHasVpclmul() { return Features().pclmul && Features().avx && (Leaf7Bits() & kLeaf7Vpclmul) != 0; }
bool CpuHasAvx512Bw() { return Features().zmm && (Leaf7Bits() & kLeaf7Avx512Bw) != 0; }

#if KEZ_X86_KERNELS
bool CpuHasSsse3() { return Features().ssse3; }
bool CpuHasAvx2() { return Features().ssse3 && Features().avx && (Leaf7Bits() & kLeaf7Avx2) != 0; }
#endif

}  // namespace kez
