// The filter machine as programs and the encoder see it: the memory map, the
// fixed fields of the global area, the opcodes, and the standard filters that
// are recognised by their program's length and CRC-32.
//
// Memory map (addresses are taken modulo 0x40000):
//   0x00000..0x3BFFF  working memory, the block is loaded at 0
//   0x3C000..0x3DFFF  global area: 64 bytes of fixed fields, then the
//                     persistent global data, then the static data
//   ..0x3FFFF         the stack, growing down from 0x40000
// The allocation has 4 bytes more than the addressable memory, so a 32-bit
// access at any masked address stays inside it. Nothing a program does can
// reach outside the allocation.
#pragma once

#include <cstdint>

namespace kez {

constexpr uint32_t kFilterMemorySize = 0x40000;
constexpr uint32_t kFilterMemoryMask = kFilterMemorySize - 1;
constexpr uint32_t kFilterMemoryAllocation = kFilterMemorySize + 4;
constexpr uint32_t kFilterWorkSize = 0x3C000;
constexpr uint32_t kFilterGlobalAddress = 0x3C000;
constexpr uint32_t kFilterGlobalSize = 0x2000;
constexpr uint32_t kFilterFixedGlobalSize = 64;
// Largest persistent global data beyond the fixed fields.
constexpr uint32_t kFilterMaxUserGlobal = kFilterGlobalSize - kFilterFixedGlobalSize;  // 8128
constexpr uint32_t kFilterStackTop = 0x40000;
constexpr int32_t kFilterCommandBudget = 25000000;
// Program bytes the parser looks at for a record; longer programs are parsed
// in full (the caller bounds them).
constexpr uint32_t kFilterCodeReaderSize = 32768;

// Offsets of the fixed fields in the global area (little-endian 32-bit).
constexpr uint32_t kGlobalInitRegisters = 0x00;  // R[0..6], 28 bytes
constexpr uint32_t kGlobalBlockLength = 0x1C;    // in: block length; out: output size
constexpr uint32_t kGlobalBlockStart = 0x20;     // out: start of the output block
constexpr uint32_t kGlobalWrittenLow = 0x24;     // output file position, low half
constexpr uint32_t kGlobalWrittenHigh = 0x28;    // output file position, high half
constexpr uint32_t kGlobalExecCount = 0x2C;
constexpr uint32_t kGlobalKeepSize = 0x30;       // persistent global bytes to keep

// Flag bits of the machine.
constexpr uint32_t kFlagCarry = 1;
constexpr uint32_t kFlagZero = 2;
constexpr uint32_t kFlagSign = 0x80000000u;

enum FilterOpcode : uint32_t {
  OpMov = 0, OpCmp = 1, OpAdd = 2, OpSub = 3, OpJz = 4, OpJnz = 5, OpInc = 6,
  OpDec = 7, OpJmp = 8, OpXor = 9, OpAnd = 10, OpOr = 11, OpTest = 12, OpJs = 13,
  OpJns = 14, OpJb = 15, OpJbe = 16, OpJa = 17, OpJae = 18, OpPush = 19,
  OpPop = 20, OpCall = 21, OpRet = 22, OpNot = 23, OpShl = 24, OpShr = 25,
  OpSar = 26, OpNeg = 27, OpPusha = 28, OpPopa = 29, OpPushf = 30, OpPopf = 31,
  OpMovzx = 32, OpMovsx = 33, OpXchg = 34, OpMul = 35, OpDiv = 36, OpAdc = 37,
  OpSbb = 38, OpNop = 39,
  // Produced only by PrepareProgram for a recognised program; the first
  // operand's value is the StandardFilter number.
  OpStandard = 40,
};
constexpr uint32_t kFilterEncodableOpcodes = 40;

enum StandardFilter : uint32_t {
  StandardNone = 0,
  StandardE8 = 1,
  StandardE8E9 = 2,
  StandardIa64 = 3,
  StandardRgb = 4,
  StandardAudio = 5,
  StandardDelta = 6,
  StandardUpperCase = 7,
};

struct StandardFilterSignature {
  uint32_t length;
  uint32_t crc;
  StandardFilter filter;
};

// Largest block each filter processes (exclusive): the address filters work
// on blocks below 0x3C000, the others below 0x1E000 since they write their
// output after the input.
constexpr uint32_t kAddressFilterLimit = 0x3C000;
constexpr uint32_t kDataFilterLimit = 0x1E000;

}  // namespace kez
