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

// With `on`, the filters that have wider kernels than SSE2 (AVX2, AVX-512;
// chosen at run time) keep to their SSE2 paths, so that tests reach those too.
void KeepStandardFiltersToSse2(bool on);

// The table of known programs, in recognition order.
const StandardFilterSignature* StandardFilterSignatures(uint32_t* count);

// The filter whose program has this length and CRC-32, or StandardNone.
StandardFilter IdentifyStandardFilter(const uint8_t* code, uint32_t length);

// Runs filter `number` on machine memory (kFilterMemoryAllocation bytes) and
// registers R[0..6]; numbers outside 1..7 do nothing.
void RunStandardFilter(uint32_t number, uint8_t* memory, const uint32_t* registers);

// Whether filter `number` with these registers, its block of R[4] bytes at
// address 0, reads nothing else of the memory and writes every byte of an
// output of R[4] bytes: then its output is the same in any memory. (Other
// registers make some filters read bytes they have not written, or leave
// output bytes as they were.) The case filter, whose output length depends
// on the data, is never pure.
bool StandardFilterIsPure(uint32_t number, const uint32_t* registers);
// Where a pure filter's output starts: 0 (in place) or R[4].
uint32_t StandardFilterOutputStart(uint32_t number, const uint32_t* registers);
// Does to the memory what a pure run of filter `number` does, with its
// output (R[4] bytes) made elsewhere.
void PlaceStandardFilterOutput(uint32_t number, uint8_t* memory, const uint32_t* registers,
                               const uint8_t* output);

}  // namespace kez
