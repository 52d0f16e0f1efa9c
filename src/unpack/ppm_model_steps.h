// The statistics updates of the PPM model, shared by the decoder
// (ppm_model.cpp) and the encoder (pack/ppm_encoder.cpp). They sit on the
// hot path of both, so they are inline; include ppm_model.h instead.
#pragma once

#include "unpack/ppm_model.h"

namespace kez {

// Turns the outcome of each coding step into new frequencies, escape estimates and symbol masks. A
// symbol is first tried in the current context, of one symbol or several; a hit leads to
// FinishSymbol, while an escape masks that context's symbols. EscapeToParent then climbs to a
// context with something unmasked, and MaskedEstimator gives its escape count. The steps hand on
// lastState_, maskedCount_ and highBitFlag_, so an escape update must run before the climb that
// compares against its count.
inline uint16_t& PpmModel::SingleCell(uint32_t c) {
  highBitFlag_ = highSymbolFlag_[Symbol(lastState_)];
  uint32_t s = SingleState(c);
  uint32_t parentCount = StateCount(Parent(c));
  uint32_t column = lastWasHit_ + singleColumnBase_[(parentCount - 1) & 0xFF] + highBitFlag_ +
                    2 * highSymbolFlag_[Symbol(s)] + (hitRun_ < 0 ? 32 : 0);
  return singleProbs_[(Freq(s) - 1) & 127][column];
}

inline void PpmModel::UpdateSingleHit(uint32_t c, uint16_t& cell) {
  uint32_t s = SingleState(c);
  lastState_ = s;
  // Stopping at 128 keeps Freq - 1 within the 128 rows that SingleCell indexes.
  if (Freq(s) < 128) SetFreq(s, Freq(s) + 1);
  // Moves the cell about 1/128 of the way towards kSingleScale: 8192 becomes 8192 + 128 - 64 =
  // 8256.
  cell = static_cast<uint16_t>(cell + 128 - ((cell + 32) >> 7));
  lastWasHit_ = 1;
  hitRun_ = static_cast<int32_t>(static_cast<uint32_t>(hitRun_) + 1);
}

inline void PpmModel::UpdateSingleEscape(uint32_t c, uint16_t& cell) {
  uint32_t s = SingleState(c);
  cell = static_cast<uint16_t>(cell - ((cell + 32) >> 7));
  // The lowered cell selects one of 16 steps: 8192 drops to 8128, and 8128 >> 10 = 7 gives 4.
  newContextEscape_ = kEscapeExpectation[cell >> 10];
  maskedCount_ = 1;
  MaskSymbol(Symbol(s));
  lastWasHit_ = 0;
  lastState_ = 0;
}

inline void PpmModel::UpdateFirstHit(uint32_t c) {
  uint32_t s = States(c);
  uint32_t hi = Freq(s);
  uint32_t total = FreqTotal(c);
  // Judged on the values before the increment: 10 of 19 counts as a hit, 10 of 20 does not.
  lastWasHit_ = 2 * hi > total;
  hitRun_ = static_cast<int32_t>(static_cast<uint32_t>(hitRun_) + lastWasHit_);
  SetFreq(s, hi + 4);
  SetFreqTotal(c, total + 4);
  lastState_ = s;
  if (hi + 4 > kFreqLimit) HalveFrequencies(c);
}

inline void PpmModel::UpdateFirstLater(uint32_t c, uint32_t s) {
  lastWasHit_ = 0;
  SetFreq(s, Freq(s) + 4);
  SetFreqTotal(c, FreqTotal(c) + 4);
  lastState_ = s;
  uint32_t before = s - kStateSize;
  if (Freq(s) > Freq(before)) {
    SwapStates(s, before);
    lastState_ = before;
    // Tested only after a swap: without one, the frequency is no higher than its predecessor's.
    if (Freq(before) > kFreqLimit) HalveFrequencies(c);
  }
}

inline void PpmModel::UpdateFirstEscape(uint32_t c) {
  lastWasHit_ = 0;
  // Must precede the clearing of lastState_, which still refers to the previous symbol here.
  highBitFlag_ = highSymbolFlag_[Symbol(lastState_)];
  uint32_t n = StateCount(c);
  uint32_t s = States(c);
  MaskStates(Raw() + s, Raw() + s + n * kStateSize);
  maskedCount_ = n;
  lastState_ = 0;
}

inline bool PpmModel::EscapeToParent() {
  uint32_t c = currentContext_;
  for (int steps = 0;; ++steps) {
    ++orderDeficit_;
    c = Parent(c);
    if (!pool_.IsValid(c) || steps > kChainLimit) {
      currentContext_ = 0;
      return false;
    }
    // A parent holds at least its child's symbols, so an equal count means that all of them are
    // already masked.
    if (StateCount(c) != maskedCount_) break;
  }
  currentContext_ = c;
  return true;
}

inline PpmEscapeEstimator* PpmModel::MaskedEstimator(uint32_t c, uint32_t d, uint32_t& esc) {
  uint32_t n = StateCount(c);
  if (n == 256) {
    esc = 1;
    return &fixedEstimator_;
  }
  uint32_t parent = Parent(c);
  int32_t parentCount = pool_.IsValid(parent) ? static_cast<int32_t>(StateCount(parent)) : 0;
  uint32_t column = (static_cast<int32_t>(d) < parentCount - static_cast<int32_t>(n)) +
                    2 * (FreqTotal(c) < 11 * n) + 4 * (maskedCount_ > d) + highBitFlag_;
  PpmEscapeEstimator* estimator = &estimators_[estimatorRow_[d - 1]][column];
  uint32_t r = estimator->sum >> estimator->shift;
  // Takes the estimate out of the sum; only an escape adds to it again, in UpdateMaskedEscape.
  // With sum 400 and shift 4, esc is 25 and 375 stays.
  estimator->sum = static_cast<uint16_t>(estimator->sum - r);
  esc = r != 0 ? r : 1;
  return estimator;
}

inline void PpmModel::UpdateMaskedHit(uint32_t c, uint32_t s, PpmEscapeEstimator* estimator) {
  if (estimator->shift < 7 && --estimator->countdown == 0) {
    // Doubling the sum while the shift grows by one keeps the estimate but slows adaptation: 200
    // >> 3 and 400 >> 4 are both 25.
    estimator->sum = static_cast<uint16_t>(estimator->sum * 2);
    estimator->countdown = static_cast<uint8_t>(3 << estimator->shift);
    ++estimator->shift;
  }
  SetFreq(s, Freq(s) + 4);
  SetFreqTotal(c, FreqTotal(c) + 4);
  lastState_ = s;
  if (Freq(s) > kFreqLimit) HalveFrequencies(c);
  ClearMasks();
  hitRun_ = hitRunStart_;
}

inline void PpmModel::UpdateMaskedEscape(uint32_t c, PpmEscapeEstimator* estimator, uint32_t scale) {
  estimator->sum = static_cast<uint16_t>(estimator->sum + scale);
  maskedCount_ = StateCount(c);
}

inline void PpmModel::FinishSymbol() {
  uint32_t child = Child(lastState_);
  // A non-zero deficit means the symbol was found in a shorter context, so the model must learn it
  // even if the child exists.
  if (orderDeficit_ == 0 && child > pool_.TextPos()) {
    currentContext_ = topContext_ = child;
    // The next step reads the states of a larger context, or the parent of
    // a one-symbol one.
    if (pool_.IsValid(child)) Prefetch(StateCount(child) != 1 ? States(child) : Parent(child));
    return;
  }
  LearnSymbol();
}

}  // namespace kez
