// Native code for the well-known filter programs.
//
// Each filter works on the machine memory only. The bounds below are proven
// from the size limits: the address filters touch [0, size) with
// size < 0x3C000; the others read [0, size) and write [size, 2 * size) with
// size < 0x1E000. Register values a hostile program supplies (channel
// counts, widths) are handled so that these bounds hold whatever they are:
// loop counters run in 64 bits (no wrap-around), channels beyond the block
// do nothing, and the image filter's reference to the row above is taken
// modulo the memory size.
#include "unpack/standard_filters.h"

#include <cstdlib>

#include "crypt/crc32.h"
#include "unpack/audio_predictor.h"
#include "unpack/filter_machine.h"

namespace kez {

namespace {

constexpr StandardFilterSignature kSignatures[] = {
    {53, 0xAD576887u, StandardE8},   {57, 0x3CD7E57Eu, StandardE8E9},
    {120, 0x3769893Fu, StandardIa64}, {29, 0x0E06077Du, StandardDelta},
    {149, 0x1C2C5DC8u, StandardRgb}, {216, 0xBC85E701u, StandardAudio},
    {40, 0x46B9C560u, StandardUpperCase},
};
constexpr uint32_t kSignatureCount = sizeof(kSignatures) / sizeof(kSignatures[0]);

void SetOutputStart(uint8_t* memory, uint32_t start) {
  StoreLe32(memory + kFilterGlobalAddress + kGlobalBlockStart, start);
}

void E8Filter(uint8_t* memory, const uint32_t* R, bool e9) {
  int32_t size = int32_t(R[4]);
  uint32_t fileOffset = R[6];
  if (size >= int32_t(kAddressFilterLimit) || size < 4) return;
  const uint8_t second = e9 ? 0xE9 : 0xE8;
  constexpr int32_t kFileSize = 0x1000000;
  for (int32_t pos = 0; pos < size - 4;) {
    uint8_t b = memory[pos++];
    if (b != 0xE8 && b != second) continue;
    // pos <= size - 4 here, so the four address bytes lie inside the block.
    int32_t a = int32_t(LoadLe32(memory + pos));
    uint32_t offset = uint32_t(pos) + fileOffset;
    if (a < 0) {
      if (int32_t(uint32_t(a) + offset) >= 0) StoreLe32(memory + pos, uint32_t(a) + kFileSize);
    } else if (a < kFileSize) {
      StoreLe32(memory + pos, uint32_t(a) - offset);
    }
    pos += 4;
  }
}

constexpr uint8_t kIa64Masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};

uint32_t GetBits(const uint8_t* bundle, uint32_t bit, uint32_t count) {
  return (LoadLe32(bundle + bit / 8) >> (bit & 7)) & ((1u << count) - 1);
}

void SetBits(uint8_t* bundle, uint32_t bit, uint32_t count, uint32_t value) {
  uint8_t* p = bundle + bit / 8;
  uint32_t shift = bit & 7;
  uint32_t mask = ((1u << count) - 1) << shift;
  StoreLe32(p, (LoadLe32(p) & ~mask) | ((value << shift) & mask));
}

void Ia64Filter(uint8_t* memory, const uint32_t* R) {
  int32_t size = int32_t(R[4]);
  if (size >= int32_t(kAddressFilterLimit) || size < 21) return;
  uint32_t fileOffset = R[6] >> 4;
  // The highest byte touched is pos + 18 < size - 3.
  for (int32_t pos = 0; pos < size - 21; pos += 16, fileOffset++) {
    uint8_t* bundle = memory + pos;
    int32_t t = int32_t(bundle[0] & 0x1F) - 16;
    if (t < 0) continue;
    uint32_t mask = kIa64Masks[t];
    if (mask == 0) continue;
    for (uint32_t slot = 0; slot < 3; slot++) {
      if ((mask & (1u << slot)) == 0) continue;
      uint32_t s = slot * 41 + 5;
      if (GetBits(bundle, s + 37, 4) != 5) continue;
      uint32_t v = GetBits(bundle, s + 13, 20);
      SetBits(bundle, s + 13, 20, (v - fileOffset) & 0xFFFFF);
    }
  }
}

void DeltaFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  int32_t channels = int32_t(R[0]);
  SetOutputStart(memory, size);
  if (size >= kDataFilterLimit) return;
  // A channel at or past the block size has no samples.
  int64_t usedChannels = channels < int64_t(size) ? channels : int64_t(size);
  uint32_t src = 0;
  for (int64_t c = 0; c < usedChannels; c++) {
    uint8_t prev = 0;
    for (uint64_t dest = size + uint64_t(c); dest < 2ull * size; dest += uint64_t(channels)) {
      prev = uint8_t(prev - memory[src++]);
      memory[dest] = prev;
    }
  }
}

void RgbFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  uint32_t width = R[0] - 3;
  int32_t posR = int32_t(R[1]);
  SetOutputStart(memory, size);
  if (size >= kDataFilterLimit || posR < 0) return;
  // out[] starts at address `size`. The row above is normally behind the
  // current byte; for a nonsensical width it is read modulo the memory.
  auto out = [&](int32_t i) -> uint8_t { return memory[(size + uint32_t(i)) & kFilterMemoryMask]; };
  uint32_t src = 0;
  for (uint32_t c = 0; c < 3; c++) {
    uint32_t prev = 0;
    for (uint32_t i = c; i < size; i += 3) {
      uint32_t predicted = prev;
      int32_t u = int32_t(i - width);
      if (u >= 3) {
        int32_t up = out(u);
        int32_t upLeft = out(u - 3);
        int32_t pred = int32_t(prev) + up - upLeft;
        int32_t pa = abs(pred - int32_t(prev));
        int32_t pb = abs(pred - up);
        int32_t pc = abs(pred - upLeft);
        if (pa <= pb && pa <= pc)
          predicted = prev;
        else if (pb <= pc)
          predicted = uint32_t(up);
        else
          predicted = uint32_t(upLeft);
      }
      prev = (predicted - memory[src++]) & 0xFF;
      memory[size + i] = uint8_t(prev);
    }
  }
  for (int64_t i = posR; i < int64_t(size) - 2; i += 3) {
    uint8_t g = memory[size + i + 1];
    memory[size + i] = uint8_t(memory[size + i] + g);
    memory[size + i + 2] = uint8_t(memory[size + i + 2] + g);
  }
}

void AudioFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  uint32_t channels = R[0];
  SetOutputStart(memory, size);
  if (size >= kDataFilterLimit) return;
  uint32_t usedChannels = channels < size ? channels : size;
  uint32_t src = 0;
  for (uint32_t c = 0; c < usedChannels; c++) {
    AudioPredictor predictor;
    for (uint64_t i = c; i < size; i += channels) {
      uint32_t predicted = predictor.Predict();
      uint32_t cur = memory[src++];
      memory[size + i] = uint8_t(predicted - cur);
      predictor.Update(predicted, cur);
    }
  }
}

void UpperCaseFilter(uint8_t* memory, const uint32_t* R) {
  uint32_t size = R[4];
  if (size >= kDataFilterLimit) return;
  // src may step one past the block on a trailing escape; that byte is the
  // first output byte, still inside the memory.
  uint32_t src = 0, dest = size;
  while (src < size) {
    uint8_t b = memory[src++];
    if (b == 2) {
      b = memory[src++];
      if (b != 2) b = uint8_t(b - 32);
    }
    memory[dest++] = b;
  }
  StoreLe32(memory + kFilterGlobalAddress + kGlobalBlockLength, dest - size);
  SetOutputStart(memory, size);
}

}  // namespace

const StandardFilterSignature* StandardFilterSignatures(uint32_t* count) {
  if (count) *count = kSignatureCount;
  return kSignatures;
}

StandardFilter IdentifyStandardFilter(const uint8_t* code, uint32_t length) {
  bool knownLength = false;
  for (const auto& s : kSignatures) knownLength |= s.length == length;
  if (!knownLength) return StandardNone;
  uint32_t crc = Crc32(code, length);
  for (const auto& s : kSignatures)
    if (s.length == length && s.crc == crc) return s.filter;
  return StandardNone;
}

void RunStandardFilter(uint32_t number, uint8_t* memory, const uint32_t* registers) {
  switch (number) {
    case StandardE8: E8Filter(memory, registers, false); break;
    case StandardE8E9: E8Filter(memory, registers, true); break;
    case StandardIa64: Ia64Filter(memory, registers); break;
    case StandardRgb: RgbFilter(memory, registers); break;
    case StandardAudio: AudioFilter(memory, registers); break;
    case StandardDelta: DeltaFilter(memory, registers); break;
    case StandardUpperCase: UpperCaseFilter(memory, registers); break;
    default: break;
  }
}

}  // namespace kez
