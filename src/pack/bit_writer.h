// Output side of the packed stream: an MSB-first bit writer in front of a
// pack::ByteSink (the sink the archive writer also writes to).
//
// The packed stream is read most significant bit first within each byte, bytes
// in ascending order. The writer keeps up to 63 pending bits in a 64-bit
// accumulator (left-justified, so the next bit to leave is bit 63) and moves
// whole bytes into a staging buffer, which goes to the sink in large pieces.
//
// Invariant: 0 <= pendingBits_ < 8 between calls to PutBits; the accumulator's
// bits below the top pendingBits_ are zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pack/archive_writer.h"
#include "support/growable_array.h"

namespace kez {

class BitWriter {
  static_assert(std::endian::native == std::endian::little, "bytes leave the accumulator by a byte swap");

 public:
  BitWriter() { stage_.Grow(kStageSize); }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  void SetSink(pack::ByteSink* sink) { sink_ = sink; }
  // Forgets everything not yet handed to the sink and starts over in front
  // of `sink`.
  void Restart(pack::ByteSink* sink) {
    sink_ = sink;
    stageUsed_ = 0;
    flushedBytes_ = 0;
    acc_ = 0;
    pendingBits_ = 0;
  }
  pack::ByteSink* Sink() const { return sink_; }

  // Appends the low `count` bits of `value` (count 0..32), most significant first.
  void PutBits(uint32_t value, int count) {
    if (count == 0) return;
    uint64_t v = static_cast<uint64_t>(value) & ((uint64_t{1} << count) - 1);
    acc_ |= v << (64 - pendingBits_ - count);
    pendingBits_ += count;
    if (pendingBits_ < 8) return;
    if (stageUsed_ + 8 <= kStageSize) {
      // All whole bytes at once (at most 4: pendingBits_ <= 39 here): the
      // accumulator's bytes in stream order, the ones past the whole bytes
      // overwritten later.
      uint64_t bytes = __builtin_bswap64(acc_);
      std::memcpy(stage_.Data() + stageUsed_, &bytes, 8);
      int whole = pendingBits_ >> 3;
      stageUsed_ += static_cast<size_t>(whole);
      acc_ <<= whole * 8;
      pendingBits_ &= 7;
      return;
    }
    while (pendingBits_ >= 8) {
      if (stageUsed_ == kStageSize) FlushStage();
      stage_[stageUsed_++] = static_cast<uint8_t>(acc_ >> 56);
      acc_ <<= 8;
      pendingBits_ -= 8;
    }
  }

  // Pads with zero bits up to the next byte boundary.
  void AlignToByte() {
    if (pendingBits_ != 0) PutBits(0, 8 - pendingBits_);
  }
  bool IsAligned() const { return pendingBits_ == 0; }

  // Whole bytes: the writer must be aligned.
  void PutBytes(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (stageUsed_ == kStageSize) FlushStage();
      size_t n = kStageSize - stageUsed_;
      if (n > size) n = size;
      std::memcpy(stage_.Data() + stageUsed_, data, n);
      stageUsed_ += n;
      data += n;
      size -= n;
    }
  }

  // The bits after the last whole byte: how many, and their value.
  int PendingBitCount() const { return pendingBits_; }
  uint32_t PendingBits() const {
    return pendingBits_ == 0 ? 0 : static_cast<uint32_t>(acc_ >> (64 - pendingBits_));
  }

  // Bits written since construction (or the last ResetCount).
  uint64_t BitCount() const { return (flushedBytes_ + stageUsed_) * 8 + pendingBits_; }

  // Hands all complete bytes to the sink. Pending bits (fewer than 8) stay.
  void FlushStage() {
    if (stageUsed_ > 0 && sink_) sink_->Write(stage_.Data(), stageUsed_);
    flushedBytes_ += stageUsed_;
    stageUsed_ = 0;
  }

  // Pads to a byte boundary and hands everything to the sink.
  void Finish() {
    AlignToByte();
    FlushStage();
  }

 private:
  static constexpr size_t kStageSize = 1 << 16;
  pack::ByteSink* sink_ = nullptr;
  GrowableArray<uint8_t> stage_;
  size_t stageUsed_ = 0;
  uint64_t flushedBytes_ = 0;
  uint64_t acc_ = 0;
  int pendingBits_ = 0;
};

}  // namespace kez
