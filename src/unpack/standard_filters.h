// Native implementations of the well-known filter programs. A program is
// recognised by its length and CRC-32 when it is prepared; the machine then
// runs the native code on its own memory and registers, with the same
// conventions as an interpreted program: the block at address 0, R[4] its
// length, the output described by the global fields at 0x3C01C (size) and
// 0x3C020 (start).
#pragma once

#include <cstdint>

#include "format/filter_format.h"

namespace kez {

// The table of known programs, in recognition order.
const StandardFilterSignature* StandardFilterSignatures(uint32_t* count);

// The filter whose program has this length and CRC-32, or StandardNone.
StandardFilter IdentifyStandardFilter(const uint8_t* code, uint32_t length);

// Runs filter `number` on machine memory (kFilterMemoryAllocation bytes) and
// registers R[0..7]; numbers outside 1..7 do nothing.
void RunStandardFilter(uint32_t number, uint8_t* memory, const uint32_t* registers);

}  // namespace kez
