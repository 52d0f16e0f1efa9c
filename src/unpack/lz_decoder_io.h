// What the LZ decoder reads from and writes to. PackedDataPipe is the real
// one; MemoryUnpackStream serves service sub-blocks decoded in memory, the
// writer's round trips and the tests.
#pragma once

#include <cstdint>
#include <cstring>

namespace kez {

class UnpackStream {
 public:
  virtual ~UnpackStream() = default;
  // Places up to `count` packed bytes at `buffer`; returns the count, 0 at the
  // end of the packed data, -1 on failure. The buffer has room for `count`
  // rounded up to 16; the stream writes nothing beyond its result rounded up
  // to 16 (decryption works in whole blocks), except when it fails.
  virtual int32_t ReadPacked(uint8_t* buffer, int32_t count) = 0;
  // Takes `size` unpacked bytes.
  virtual void WriteUnpacked(const uint8_t* buffer, uint32_t size) = 0;
};

// Packed bytes from memory, unpacked bytes into a caller buffer. Output that
// does not fit is counted but dropped.
class MemoryUnpackStream : public UnpackStream {
 public:
  MemoryUnpackStream() = default;
  MemoryUnpackStream(const uint8_t* input, uint64_t inputSize, uint8_t* output,
                     uint64_t outputCapacity) {
    SetInput(input, inputSize);
    SetOutput(output, outputCapacity);
  }

  void SetInput(const uint8_t* input, uint64_t size) {
    input_ = input;
    inputSize_ = size;
    inputPos_ = 0;
  }
  void SetOutput(uint8_t* output, uint64_t capacity) {
    output_ = output;
    outputCapacity_ = capacity;
    written_ = 0;
  }
  // Largest count one ReadPacked returns (tests use small ones to move the
  // refill points around); 0 means no limit.
  void SetReadLimit(int32_t limit) { readLimit_ = limit; }
  // Makes ReadPacked fail (-1) once this many packed bytes have been read.
  void FailAfter(uint64_t bytes) { failAfter_ = bytes; }

  int32_t ReadPacked(uint8_t* buffer, int32_t count) override {
    if (count < 0) return -1;
    if (inputPos_ >= failAfter_) return -1;
    uint64_t left = inputSize_ - inputPos_;
    uint64_t n = static_cast<uint64_t>(count);
    if (readLimit_ > 0 && n > static_cast<uint64_t>(readLimit_)) n = readLimit_;
    if (n > left) n = left;
    if (n > failAfter_ - inputPos_) n = failAfter_ - inputPos_;
    if (n > 0) std::memcpy(buffer, input_ + inputPos_, n);
    inputPos_ += n;
    ++readCalls_;
    return static_cast<int32_t>(n);
  }
  void WriteUnpacked(const uint8_t* buffer, uint32_t size) override {
    if (written_ < outputCapacity_) {
      uint64_t room = outputCapacity_ - written_;
      uint64_t n = size < room ? size : room;
      std::memcpy(output_ + written_, buffer, n);
    }
    written_ += size;
    ++writeCalls_;
  }

  uint64_t Written() const { return written_; }
  uint64_t InputPosition() const { return inputPos_; }
  uint32_t ReadCalls() const { return readCalls_; }
  uint32_t WriteCalls() const { return writeCalls_; }

 private:
  const uint8_t* input_ = nullptr;
  uint64_t inputSize_ = 0;
  uint64_t inputPos_ = 0;
  uint64_t failAfter_ = ~uint64_t{0};
  int32_t readLimit_ = 0;
  uint8_t* output_ = nullptr;
  uint64_t outputCapacity_ = 0;
  uint64_t written_ = 0;
  uint32_t readCalls_ = 0;
  uint32_t writeCalls_ = 0;
};

}  // namespace kez
