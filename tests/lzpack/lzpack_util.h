// Helpers of the LZ encoder tests: packing items with LzEncoder, unpacking
// them with the module's LzDecoder, and generated inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kez::test {

using Bytes = std::vector<uint8_t>;

// Packs the items one after another with one encoder; item i > 0 continues
// the stream when `solid`.
// `chunk`: pieces given to Encode (0: whole items); `segment`: the encoder's
// segment size (0: default; small values give many segments and make the
// buffers slide often).
std::vector<Bytes> PackItems(int level, const std::vector<Bytes>& items, bool solid,
                             size_t chunk = 0, uint32_t segment = 0);
// Decodes the packed items with one decoder, each with its unpacked size.
std::vector<Bytes> UnpackItems(const std::vector<Bytes>& packed, const std::vector<Bytes>& items,
                               bool solid);
// Packs and unpacks; true when every item comes back. `packedTotal` gets the
// packed size.
bool RoundTrip(int level, const std::vector<Bytes>& items, bool solid, size_t* packedTotal = nullptr,
               size_t chunk = 0, uint32_t segment = 0);

// Inputs.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};
Bytes RandomBytes(size_t n, uint64_t seed);
// Word salad over a small vocabulary: compresses like text.
Bytes TextLike(size_t n, uint64_t seed);
// Random data with copies of earlier stretches at all distances up to
// `maxDistance`, some of them exact repeats of recent distances.
Bytes Structured(size_t n, uint64_t seed, uint32_t maxDistance);
// Long stretches copied from a small text with a changed byte here and
// there: most of it codes as long matches, so it is quick at every level.
Bytes LongRepeats(size_t n, uint64_t seed);
// Synthetic x86-like code: instructions with E8/E9 calls and jumps to a few
// hundred targets.
Bytes X86Like(size_t n, uint64_t seed);
// 16-bit stereo tones with a little noise.
Bytes Audio16(size_t frames, uint64_t seed);
// A 24-bit image with smooth gradients (rows of width * 3 bytes).
Bytes Image24(uint32_t width, uint32_t height, uint64_t seed);
// Records of `recordSize` bytes whose fields change slowly.
Bytes Records(size_t count, uint32_t recordSize, uint64_t seed);

}  // namespace kez::test
