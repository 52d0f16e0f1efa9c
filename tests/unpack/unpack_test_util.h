// Helpers of the decoder tests: a bit writer for hand-made streams, a minimal
// reader of the sample archives' file headers, and decoding from memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unpack/lz_decoder.h"

namespace kez::test {

// Appends bits most significant first, bytes in ascending order: the order the
// decoder reads.
class PutBits {
 public:
  PutBits& operator()(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (bitCount_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
      ++bitCount_;
    }
    return *this;
  }
  PutBits& Align() {
    bitCount_ = (bitCount_ + 7) / 8 * 8;
    return *this;
  }
  PutBits& Byte(uint8_t b) { return (*this)(b, 8); }
  size_t BitCount() const { return bitCount_; }
  // The bytes, padded with `padding` zero bytes (the decoder's look-ahead).
  std::vector<uint8_t> Bytes(size_t padding = 0) const {
    std::vector<uint8_t> out = bytes_;
    out.resize(out.size() + padding, 0);
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t bitCount_ = 0;
};

// Canonical code of a length set (as the decoder assigns it): code[s] holds
// the code value of symbol s, right-aligned, and len[s] its length.
struct CanonicalCode {
  std::vector<uint32_t> code;
  std::vector<uint8_t> len;
  void Put(PutBits& out, uint32_t symbol) const { out(code[symbol], len[symbol]); }
};
CanonicalCode MakeCanonicalCode(const std::vector<uint8_t>& lengths);

// Writes an LZ table header: a byte-aligned start, the keep-lengths bit, the
// code-length code (all 20 length codes get 5 bits: values 0..19 directly as
// literal deltas k < 16 and 16..19 as run codes) and the 404 lengths as plain
// deltas against `previous` (empty: zeros). Returns nothing; `out` continues
// after the table.
void PutTables(PutBits& out, const std::vector<uint8_t>& lengths404, bool keepPrevious,
               const std::vector<uint8_t>& previous = {});
// The code-length code PutTables uses: every one of the 20 codes has length 5.
const CanonicalCode& TableLengthCode();


// Decodes `packed` with a fresh (or the given) decoder and returns the output.
std::vector<uint8_t> DecodeBytes(const std::vector<uint8_t>& packed, int64_t targetSize,
                                 int32_t readLimit = 0);

// Decodes a sequence of items with one decoder; item i continues the stream of
// the item before when solid[i] is set (all but the first when empty).
std::vector<std::vector<uint8_t>> DecodeSolid(const std::vector<std::vector<uint8_t>>& packed,
                                              const std::vector<int64_t>& sizes,
                                              const std::vector<bool>& solid = {});

uint32_t Crc32Of(const std::vector<uint8_t>& data);

}  // namespace kez::test
