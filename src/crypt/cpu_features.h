// Run-time CPU feature checks for the accelerated paths of the checksum,
// cipher and filter code. Each check also makes sure the operating system
// saves the registers involved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

bool CpuHasPclmul();  // carry-less multiply (with SSE4.1)
bool CpuHasAesNi();   // AES instructions (with SSE4.1)
bool CpuHasShaNi();   // SHA instructions (with SSSE3 and SSE4.1)
// 256-bit carry-less multiply (with AVX2 and the AVX registers saved). Reads
// cpuid leaf 7 on its first call: ask only where it pays (large buffers).
bool CpuHasVpclmul();
// AVX-512 F and BW with AVX2, BMI1 and BMI2, and the mask and 512-bit
// registers saved. Reads cpuid leaf 7 on its first call, like CpuHasVpclmul.
bool CpuHasAvx512Bw();

// True when the environment variable KEZ_FORCE_PORTABLE is set to a non-empty
// value other than "0", or ForcePortablePaths(true) was called: no
// CPU-specific path is chosen (CRC, SHA-1, AES, and the SSE2 paths of the
// standard filters). Used by the tests to run both paths.
bool PortablePathsForced();
void ForcePortablePaths(bool on);

// The folded CRC over `length` bytes (a multiple of 16, at least 64).
uint32_t UpdateCrcPclmul(uint32_t value, const uint8_t* data, size_t length);
// The same over at least 256 bytes with 256-bit registers (CpuHasVpclmul).
uint32_t UpdateCrcVpclmul(uint32_t value, const uint8_t* data, size_t length);

// The byte-exact portable CRC, whatever the CPU has.
uint32_t UpdateCrcPortable(uint32_t value, const void* data, size_t length);

}  // namespace kez
