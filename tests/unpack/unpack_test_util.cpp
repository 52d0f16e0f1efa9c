/*
 * Turns code lengths into codes and table headers for hand-made streams, and runs the real decoder
 * on packed bytes in memory. Both decode functions call SetWindow once and set TargetSize before
 * each Decode, then return what was written, cut to the buffer's size.
 */
#include "unpack_test_util.h"

#include <cstring>

#include "common/temp_dir.h"
#include "crypt/crc32.h"

namespace kez::test {

// The first code of each length follows from the counts of shorter ones: lengths 2, 1, 2 give the
// binary codes 10, 0, 11. Lengths must not exceed 15.
CanonicalCode MakeCanonicalCode(const std::vector<uint8_t>& lengths) {
  CanonicalCode c;
  c.code.assign(lengths.size(), 0);
  c.len = lengths;
  uint32_t count[16] = {};
  for (uint8_t l : lengths) ++count[l & 15];
  // Symbols without a code must not shift the first code values.
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int l = 1; l < 16; ++l) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) c.code[s] = next[lengths[s]]++;
  }
  return c;
}

const CanonicalCode& TableLengthCode() {
  static const CanonicalCode code = MakeCanonicalCode(std::vector<uint8_t>(20, 5));
  return code;
}

void PutTables(PutBits& out, const std::vector<uint8_t>& lengths, bool keepPrevious,
               const std::vector<uint8_t>& previous) {
  out.Align();
  out(0, 1);                    // LZ block
  out(keepPrevious ? 1 : 0, 1);  // keep the previous lengths as the delta base
  for (int i = 0; i < 20; ++i) out(5, 4);  // code-length code: all 20 codes 5 bits long
  for (size_t i = 0; i < 404; ++i) {
    uint8_t base = keepPrevious && !previous.empty() ? previous[i] : 0;
    uint8_t want = i < lengths.size() ? lengths[i] : 0;
    // The difference is taken modulo 16: a base of 12 and a wanted 3 give 7, and 12 + 7 wraps back
    // to 3.
    TableLengthCode().Put(out, (want - base) & 15);
  }
}

std::vector<uint8_t> DecodeBytes(const std::vector<uint8_t>& packed, int64_t targetSize,
                                 int32_t readLimit) {
  // The 1024 spare bytes let output past the target show up in the result's size.
  std::vector<uint8_t> out(static_cast<size_t>(targetSize) + 1024);
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  stream.SetReadLimit(readLimit);
  LzDecoder decoder(stream);
  decoder.SetWindow();
  decoder.TargetSize = targetSize;
  decoder.Decode(29, false);
  out.resize(stream.Written() < out.size() ? stream.Written() : out.size());
  return out;
}

std::vector<std::vector<uint8_t>> DecodeSolid(const std::vector<std::vector<uint8_t>>& packed,
                                              const std::vector<int64_t>& sizes,
                                              const std::vector<bool>& solid) {
  std::vector<std::vector<uint8_t>> outputs;
  MemoryUnpackStream stream;
  LzDecoder decoder(stream);
  decoder.SetWindow();
  for (size_t i = 0; i < packed.size(); ++i) {
    std::vector<uint8_t> out(static_cast<size_t>(sizes[i]) + 1024);
    stream.SetInput(packed[i].data(), packed[i].size());
    stream.SetOutput(out.data(), out.size());
    decoder.TargetSize = sizes[i];
    // The decoder outlives the loop pass, so a solid item can build on what earlier ones left in
    // it.
    decoder.Decode(29, solid.empty() ? i > 0 : bool(solid[i]));
    out.resize(stream.Written() < out.size() ? stream.Written() : out.size());
    outputs.push_back(out);
  }
  return outputs;
}

uint32_t Crc32Of(const std::vector<uint8_t>& data) {
  return Crc32(data.data(), data.size());
}

}  // namespace kez::test
