/*
 * Fills a zero-padded byte buffer and decodes variable-length numbers from it, where the top two
 * bits of a code choose its length and each branch skips exactly the bits it used.
 */
#include "unpack/bit_reader.h"

#include "support/memory.h"

namespace kez {

BitReader::BitReader() {
  InputBuffer = static_cast<uint8_t*>(HeapAllocate(kInputBufferAllocation));
  std::memset(InputBuffer, 0, kInputBufferAllocation);
}

BitReader::~BitReader() { HeapFree(InputBuffer); }

void BitReader::Load(const uint8_t* data, uint32_t length) {
  uint32_t n = length < uint32_t(kInputBufferSize) ? length : uint32_t(kInputBufferSize);
  if (n > 0) std::memmove(InputBuffer, data, n);
  std::memset(InputBuffer + n, 0, kInputBufferAllocation - n);
  Rewind();
}

uint32_t BitReader::ReadNumber() {
  uint32_t v = PeekBits16();
  switch (v & 0xC000) {
    case 0:
      SkipBits(6);
      return (v >> 10) & 0xF;
    case 0x4000:
      // Four zero bits after the 01 prefix mark a negative byte: 0x43FC yields 0xFFFFFFFF, while
      // 0x4400 takes the plain path and yields 16.
      if ((v & 0x3C00) == 0) {
        SkipBits(14);
        return 0xFFFFFF00u | ((v >> 2) & 0xFF);
      }
      SkipBits(10);
      return (v >> 6) & 0xFF;
    case 0x8000:
      SkipBits(2);
      v = PeekBits16();
      SkipBits(16);
      return v;
    default: {
      SkipBits(2);
      uint32_t high = PeekBits16();
      SkipBits(16);
      uint32_t low = PeekBits16();
      SkipBits(16);
      return high << 16 | low;
    }
  }
}

}  // namespace kez
