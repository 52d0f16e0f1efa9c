// Bit input of the decoders.
//
// BitReader is the plain reader: a 32 768-byte buffer read most significant bit
// first, bytes in ascending order, with a byte index (ReadPos) and the bits of
// that byte already consumed (BitPos). Filter records and filter programs are
// parsed with it, and it holds the LZ decoder's input buffer between the fast
// sections.
//
// BitCursor is the hot-loop reader: a 64-bit bit buffer over the same bytes,
// kept in locals by the decoder loops and converted back to ReadPos/BitPos at
// every refill, table read and block change.
//
// Buffer contract: the buffer has kInputBufferSlack bytes after its 32 768, and
// every byte the owner has not filled reads as zero. A read past the data thus
// yields zero bits and advances the position (so overruns are counted), and no
// read leaves the allocation: PeekBits16 answers 0 for positions past the slack,
// BitCursor::Fill loads nothing there.
#pragma once

#include <cstdint>
#include <cstring>

#include "support/endian.h"

namespace kez {

constexpr int32_t kInputBufferSize = 32768;
// Zero bytes after the buffer: room for the 8-byte loads of BitCursor and the
// look-ahead of a step that starts at the end of the data.
constexpr int32_t kInputBufferSlack = 64;
constexpr int32_t kInputBufferAllocation = kInputBufferSize + kInputBufferSlack;

class BitReader {
 public:
  // Allocates the buffer (zero-filled); a refused allocation ends the run.
  BitReader();
  ~BitReader();
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  // Copies the first min(length, 32768) bytes to the start of the buffer,
  // zeroes the rest and rewinds.
  void Load(const uint8_t* data, uint32_t length);
  void Rewind() { ReadPos = 0; BitPos = 0; }

  // The 16 bits after the read position, the next stream bit as bit 15.
  uint32_t PeekBits16() const {
    if (static_cast<uint32_t>(ReadPos) > kInputBufferAllocation - 3u) return 0;
    const uint8_t* p = InputBuffer + ReadPos;
    uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return (v >> (8 - BitPos)) & 0xFFFF;
  }
  // n = 0..16.
  void SkipBits(uint32_t n) {
    uint32_t bits = static_cast<uint32_t>(BitPos) + n;
    ReadPos += static_cast<int32_t>(bits >> 3);
    BitPos = static_cast<int32_t>(bits & 7);
  }
  // k = 0..16 bits, most significant first.
  uint32_t ReadBits(uint32_t k) {
    uint32_t v = PeekBits16() >> (16 - k);
    SkipBits(k);
    return v;
  }
  void AlignToByte() { SkipBits((8 - BitPos) & 7); }
  // The variable-length number code of filter records and programs.
  uint32_t ReadNumber();

  uint8_t* InputBuffer = nullptr;  // kInputBufferAllocation bytes
  int32_t ReadPos = 0;
  int32_t BitPos = 0;
};

// 64-bit bit buffer over a BitReader-style buffer.
//
// Invariants (between calls):
//  - the stream position in bits is next * 8 - count;
//  - the top `count` bits of `buf` are the stream bits from that position on;
//  - the bits of `buf` below them are zero or the stream bits that follow, so
//    OR-ing a reload over them changes nothing;
//  - count <= 63.
// After Fill, count >= 56: any 56 bits may be consumed without another fill.
struct BitCursor {
  const uint8_t* data = nullptr;
  uint32_t next = 0;
  uint32_t count = 0;
  uint64_t buf = 0;

  // Last byte index from which an 8-byte load stays inside the allocation.
  static constexpr uint32_t kLastLoad = kInputBufferAllocation - 8;

  void Seat(const uint8_t* bytes, int32_t readPos, int32_t bitPos) {
    data = bytes;
    next = static_cast<uint32_t>(readPos);
    count = 0;
    buf = 0;
    Fill();
    Consume(static_cast<uint32_t>(bitPos));
  }
  uint32_t BitPosition() const { return next * 8 - count; }
  int32_t ReadPos() const { return static_cast<int32_t>(BitPosition() >> 3); }
  int32_t BitPos() const { return static_cast<int32_t>(BitPosition() & 7); }

  // Refill for any position: past the allocation the bytes are zero anyway, so
  // skipping the load there is the same as loading them.
  void Fill() {
    if (next <= kLastLoad) buf |= LoadBe64(data + next) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  // Refill where the caller has proved next <= kLastLoad.
  void FillFast() {
    buf |= LoadBe64(data + next) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  // n = 0..32 bits, n <= count.
  uint32_t Peek(uint32_t n) const {
    return static_cast<uint32_t>((buf >> 32) >> (32 - n));
  }
  void Consume(uint32_t n) {
    buf <<= n;
    count -= n;
  }
  uint32_t Take(uint32_t n) {
    uint32_t v = Peek(n);
    Consume(n);
    return v;
  }
  // The 16 bits a plain reader would peek.
  uint32_t Peek16() const { return static_cast<uint32_t>(buf >> 48); }
};

}  // namespace kez
