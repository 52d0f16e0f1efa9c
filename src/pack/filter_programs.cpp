// Building the standard programs. The body is a marker text in the static
// data; the last bytes are then solved so that the CRC-32 of the whole
// program is the one readers look for. CRC-32 over a fixed length is affine
// in the message bits, and the check byte (the XOR of all other bytes) is
// linear in them, so setting the check byte from the other bytes and solving
// a 32-equation system over GF(2) for free bits keeps both properties.
#include "pack/filter_programs.h"

#include <cstring>

#include "crypt/crc32.h"

namespace kez {

namespace {

// Free bits solved for: the last kFreeBytes bytes of the program.
constexpr uint32_t kFreeBytes = 6;
constexpr uint32_t kFreeBits = kFreeBytes * 8;

void SetCheckByte(uint8_t* code, uint32_t length) {
  uint8_t x = 0;
  for (uint32_t i = 1; i < length; i++) x ^= code[i];
  code[0] = x;
}

// CRC of the program with its check byte made valid.
uint32_t ProgramCrc(uint8_t* code, uint32_t length) {
  SetCheckByte(code, length);
  return Crc32(code, length);
}

void FlipFreeBit(uint8_t* code, uint32_t length, uint32_t bit) {
  code[length - kFreeBytes + bit / 8] ^= uint8_t(1u << (bit % 8));
}

bool SolveForCrc(uint8_t* code, uint32_t length, uint32_t target) {
  for (uint32_t i = length - kFreeBytes; i < length; i++) code[i] = 0;
  const uint32_t base = ProgramCrc(code, length);
  // Gaussian elimination: basis[b] has its highest set bit at b; combo[b]
  // records which free bits make it.
  uint32_t basis[32] = {};
  uint64_t combo[32] = {};
  for (uint32_t bit = 0; bit < kFreeBits; bit++) {
    FlipFreeBit(code, length, bit);
    uint32_t column = ProgramCrc(code, length) ^ base;
    FlipFreeBit(code, length, bit);
    uint64_t used = uint64_t(1) << bit;
    for (int b = 31; b >= 0 && column; b--) {
      if (!((column >> b) & 1)) continue;
      if (!basis[b]) {
        basis[b] = column;
        combo[b] = used;
        column = 0;
        break;
      }
      column ^= basis[b];
      used ^= combo[b];
    }
  }
  uint32_t want = target ^ base;
  uint64_t flips = 0;
  for (int b = 31; b >= 0; b--) {
    if (!((want >> b) & 1)) continue;
    if (!basis[b]) return false;
    want ^= basis[b];
    flips ^= combo[b];
  }
  for (uint32_t bit = 0; bit < kFreeBits; bit++)
    if ((flips >> bit) & 1) FlipFreeBit(code, length, bit);
  return ProgramCrc(code, length) == target;
}

}  // namespace

bool StandardFilterProgram(StandardFilter kind, uint8_t* out, uint32_t* length) {
  uint32_t count = 0;
  const StandardFilterSignature* table = StandardFilterSignatures(&count);
  const StandardFilterSignature* sig = nullptr;
  for (uint32_t i = 0; i < count; i++)
    if (table[i].filter == kind && kind != StandardNone) sig = &table[i];
  if (!sig || sig->length > kMaxStandardProgramLength || sig->length < 16) return false;

  const uint32_t n = sig->length;
  memset(out, 0, n);
  // Bit 8: static data follows; bits 9..18: the number 255 (its size less
  // one: more than the program holds, so the static data runs to the end
  // and no command follows).
  out[1] = 0x80 | 0x20 | (0xFF >> 3);  // 1, 01, first five bits of 0xFF
  out[2] = uint8_t(0xFF << 5);         // last three bits of 0xFF, then static data
  static const char kText[] = "kez standard filter ";
  uint32_t textBits = 19;
  for (uint32_t i = 0; kText[i] && (textBits + 8) / 8 < n - kFreeBytes; i++, textBits += 8) {
    uint8_t c = uint8_t(kText[i]);
    out[textBits / 8] |= uint8_t(c >> (textBits % 8));
    if ((textBits % 8) && textBits / 8 + 1 < n - kFreeBytes)
      out[textBits / 8 + 1] |= uint8_t(c << (8 - textBits % 8));
  }
  out[n - kFreeBytes - 1] = uint8_t(sig->filter);
  if (!SolveForCrc(out, n, sig->crc)) return false;
  *length = n;
  return true;
}

}  // namespace kez
