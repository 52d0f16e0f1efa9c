// CRC-32. The portable path is slicing-by-8 (eight tables, one 8-byte group per
// step); where the CPU has carry-less multiplication, long buffers are folded
// with PCLMULQDQ instead (crc32_x86.cpp). Both give the byte-at-a-time result.
#include "crypt/crc32.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypt/cpu_features.h"
#include "support/endian.h"

namespace kez {

namespace {

struct CrcTables {
  uint32_t t[8][256];
};

constexpr CrcTables MakeTables() {
  CrcTables tables{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tables.t[0][i] = c;
  }
  // Table s is table s - 1 advanced by one zero byte, so t[s][i] is the effect of byte i with s
  // more bytes after it.
  for (uint32_t i = 0; i < 256; i++)
    for (int s = 1; s < 8; s++) tables.t[s][i] = (tables.t[s - 1][i] >> 8) ^ tables.t[0][tables.t[s - 1][i] & 0xFF];
  return tables;
}

constexpr CrcTables kTables = MakeTables();
static_assert(kTables.t[0][1] == 0x77073096u, "standard CRC-32 table");

uint32_t UpdateSlice8(uint32_t value, const uint8_t* p, size_t length) {
  const auto& t = kTables.t;
  // Single bytes until p is 8-byte aligned: an address ending in 5 takes three steps.
  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    value = t[0][(value ^ *p++) & 0xFF] ^ (value >> 8);
    length--;
  }
  while (length >= 8) {
    // The running value overlaps only the first four bytes. The first byte of the group has seven
    // after it and so uses t[7]; the last has none and uses t[0].
    uint32_t a = LoadLe32(p) ^ value;
    uint32_t b = LoadLe32(p + 4);
    value = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
            t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    value = t[0][(value ^ *p++) & 0xFF] ^ (value >> 8);
    length--;
  }
  return value;
}

using CrcFunction = uint32_t (*)(uint32_t, const uint8_t*, size_t);

// The first call on any thread chooses; threads that choose at the same time
// choose the same, and either store stands for the whole choice (relaxed).
uint32_t UpdateDispatch(uint32_t value, const uint8_t* p, size_t length);
std::atomic<CrcFunction> gCrcFunction{UpdateDispatch};
std::atomic<const char*> gCrcName{"slice8"};

#if defined(__x86_64__) || defined(__i386__)
// From this length on the 256-bit form is asked for (its check reads cpuid
// leaf 7, a trap in a virtual machine that short runs should not pay).
constexpr size_t kWideFoldFrom = 4096;

uint32_t UpdateFolded(uint32_t value, const uint8_t* p, size_t length) {
  if (length >= 64) {
    size_t folded = length & ~static_cast<size_t>(15);
    value = folded >= kWideFoldFrom && CpuHasVpclmul() ? UpdateCrcVpclmul(value, p, folded)
                                                        : UpdateCrcPclmul(value, p, folded);
    p += folded;
    length -= folded;
  }
  return UpdateSlice8(value, p, length);
}
#endif

uint32_t UpdateDispatch(uint32_t value, const uint8_t* p, size_t length) {
  CrcFunction chosen = UpdateSlice8;
  const char* name = "slice8";
#if defined(__x86_64__) || defined(__i386__)
  if (CpuHasPclmul() && !PortablePathsForced()) {
    chosen = UpdateFolded;
    name = "pclmul";
  }
#endif
  gCrcName.store(name, std::memory_order_relaxed);
  gCrcFunction.store(chosen, std::memory_order_relaxed);
  return chosen(value, p, length);
}

}  // namespace

// The next call chooses its implementation again (after ForcePortablePaths).
void ResetCrcDispatch() { gCrcFunction.store(UpdateDispatch, std::memory_order_relaxed); }

const uint32_t* CrcTable() { return kTables.t[0]; }

uint32_t UpdateCrc(uint32_t value, const void* data, size_t length) {
  if (length == 0) return value;
  return gCrcFunction.load(std::memory_order_relaxed)(value, static_cast<const uint8_t*>(data), length);
}

uint32_t UpdateCrcPortable(uint32_t value, const void* data, size_t length) {
  return UpdateSlice8(value, static_cast<const uint8_t*>(data), length);
}

uint16_t HeaderCheck(const uint8_t* header, size_t size) {
  // Gives 0, the same as the CRC of no bytes, and keeps size - 2 from wrapping around for sizes 0
  // and 1.
  if (size < 3) return static_cast<uint16_t>(~0xFFFFFFFFu);
  return static_cast<uint16_t>(~UpdateCrc(0xFFFFFFFFu, header + 2, size - 2));
}

const char* CrcImplementationName() {
  if (gCrcFunction.load(std::memory_order_relaxed) == UpdateDispatch) {
    uint8_t byte = 0;
    UpdateCrc(0, &byte, 1);
  }
  return gCrcName.load(std::memory_order_relaxed);
}

}  // namespace kez
