// Helpers of the PPM tests: a byte source over memory, a small stand-in for
// the PPM side of the LZ decoder (escape codes, matches, block switches
// between PPM blocks), and a reader of the few archive header fields the
// sample tests need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unpack/ppm_model.h"

namespace kez::test {

class MemoryPpmInput : public PpmInput {
 public:
  MemoryPpmInput() = default;
  MemoryPpmInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Reset(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    pos_ = 0;
  }
  // Past the end the source yields zero bytes, as the decoder's buffer does.
  uint8_t ReadByte() override { return pos_ < size_ ? data_[pos_++] : (++overrun_, 0); }
  size_t Position() const { return pos_; }
  size_t Overrun() const { return overrun_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  size_t overrun_ = 0;
};

// Decodes streams made only of PPM blocks, the way the LZ decoder's PPM step
// does: escape + 0 starts the next block (which must be PPM here), escape + 2
// ends the item, 4 and 5 copy from the history, any other follower stands for
// the escape byte itself.
class PpmStreamDecoder {
 public:
  enum class Result { kEndOfFile, kModelFailure, kBlockStartFailed, kUnsupported, kTooLong };

  // Decodes one item. A non-solid item resets the escape byte and the
  // history, as the decoder's non-solid start does (the model stays).
  Result DecodeItem(const uint8_t* packed, size_t size, bool solid, std::vector<uint8_t>& out,
                    size_t limit = 1u << 30);

  PpmModel& Model() { return model_; }
  uint32_t Escape() const { return escape_; }
  size_t BlocksStarted() const { return blocks_; }

 private:
  bool StartBlock();
  PpmModel model_;
  MemoryPpmInput input_;
  uint32_t escape_ = 2;
  std::vector<uint8_t> history_;
  size_t blocks_ = 0;
};

}  // namespace kez::test
