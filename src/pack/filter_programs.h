// Program bytes for the well-known filters, as the writer puts them into a
// filter record. Each has the length and CRC-32 by which readers recognise
// the filter and run it natively, and a valid check byte. Interpreted as
// code it does nothing (its body is static data), so a reader that did not
// know the filter would pass the block through instead of misbehaving.
#pragma once

#include <cstdint>

#include "unpack/standard_filters.h"

namespace kez {

// Longest standard program (the audio filter's).
constexpr uint32_t kMaxStandardProgramLength = 216;

// Writes the program of `kind` to `out` (room for kMaxStandardProgramLength
// bytes) and its length to `*length`. False for StandardNone or an unknown
// number.
bool StandardFilterProgram(StandardFilter kind, uint8_t* out, uint32_t* length);

}  // namespace kez
