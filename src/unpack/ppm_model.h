// The PPM context model of packed blocks (PPMd variant H: orders 2 to 64,
// secondary escape estimation, one-symbol-context probabilities, frequency
// halving, restart when the pool runs out) with its carry-less range decoder.
//
// The LZ decoder owns one PpmModel. A PPM block starts with StartPpmBlock,
// after which DecodePpmByte yields the block's bytes one at a time; the LZ
// decoder interprets the escape byte and what follows it. The model and its
// pool survive across blocks and across the items of a solid stream until a
// block header asks for a restart.
//
// All model records live in the pool (ppm_memory_pool.h) and are addressed by
// 32-bit offsets:
//   state, 6 bytes:    symbol (1), freq (1), child (4)
//   context, 12 bytes: stateCount (2); for stateCount >= 2: freqTotal (2) and
//                      states (4); for stateCount 1: the single state in
//                      bytes 2..7; parent (4)
// A child is a context (reference above textPos) or a text position (at or
// below textPos) whose context has not been built yet.
//
// The encoder (pack/ppm_encoder.h) drives the same model: it uses the Update*
// steps below, so both sides change the statistics identically.
#pragma once

#include <cstdint>
#include <cstring>

#include "unpack/ppm_memory_pool.h"

namespace kez {

// Byte source of the range decoder. The model keeps the input it was started
// with until the next StartPpmBlock.
class PpmInput {
 public:
  virtual uint8_t ReadByte() = 0;

 protected:
  ~PpmInput() = default;
};

struct PpmEscapeEstimator {
  uint16_t sum;
  uint8_t shift;
  uint8_t countdown;
};

class PpmModel {
 public:
  static constexpr int kMaxOrder = 64;
  static constexpr uint32_t kFreqLimit = 124;
  static constexpr uint32_t kSingleScale = 1 << 14;  // scale of SingleProbs
  // Escape allowance of a context that grows from one symbol, by the
  // one-symbol probability of its escape (in steps of 1/16).
  static constexpr uint8_t kEscapeExpectation[16] = {25, 14, 9, 7, 5, 5, 4, 4,
                                                     4,  3,  3, 3, 2, 2, 2, 2};
  // A parent chain is never longer than the maximum order; anything longer
  // is a broken chain.
  static constexpr int kChainLimit = kMaxOrder + 2;

  PpmModel() { std::memset(symbolKeep_, 0xFF, sizeof(symbolKeep_)); }
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;

  // Reads a block header at the current byte position: order, memory size
  // and escape byte, then starts the range decoder. Returns false when the
  // header stops the model (order code 0) or continues a model that does not
  // exist. May change ppmEscape.
  bool StartPpmBlock(PpmInput& in, uint32_t& ppmEscape);
  // The next byte 0..255, or -1 when the data is inconsistent. After -1 the
  // model refuses to decode until it is rebuilt (FallBackModel or a block
  // header that restarts it).
  int DecodePpmByte();
  // Decodes bytes into out[0..room) (room >= 1) for as long as they are not
  // `stopByte` (0..255, or 256 for none) and inputPos, which the input
  // advances, stays at or below inputBorder. Returns the number of bytes
  // stored; `stop` is stopByte when that byte came (it is not stored), -1
  // when the data is inconsistent (as for DecodePpmByte), else kRunPaused.
  static constexpr int kRunPaused = 256;
  uint32_t DecodePpmRun(uint8_t* out, uint32_t room, uint32_t stopByte, const int32_t& inputPos,
                        int32_t inputBorder, int& stop);
  // Minimal state after a failure: a 1 MB pool and an order-2 model.
  void FallBackModel();

  // Starts a fresh model of `order` (2..64) in a pool of `megabytes` MB, as a
  // block header with the restart flag does. For the encoder and tests.
  void StartModel(int order, uint32_t megabytes);
  void InitModel(int order);
  void ResetModel();

  bool HasContext() const { return currentContext_ != 0; }
  int OrderLimit() const { return orderLimit_; }
  PpmMemoryPool& Pool() { return pool_; }
  const PpmMemoryPool& Pool() const { return pool_; }
  // Value of SingleProbs[row][column], for tests.
  uint16_t SingleProb(int row, int column) const { return singleProbs_[row][column]; }
  // Number of model restarts since construction (memory exhausted), for tests.
  uint32_t RestartCount() const { return restartCount_; }

 private:
  friend class PpmEncoder;

  // --- pool record access -------------------------------------------------
  // The pool as PoolBytes (ppm_memory_pool.h: stores into it leave the
  // model's fields in registers), and as plain bytes for loops that only read.
  PoolByte* M() const { return pool_.Bytes(); }
  const uint8_t* Raw() const { return pool_.Base(); }
  uint32_t Ld32(uint32_t at) const { return PoolLoad32(M() + at); }
  void St32(uint32_t at, uint32_t v) { PoolStore32(M() + at, v); }
  uint32_t Ld16(uint32_t at) const { return PoolLoad16(M() + at); }
  void St16(uint32_t at, uint32_t v) { PoolStore16(M() + at, v); }

  // Contexts.
  uint32_t StateCount(uint32_t c) const { return Ld16(c); }
  void SetStateCount(uint32_t c, uint32_t n) { St16(c, static_cast<uint16_t>(n)); }
  uint32_t FreqTotal(uint32_t c) const { return Ld16(c + 2); }
  void SetFreqTotal(uint32_t c, uint32_t v) { St16(c + 2, static_cast<uint16_t>(v)); }
  uint32_t States(uint32_t c) const { return Ld32(c + 4); }
  void SetStates(uint32_t c, uint32_t s) { St32(c + 4, s); }
  static uint32_t SingleState(uint32_t c) { return c + 2; }
  uint32_t Parent(uint32_t c) const { return Ld32(c + 8); }
  void SetParent(uint32_t c, uint32_t p) { St32(c + 8, p); }

  // States (6 bytes each).
  static constexpr uint32_t kStateSize = 6;
  uint32_t Symbol(uint32_t s) const { return static_cast<uint32_t>(M()[s]); }
  uint32_t Freq(uint32_t s) const { return static_cast<uint32_t>(M()[s + 1]); }
  void SetFreq(uint32_t s, uint32_t f) { M()[s + 1] = static_cast<PoolByte>(f); }
  uint32_t Child(uint32_t s) const { return Ld32(s + 2); }
  void SetChild(uint32_t s, uint32_t c) { St32(s + 2, c); }
  void SetState(uint32_t s, uint32_t symbol, uint32_t freq, uint32_t child) {
    M()[s] = static_cast<PoolByte>(symbol);
    M()[s + 1] = static_cast<PoolByte>(freq);
    St32(s + 2, child);
  }
  void SwapStates(uint32_t a, uint32_t b) {
    uint8_t t[kStateSize];
    std::memcpy(t, M() + a, kStateSize);
    std::memcpy(M() + a, M() + b, kStateSize);
    std::memcpy(M() + b, t, kStateSize);
  }
  // Starts loading a record a later step will read. Only where it is
  // inlined before the compiler judges the effects of calls: a call to a
  // function made of a prefetch alone counts as one without effect, and is
  // dropped. (Prefetching the child or parent while a symbol is decoded was
  // tried: no faster, and 7 % more instructions.)
  void Prefetch(uint32_t at) const { __builtin_prefetch(M() + at); }
  // Whether a context's array of n states (2..256) lies in the units area:
  // above the text and ending inside the allocation. The start needs no check
  // of its own against the end of the pool: with two states or more, the end
  // bounds it.
  bool StatesInPool(uint32_t states, uint32_t n) const {
    return n - 2 <= 254 && states > pool_.TextPos() &&
           states + n * kStateSize <= pool_.PoolEnd() + PpmMemoryPool::kUnitSize;
  }
  // The state of `symbol` in context c, or 0 when c has none (only possible
  // if the model were inconsistent).
  uint32_t FindState(uint32_t c, uint32_t symbol) const;

  // --- model steps shared with the encoder --------------------------------
  // One-symbol context c: the SingleProbs cell for the next symbol (sets
  // highBitFlag_ first).
  uint16_t& SingleCell(uint32_t c);
  void UpdateSingleHit(uint32_t c, uint16_t& cell);
  void UpdateSingleEscape(uint32_t c, uint16_t& cell);
  // Context of several symbols: the first state matched (freqTotal is the
  // total the symbol was coded against), a later state k >= 1, or an escape.
  void UpdateFirstHit(uint32_t c);
  void UpdateFirstLater(uint32_t c, uint32_t s);
  void UpdateFirstEscape(uint32_t c);
  // Walks to the first parent with unmasked symbols; false past the root or
  // on an invalid reference.
  bool EscapeToParent();
  // Escape total and estimator of a context entered after an escape with d
  // unmasked symbols.
  PpmEscapeEstimator* MaskedEstimator(uint32_t c, uint32_t d, uint32_t& esc);
  void UpdateMaskedHit(uint32_t c, uint32_t s, PpmEscapeEstimator* estimator);
  // The caller has masked the d unmasked states of c.
  void UpdateMaskedEscape(uint32_t c, PpmEscapeEstimator* estimator, uint32_t scale);
  void MaskSymbol(uint32_t symbol) { symbolKeep_[symbol] = SymbolKeep{0}; }
  // Masks the symbols of the states [p, end).
  void MaskStates(const uint8_t* p, const uint8_t* end) {
    for (; p != end; p += kStateSize) symbolKeep_[p[0]] = SymbolKeep{0};
  }
  // An escape masks ten symbols on average, so refilling the whole table
  // (sixteen 16-byte stores) is cheaper than keeping a list of them.
  void ClearMasks() { std::memset(symbolKeep_, 0xFF, sizeof(symbolKeep_)); }
  // After the symbol of lastState_ was coded: moves to the next context and
  // learns the symbol where needed.
  void FinishSymbol();

  void HalveFrequencies(uint32_t c);
  void LearnSymbol();
  uint32_t BuildChildren(bool skip, uint32_t p1);
  void RestartWhenFull();

  // --- range decoder ------------------------------------------------------
  // The decoding loop works on a local copy of the coder's state, which the
  // stores into the pool cannot alias, and stores it back when it leaves.
  struct RangeDecoder {
    uint32_t low, code, range;
  };
  // Decoding divides the range by the total once per symbol: r = range /
  // total. The decoder's count is (code - low) / r, but it is only ever
  // compared with cumulative frequencies, and for integers
  // (code - low) / r < f exactly when code - low < f * r, so the comparisons
  // multiply instead (in 64 bits, so no value can overflow). The one
  // division is a 32-bit integer division: on current cores (about 10-14
  // cycles) that is half the latency of the exact double-precision form
  // (two conversions around divsd), measured on this decoder 2-4 % faster
  // at every order. A total of 0 or above the range (possible only in a
  // damaged stream) gives 0, which the callers reject.
  static uint32_t DivideRange(RangeDecoder& rc, uint32_t total) {
    if (total == 0 || rc.range < total) return 0;
    rc.range /= total;
    return rc.range;
  }
  static void ConsumeRange(RangeDecoder& rc, uint32_t lowCount, uint32_t highCount) {
    rc.low += rc.range * lowCount;
    rc.range *= highCount - lowCount;
  }
  void NormalizeRange(RangeDecoder& rc) const {
    for (;;) {
      if ((rc.low ^ (rc.low + rc.range)) < (1u << 24)) {
      } else if (rc.range < (1u << 15)) {
        rc.range = (0u - rc.low) & 0x7FFF;
      } else {
        break;
      }
      rc.code = (rc.code << 8) | input_->ReadByte();
      rc.range <<= 8;
      rc.low <<= 8;
    }
  }
  bool DecodeSingle(uint32_t c, RangeDecoder& rc);
  bool DecodeFirst(uint32_t c, RangeDecoder& rc);
  bool DecodeMasked(uint32_t c, RangeDecoder& rc);
  int DecodeSymbol(RangeDecoder& rc);

  PpmMemoryPool pool_;
  PpmInput* input_ = nullptr;
  RangeDecoder coder_ = {};

  PpmEscapeEstimator estimators_[25][16] = {};
  PpmEscapeEstimator fixedEstimator_ = {};
  uint16_t singleProbs_[128][64] = {};
  uint32_t currentContext_ = 0;
  uint32_t topContext_ = 0;
  uint32_t lastState_ = 0;
  uint32_t maskedCount_ = 0;
  uint32_t newContextEscape_ = 0;
  int32_t orderDeficit_ = 0;
  int orderLimit_ = 0;
  int32_t hitRun_ = 0;
  int32_t hitRunStart_ = 0;
  // The symbols masked since the last symbol was found: 0 for a masked
  // symbol and -1 (0xFF) for any other, so a frequency ANDed with it counts
  // only when unmasked.
  // (A type of its own, as PoolByte: storing a mask changes nothing else.)
  enum class SymbolKeep : int8_t {};
  int32_t Keep(uint32_t symbol) const { return static_cast<int32_t>(symbolKeep_[symbol]); }
  alignas(16) SymbolKeep symbolKeep_[256];
  uint8_t lastWasHit_ = 0;
  uint8_t highBitFlag_ = 0;
  uint8_t estimatorRow_[256] = {};
  uint8_t singleColumnBase_[256] = {};
  uint8_t highSymbolFlag_[256] = {};
  uint32_t restartCount_ = 0;
};

}  // namespace kez

#include "unpack/ppm_model_steps.h"
