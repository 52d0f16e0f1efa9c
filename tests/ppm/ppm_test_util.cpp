/*
 * Decodes a chain of PPM blocks into a growing history and hands back the part that the current
 * item added. DecodeItem rewinds the input, StartBlock lets the model read a block's start and set
 * the escape byte, and the loop then pulls symbols until an end code, a failure or the limit. The
 * model, escape byte and history outlive the call, so a solid item must follow its predecessor on
 * the same object.
 */
#include "ppm/ppm_test_util.h"

#include <cstdio>

#include "common/temp_dir.h"

namespace kez::test {

bool PpmStreamDecoder::StartBlock() {
  ++blocks_;
  return model_.StartPpmBlock(input_, escape_);
}

PpmStreamDecoder::Result PpmStreamDecoder::DecodeItem(const uint8_t* packed, size_t size,
                                                      bool solid, std::vector<uint8_t>& out,
                                                      size_t limit) {
  input_.Reset(packed, size);
  if (!solid) {
    escape_ = 2;
    history_.clear();
  }
  size_t start = history_.size();
  Result result = Result::kEndOfFile;
  auto block = [&]() -> bool {
    // The top bit of the next byte marks a PPM block. The position is tested first, so the peek
    // stays inside the packed data.
    if (input_.Position() >= size || (packed[input_.Position()] & 0x80) == 0) {
      result = Result::kUnsupported;  // an LZ block
      return false;
    }
    if (!StartBlock()) {
      result = Result::kBlockStartFailed;
      return false;
    }
    return true;
  };
  auto copy = [&](uint32_t length, uint32_t distance) {
    // Copying byte by byte lets source and target overlap: distance 1 with length 4 repeats the
    // last byte four times. A distance reaching before the history gives zeros.
    for (uint32_t i = 0; i < length; ++i) {
      size_t n = history_.size();
      history_.push_back(distance <= n ? history_[n - distance] : 0);
    }
  };
  if (block()) {
    for (;;) {
      // Tested once per symbol, so one match can pass the limit by up to 287 bytes (255 + 32).
      if (history_.size() - start > limit) {
        result = Result::kTooLong;
        break;
      }
      int x = model_.DecodePpmByte();
      if (x < 0) {
        model_.FallBackModel();
        result = Result::kModelFailure;
        break;
      }
      if (static_cast<uint32_t>(x) != escape_) {
        history_.push_back(static_cast<uint8_t>(x));
        continue;
      }
      int n = model_.DecodePpmByte();
      if (n == 0) {
        if (!block()) break;
      } else if (n == 2 || n == -1) {
        if (n == -1) {
          model_.FallBackModel();
          result = Result::kModelFailure;
        }
        break;
      } else if (n == 3) {
        result = Result::kUnsupported;
        break;
      } else if (n == 4) {
        int b[4];
        for (int& v : b) v = model_.DecodePpmByte();
        if (b[0] < 0 || b[1] < 0 || b[2] < 0 || b[3] < 0) {
          result = Result::kModelFailure;
          break;
        }
        // The distance comes high byte first: bytes 0, 1, 0 and 5 copy 37 bytes from 258 back.
        uint32_t distance = (static_cast<uint32_t>(b[0]) << 16) | (b[1] << 8) | b[2];
        copy(b[3] + 32, distance + 2);
      } else if (n == 5) {
        int m = model_.DecodePpmByte();
        if (m < 0) {
          result = Result::kModelFailure;
          break;
        }
        copy(m + 4, 1);
      } else {
        history_.push_back(static_cast<uint8_t>(escape_));
      }
    }
  }
  // Runs after failures too, so the caller gets whatever was decoded before the stop.
  out.assign(history_.begin() + static_cast<std::ptrdiff_t>(start), history_.end());
  return result;
}

}  // namespace kez::test
