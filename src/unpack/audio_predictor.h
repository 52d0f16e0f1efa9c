// The audio filter's adaptive predictor, shared by the decoder's native filter
// and the encoder's forward transform, which must mirror it exactly.
#pragma once

#include <cstdint>

namespace kez {

// The audio filter's adaptive predictor for one channel.
//
// Per sample: Predict, then Update with the byte stored in the filtered
// block. Update is Accumulate plus, at every 32nd sample counted from the
// first, Adapt; loops that know the sample index call the two directly and
// keep the adaptation out of the inner loop.
struct AudioPredictor {
  int32_t prevByte = 0, prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
  uint32_t dif[7] = {};
  uint32_t n = 0;

  static uint32_t Abs(int32_t v) { return v < 0 ? 0u - uint32_t(v) : uint32_t(v); }

  uint32_t Predict() {
    d3 = d2;
    d2 = prevDelta - d1;
    d1 = prevDelta;
    return ((8u * uint32_t(prevByte) + uint32_t(k1 * d1) + uint32_t(k2 * d2) + uint32_t(k3 * d3)) >> 3) &
           0xFF;
  }
  // `cur` is the byte stored in the filtered block.
  void Update(uint32_t predicted, uint32_t cur) {
    Accumulate(predicted, cur);
    if ((n & 31) == 0) Adapt();
    n++;
  }
  // The sample's effect on the state, without the adaptation.
  void Accumulate(uint32_t predicted, uint32_t cur) {
    prevDelta = int8_t(uint8_t(predicted - cur - uint32_t(prevByte)));
    prevByte = int32_t(predicted) - int32_t(cur);
    int32_t d = int32_t(int8_t(uint8_t(cur))) * 8;
    dif[0] += Abs(d);
    dif[1] += Abs(d - d1);
    dif[2] += Abs(d + d1);
    dif[3] += Abs(d - d2);
    dif[4] += Abs(d + d2);
    dif[5] += Abs(d - d3);
    dif[6] += Abs(d + d3);
  }
  // Moves one weight a step towards the smallest error sum (the earliest on
  // a tie) and clears the sums.
  void Adapt() {
    uint32_t best = dif[0];
    int j = 0;
    for (int k = 1; k < 7; k++) {
      if (dif[k] < best) {
        best = dif[k];
        j = k;
      }
    }
    for (uint32_t& e : dif) e = 0;
    switch (j) {
      case 1: if (k1 >= -16) k1--; break;
      case 2: if (k1 < 16) k1++; break;
      case 3: if (k2 >= -16) k2--; break;
      case 4: if (k2 < 16) k2++; break;
      case 5: if (k3 >= -16) k3--; break;
      case 6: if (k3 < 16) k3++; break;
      default: break;
    }
  }
};

}  // namespace kez
