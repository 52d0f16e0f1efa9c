// Forward transforms of the standard filters, for the compressor, and the
// heuristics that decide which filter suits a stretch of data.
//
// Each Encode function produces the block that the reader's native filter
// turns back into `in`, byte for byte; the parameters are the values the
// filter record gives the reader (R[0], R[1], the output file position for
// the address filters). They return false when the reader would not invert
// the transform for these parameters (block too large, a channel count or
// width the reader treats differently); `out` is then unspecified and the
// block must be written unfiltered. `in` and `out` may be the same buffer
// only where stated.
#pragma once

#include <cstdint>

#include "unpack/standard_filters.h"

namespace kez {

// x86 call (E8) or call and jump (E8, E9) targets made absolute. `fileOffset`
// is the low 32 bits of the output position where the block starts. In place
// allowed.
bool EncodeE8(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t fileOffset, bool withE9);

// IA-64 branch targets made absolute. In place allowed.
bool EncodeIa64(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t fileOffset);

// Per-channel byte deltas; `channels` interleaved channels (R[0]).
bool EncodeDelta(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t channels);

// Adaptive per-channel prediction of audio samples (R[0] = channels).
bool EncodeAudio(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t channels);

// 24-bit pixels. `width` is R[0]: the row length in bytes plus 3, so that
// the predictor's "up" byte is the one above and "up-left" the one above
// and one pixel back; it must be a multiple of 3 and at least 6. Green is
// subtracted from red and blue for the pixels at `redPosition` + 3k (R[1]).
bool EncodeRgb(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t width,
               uint32_t redPosition);

// Capital letters escaped as 2 followed by the lower-case letter; 2 itself
// as 2, 2. Writes at most 2 * size bytes; returns the encoded length, or 0
// when the result would be too large for the reader or `size` is 0.
uint32_t EncodeUpperCase(const uint8_t* in, uint32_t size, uint8_t* out);

// --- Detection ---------------------------------------------------------

enum class X86Recommendation { None, E8, E8E9 };

// Whether the data looks like x86 machine code: call (and jump) opcodes
// followed by small relative displacements far more often than chance.
X86Recommendation DetectX86(const uint8_t* data, uint32_t size);
// The same in two steps, so that the counts of adjacent stretches can be
// added up (they then differ from one scan only where a displacement
// straddles the border).
struct X86Counts {
  uint32_t e8 = 0, e8Near = 0, e9 = 0, e9Near = 0;
  uint32_t size = 0;
  X86Counts& operator+=(const X86Counts& o) {
    e8 += o.e8;
    e8Near += o.e8Near;
    e9 += o.e9;
    e9Near += o.e9Near;
    size += o.size;
    return *this;
  }
};
X86Counts CountX86(const uint8_t* data, uint32_t size);
X86Recommendation RecommendX86(const X86Counts& counts);

// The channel count (1..maxChannels) for which per-channel deltas make the
// data clearly more compressible, or 0.
uint32_t DetectDeltaChannels(const uint8_t* data, uint32_t size, uint32_t maxChannels = 32);

// The channel count (1, 2, 3, 4, 6, 8) for which the audio predictor makes
// the data clearly more compressible, or 0.
uint32_t DetectAudioChannels(const uint8_t* data, uint32_t size);

struct RgbRecommendation {
  uint32_t width = 0;  // R[0] for EncodeRgb; 0: not an image
  uint32_t redPosition = 0;
};
// The row layout of 24-bit image data, found from the byte distance at
// which rows repeat, confirmed by the entropy of the filtered data.
RgbRecommendation DetectRgbWidth(const uint8_t* data, uint32_t size);

// The filter and parameters the detectors above recommend for a block
// (StandardNone when none pays). r0/r1 are the record's R[0] and R[1].
struct FilterChoice {
  StandardFilter filter = StandardNone;
  uint32_t r0 = 0;
  uint32_t r1 = 0;
};
FilterChoice ChooseFilter(const uint8_t* data, uint32_t size);

// Order-0 entropy of a byte string in bits per byte; used by the detectors
// and their tests.
double ByteEntropy(const uint8_t* data, uint32_t size);
// The same of the bytes' differences to the byte `distance` before (the
// first `distance` bytes as they are), without making them.
double DeltaEntropy(const uint8_t* data, uint32_t size, uint32_t distance);

// Rough bits to code data with LZ: a quick greedy pass with one candidate
// per position, literals at the order-0 entropy of those left over and a
// fixed price per match. Order-0 entropy alone misjudges tables, which a
// delta filter makes flatter but the LZ coder packs best as they are.
double QuickLzBits(const uint8_t* data, uint32_t size);

}  // namespace kez
