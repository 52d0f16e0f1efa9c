// The first bytes of a PPM block, as the decoder reads them and the encoder
// writes them: a flags byte, then the memory size in MB minus one when the
// model restarts, then the escape byte when it changes.
#pragma once

#include <cstdint>

namespace kez::ppmformat {

constexpr uint32_t kBlockIsPpm = 0x80;      // else an LZ block (its first bit)
constexpr uint32_t kNewEscape = 0x40;       // the escape byte follows
constexpr uint32_t kRestartModel = 0x20;    // the memory byte follows; the order is in the low bits
constexpr uint32_t kOrderCodeMask = 0x1F;   // order - 1, or (order - 16) / 3 + 15 above 16

}  // namespace kez::ppmformat
