// PPM model and range decoder; see ppm_model.h.
//
// Map of this file:
//   block start and model set-up      StartPpmBlock, StartModel, InitModel, ResetModel
//   decoding one byte                 DecodePpmByte, DecodeSingle/First/Masked
//   statistics updates (shared)       Update*, EscapeToParent, FinishSymbol
//   model growth                      HalveFrequencies, LearnSymbol, BuildChildren
//
// The model only ever points at records it built itself, so references stay
// consistent whatever the input; the range decoder merely picks among valid
// choices. The checks on references below therefore never fire on a model
// that works as designed: they keep a damaged stream (or a mistake of ours)
// from reading outside the pool, and turn it into -1 or a model restart.
#include "unpack/ppm_model.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/ppm_format.h"

namespace kez {

namespace {

constexpr uint16_t kSingleEscapeSeeds[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                            0x64A1, 0x5ABC, 0x6632, 0x6051};

// Record access through a base pointer held in a local. The model's own
// accessors read the base from the pool object on every access; the loops
// that store much keep it in a local instead.
inline uint32_t Load32At(const PoolByte* m, uint32_t at) { return PoolLoad32(m + at); }
inline void Store32At(PoolByte* m, uint32_t at, uint32_t v) { PoolStore32(m + at, v); }
inline uint32_t Load16At(const PoolByte* m, uint32_t at) { return PoolLoad16(m + at); }
inline void Store16At(PoolByte* m, uint32_t at, uint32_t v) { PoolStore16(m + at, v); }
// A state: symbol, freq, then the child reference.
inline void StoreStateAt(PoolByte* m, uint32_t s, uint32_t symbol, uint32_t freq, uint32_t child) {
  m[s] = static_cast<PoolByte>(symbol);
  m[s + 1] = static_cast<PoolByte>(freq);
  Store32At(m, s + 2, child);
}

}  // namespace

// --- block start and model set-up -------------------------------------------

bool PpmModel::StartPpmBlock(PpmInput& in, uint32_t& ppmEscape) {
  input_ = &in;
  uint32_t flags = in.ReadByte();
  bool restart = (flags & ppmformat::kRestartModel) != 0;
  uint32_t memoryCode = 0;
  if (restart) {
    memoryCode = in.ReadByte();
  } else if (pool_.PoolBytes() == 0) {
    return false;
  }
  if (flags & ppmformat::kNewEscape) ppmEscape = in.ReadByte();
  coder_.low = 0;
  coder_.code = 0;
  coder_.range = 0xFFFFFFFF;
  for (int i = 0; i < 4; ++i) coder_.code = (coder_.code << 8) | in.ReadByte();
  if (restart) {
    int order = static_cast<int>(flags & ppmformat::kOrderCodeMask) + 1;
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order == 1) {
      pool_.StopPool();
      currentContext_ = topContext_ = lastState_ = 0;
      return false;
    }
    StartModel(order, memoryCode + 1);
  }
  return currentContext_ != 0;
}

void PpmModel::StartModel(int order, uint32_t megabytes) {
  pool_.StartPool(megabytes);
  InitModel(order);
}

void PpmModel::FallBackModel() {
  pool_.StopPool();
  StartModel(2, 1);
}

void PpmModel::InitModel(int order) {
  orderLimit_ = order;
  ResetModel();
  singleColumnBase_[0] = 0;
  singleColumnBase_[1] = 2;
  std::memset(singleColumnBase_ + 2, 4, 9);
  std::memset(singleColumnBase_ + 11, 6, 256 - 11);
  // 0, 1, 2, then 3 once, 4 twice, 5 three times, ... up to 24.
  int i = 0;
  for (; i < 3; ++i) estimatorRow_[i] = static_cast<uint8_t>(i);
  for (int value = 3, run = 1, left = 1; i < 256; ++i) {
    estimatorRow_[i] = static_cast<uint8_t>(value);
    if (--left == 0) {
      left = ++run;
      ++value;
    }
  }
  std::memset(highSymbolFlag_, 0, 64);
  std::memset(highSymbolFlag_ + 64, 8, 256 - 64);
  fixedEstimator_.shift = 7;
}

void PpmModel::ResetModel() {
  ClearMasks();
  currentContext_ = topContext_ = lastState_ = 0;
  if (pool_.PoolBytes() == 0) return;
  pool_.InitPool();
  hitRunStart_ = -(orderLimit_ < 12 ? orderLimit_ : 12) - 1;

  uint32_t root = pool_.TakeContext();
  uint32_t states = pool_.TakeUnits(128);
  currentContext_ = topContext_ = root;
  SetParent(root, 0);
  orderDeficit_ = orderLimit_;
  SetStateCount(root, 256);
  SetFreqTotal(root, 257);
  SetStates(root, states);
  lastState_ = states;
  hitRun_ = hitRunStart_;
  lastWasHit_ = 0;
  for (uint32_t i = 0; i < 256; ++i) SetState(states + i * kStateSize, i, 1, 0);

  for (int row = 0; row < 128; ++row) {
    for (int k = 0; k < 8; ++k) {
      uint16_t value = static_cast<uint16_t>(kSingleScale - kSingleEscapeSeeds[k] / (row + 2));
      for (int m = 0; m < 64; m += 8) singleProbs_[row][k + m] = value;
    }
  }
  for (int row = 0; row < 25; ++row) {
    for (int k = 0; k < 16; ++k) {
      estimators_[row][k] = {static_cast<uint16_t>((5 * row + 10) << 3), 3, 4};
    }
  }
}

void PpmModel::RestartWhenFull() {
  ResetModel();
  ++restartCount_;
}

__attribute__((always_inline)) inline uint32_t PpmModel::FindState(uint32_t c, uint32_t symbol) const {
  uint32_t n = StateCount(c);
  uint32_t s = States(c);
  if (!StatesInPool(s, n)) return 0;
#if defined(__SSE2__)
  // Three states (18 bytes) a step, their symbols at bytes 0, 6 and 12 of a
  // 16-byte load; the load past the last state stays in the pool's slack,
  // and a match there is past the count.
  // The bit of a hit is the byte offset of its state in the load, so the
  // state's offset needs no division.
  const uint8_t* const p = Raw() + s;
  const uint32_t bytes = n * kStateSize;
  const __m128i want = _mm_set1_epi8(static_cast<char>(symbol));
  for (uint32_t at = 0; at < bytes; at += 3 * kStateSize) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want))) & 0x1041;
    if (hits != 0) {
      const uint32_t found = at + static_cast<uint32_t>(__builtin_ctz(hits));
      return found < bytes ? s + found : 0;
    }
  }
  return 0;
#else
  for (uint32_t end = s + n * kStateSize; s != end; s += kStateSize) {
    if (Symbol(s) == symbol) return s;
  }
  return 0;
#endif
}

// --- decoding one byte ------------------------------------------------------

// The whole symbol step is inlined into the loop above, so the coder's state
// stays in registers.
__attribute__((always_inline)) inline int PpmModel::DecodeSymbol(RangeDecoder& rc) {
  uint32_t c = currentContext_;
  if (!pool_.IsValid(c)) {
    currentContext_ = 0;
    return -1;
  }
  if (StateCount(c) != 1) {
    if (!StatesInPool(States(c), StateCount(c)) || !DecodeFirst(c, rc)) {
      currentContext_ = 0;
      return -1;
    }
  } else if (!DecodeSingle(c, rc)) {
    currentContext_ = 0;
    return -1;
  }
  while (lastState_ == 0) {
    NormalizeRange(rc);
    if (!EscapeToParent() || !DecodeMasked(currentContext_, rc)) {
      currentContext_ = 0;
      return -1;
    }
  }
  int b = static_cast<int>(Symbol(lastState_));
  FinishSymbol();
  NormalizeRange(rc);
  return b;
}

__attribute__((always_inline)) inline bool PpmModel::DecodeSingle(uint32_t c, RangeDecoder& rc) {
  if (!pool_.IsValid(Parent(c))) return false;
  uint16_t& cell = SingleCell(c);
  const uint32_t p = cell;
  rc.range >>= 14;  // at least 2: the range is normalised to 2^15 or more
  if (rc.code - rc.low < uint64_t{p} * rc.range) {
    ConsumeRange(rc, 0, p);
    UpdateSingleHit(c, cell);
  } else {
    ConsumeRange(rc, p, kSingleScale);
    UpdateSingleEscape(c, cell);
  }
  return true;
}

__attribute__((always_inline)) inline bool PpmModel::DecodeFirst(uint32_t c, RangeDecoder& rc) {
  uint32_t n = StateCount(c);
  uint32_t s = States(c);
  const uint32_t total = FreqTotal(c);
  const uint64_t r = DivideRange(rc, total);
  const uint32_t offset = rc.code - rc.low;
  if (r == 0 || offset >= total * r) return false;
  uint32_t hi = Freq(s);
  if (offset < hi * r) {
    ConsumeRange(rc, 0, hi);
    UpdateFirstHit(c);
    return true;
  }
  if (lastState_ == 0) return false;
  for (const uint32_t last = s + (n - 1) * kStateSize; s != last;) {
    s += kStateSize;
    hi += Freq(s);
    if (offset < hi * r) {
      ConsumeRange(rc, hi - Freq(s), hi);
      UpdateFirstLater(c, s);
      return true;
    }
  }
  ConsumeRange(rc, hi, total);
  UpdateFirstEscape(c);
  return true;
}

__attribute__((always_inline)) inline bool PpmModel::DecodeMasked(uint32_t c, RangeDecoder& rc) {
  uint32_t n = StateCount(c);
  uint32_t s = States(c);
  if (n <= maskedCount_ || !StatesInPool(s, n)) return false;
  uint32_t d = n - maskedCount_;
  uint32_t esc;
  PpmEscapeEstimator* estimator = MaskedEstimator(c, d, esc);
  // The symbol counts are the first d unmasked states in array order. In a
  // sound model exactly d states are unmasked, but a parent may have dropped
  // a symbol its child still has (when halving frequencies); then those
  // after the d-th do not count. The first pass sums the frequencies of the
  // unmasked states without a branch on the mask (as good as random), and
  // walks again with a stop at the d-th only when it found more.
  const uint8_t* const first = Raw() + s;
  const uint8_t* const end = first + n * kStateSize;
  const uint8_t* p = first;
  // symbolKeep_ is -1 (all bits set) for an unmasked symbol, so subtracting
  // it counts them; held in int32_t, the AND needs no narrowing.
  uint32_t hi = 0;
  int32_t unmasked = 0;  // minus the unmasked states seen
  if (n & 1) {
    unmasked = Keep(p[0]);
    hi = p[1] & static_cast<uint32_t>(unmasked);
    p += kStateSize;
  }
  // Two states a step: the contexts entered after an escape are the short
  // ones with many states.
  for (; p != end; p += 2 * kStateSize) {
    int32_t keep0 = Keep(p[0]);
    int32_t keep1 = Keep(p[kStateSize]);
    hi += (p[1] & static_cast<uint32_t>(keep0)) + (p[kStateSize + 1] & static_cast<uint32_t>(keep1));
    unmasked += keep0 + keep1;
  }
  const int32_t want = -static_cast<int32_t>(d);
  if (unmasked != want) {
    if (unmasked > want) return false;
    hi = 0;
    unmasked = 0;
    p = first;
    do {
      int32_t keep = Keep(p[0]);
      hi += p[1] & static_cast<uint32_t>(keep);
      unmasked += keep;
      p += kStateSize;
    } while (unmasked > want);
  }
  const uint8_t* const stop = p;
  const uint32_t total = esc + hi;
  const uint64_t r = DivideRange(rc, total);
  const uint32_t offset = rc.code - rc.low;
  if (r == 0 || offset >= total * r) return false;
  if (offset < hi * r) {
    // A masked state adds nothing, so the walk stops at an unmasked one, at
    // the d-th at the latest. It compares the count itself, offset / r
    // (below hi), which saves a multiplication at every state.
    const auto count = offset / static_cast<uint32_t>(r);
    uint32_t cumulative = 0;
    for (p = first;; p += kStateSize) {
      cumulative += p[1] & static_cast<uint32_t>(Keep(p[0]));
      if (count < cumulative) break;
    }
    s += static_cast<uint32_t>(p - first);
    ConsumeRange(rc, cumulative - Freq(s), cumulative);
    UpdateMaskedHit(c, s, estimator);
  } else {
    ConsumeRange(rc, hi, total);
    // Masking every state up to the d-th unmasked one masks exactly those d.
    MaskStates(first, stop);
    UpdateMaskedEscape(c, estimator, total);
  }
  return true;
}

int PpmModel::DecodePpmByte() {
  uint8_t b;
  int stop;
  const int32_t never = 0;
  return DecodePpmRun(&b, 1, 256, never, 0, stop) == 1 ? b : -1;
}

uint32_t PpmModel::DecodePpmRun(uint8_t* out, uint32_t room, uint32_t stopByte, const int32_t& inputPos,
                                int32_t inputBorder, int& stop) {
  RangeDecoder rc = coder_;
  uint32_t n = 0;
  for (;;) {
    int b = DecodeSymbol(rc);
    if (b < 0 || static_cast<uint32_t>(b) == stopByte) {
      stop = b;
      break;
    }
    out[n++] = static_cast<uint8_t>(b);
    if (n == room || inputPos > inputBorder) {
      stop = kRunPaused;
      break;
    }
  }
  coder_ = rc;
  return n;
}

// --- model growth -----------------------------------------------------------

void PpmModel::HalveFrequencies(uint32_t c) {
  uint32_t m = StateCount(c);
  uint32_t states = States(c);
  if (lastState_ < states || lastState_ >= states + m * kStateSize ||
      (lastState_ - states) % kStateSize != 0) {
    lastState_ = states;
  }
  for (uint32_t s = lastState_; s != states; s -= kStateSize) SwapStates(s, s - kStateSize);
  SetFreq(states, Freq(states) + 4);
  uint32_t total = FreqTotal(c) + 4;
  int32_t esc = static_cast<int32_t>(total) - static_cast<int32_t>(Freq(states));
  uint32_t a = orderDeficit_ != 0 ? 1 : 0;
  uint32_t f = (Freq(states) + a) >> 1;
  SetFreq(states, f);
  total = f;
  for (uint32_t k = 1; k < m; ++k) {
    uint32_t s = states + k * kStateSize;
    esc -= static_cast<int32_t>(Freq(s));
    f = (Freq(s) + a) >> 1;
    SetFreq(s, f);
    total += f;
    if (f > Freq(s - kStateSize)) {
      uint8_t moving[kStateSize];
      std::memcpy(moving, M() + s, kStateSize);
      uint32_t q = s;
      do {
        std::memcpy(M() + q, M() + q - kStateSize, kStateSize);
        q -= kStateSize;
      } while (q != states && f > Freq(q - kStateSize));
      std::memcpy(M() + q, moving, kStateSize);
    }
  }
  uint32_t n = m;
  uint32_t last = states + (m - 1) * kStateSize;
  if (Freq(last) == 0) {
    uint32_t zeros = 0;
    uint32_t q = last;
    do {
      ++zeros;
      q -= kStateSize;
    } while (q != states && Freq(q) == 0);  // the first state is never 0
    esc += static_cast<int32_t>(zeros);
    n = m - zeros;
    SetStateCount(c, n);
    if (n == 1) {
      uint32_t symbol = Symbol(states);
      uint32_t freq = Freq(states);
      uint32_t child = Child(states);
      do {
        freq -= freq >> 1;
        esc >>= 1;
      } while (esc > 1);
      pool_.ReleaseBlock(states, PpmMemoryPool::kUnitsClass[(m + 1) / 2 - 1]);
      SetState(SingleState(c), symbol, freq, child);
      lastState_ = SingleState(c);
      return;
    }
  }
  esc -= esc >> 1;
  total += static_cast<uint32_t>(esc);
  SetFreqTotal(c, total);
  uint32_t oldUnits = (m + 1) / 2;
  uint32_t newUnits = (n + 1) / 2;
  if (oldUnits != newUnits) SetStates(c, pool_.ShrinkBlock(states, oldUnits, newUnits));
  lastState_ = States(c);
}

void PpmModel::LearnSymbol() {
  const uint32_t fsSymbol = Symbol(lastState_);
  const uint32_t fsFreq = Freq(lastState_);
  uint32_t fsChild = Child(lastState_);
  // The next symbol is decoded in the context above when there is one: it
  // loads while this step works.
  if (pool_.IsValid(fsChild)) Prefetch(fsChild);
  uint32_t p = 0;
  uint32_t pc = Parent(currentContext_);
  if (fsFreq < 31 && pc != 0) {
    if (!pool_.IsValid(pc)) return RestartWhenFull();
    if (StateCount(pc) != 1) {
      p = States(pc);
      if (Symbol(p) != fsSymbol) {
        p = FindState(pc, fsSymbol);
        if (p == 0) return RestartWhenFull();
        if (Freq(p) >= Freq(p - kStateSize)) {
          SwapStates(p, p - kStateSize);
          p -= kStateSize;
        }
      }
      if (Freq(p) < kFreqLimit - 9) {
        SetFreq(p, Freq(p) + 2);
        SetFreqTotal(pc, FreqTotal(pc) + 2);
      }
    } else {
      p = SingleState(pc);
      if (Freq(p) < 32) SetFreq(p, Freq(p) + 1);
    }
  }

  if (orderDeficit_ == 0) {
    uint32_t c = BuildChildren(true, p);
    SetChild(lastState_, c);
    currentContext_ = topContext_ = c;
    if (c == 0) RestartWhenFull();
    return;
  }

  pool_.AppendText(static_cast<uint8_t>(fsSymbol));
  uint32_t child = pool_.TextPos();
  if (pool_.TextPos() >= pool_.ReserveBase()) return RestartWhenFull();

  if (fsChild != 0) {
    if (fsChild <= pool_.TextPos()) {
      fsChild = BuildChildren(false, p);
      if (fsChild == 0) return RestartWhenFull();
    }
    if (--orderDeficit_ == 0) {
      child = fsChild;
      if (topContext_ != currentContext_) pool_.SetTextPos(pool_.TextPos() - 1);
    }
  } else {
    SetChild(lastState_, child);
    fsChild = currentContext_;
  }

  const uint32_t ns = StateCount(currentContext_);
  const uint32_t s0 = FreqTotal(currentContext_) - ns - (fsFreq - 1);
  const uint32_t singleEscape = newContextEscape_ + (ns > 3);
  const uint32_t stop = currentContext_;
  // The base does not move while the contexts above gain the symbol.
  PoolByte* const m = M();
  int steps = 0;
  for (pc = topContext_; pc != stop; pc = Load32At(m, pc + 8)) {
    if (!pool_.IsValid(pc) || ++steps > kChainLimit) return RestartWhenFull();
    const uint32_t k = Load16At(m, pc);
    uint32_t states;
    uint32_t total;
    if (k != 1) {
      if (k > 255) return RestartWhenFull();
      states = Load32At(m, pc + 4);
      if ((k & 1) == 0) {
        states = pool_.GrowBlock(states, k / 2);
        if (states == 0) return RestartWhenFull();
        Store32At(m, pc + 4, states);
      }
      total = Load16At(m, pc + 2);
      total = (total + (2 * k < ns) + 2 * ((4 * k <= ns) & (total <= 8 * k))) & 0xFFFF;
    } else {
      states = pool_.TakeUnits(1);
      if (states == 0) return RestartWhenFull();
      std::memcpy(m + states, m + SingleState(pc), kStateSize);
      Store32At(m, pc + 4, states);
      uint32_t f = static_cast<uint32_t>(m[states + 1]);
      f = f < kFreqLimit / 4 - 1 ? 2 * f : kFreqLimit - 4;
      m[states + 1] = static_cast<PoolByte>(f);
      total = (f + singleEscape) & 0xFFFF;
    }
    uint32_t cf = 2 * fsFreq * (total + 6);
    uint32_t sf = s0 + total;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      total += 3;
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      total += cf;
    }
    Store16At(m, pc + 2, total);
    StoreStateAt(m, states + k * kStateSize, fsSymbol, cf, child);
    Store16At(m, pc, k + 1);
  }
  currentContext_ = topContext_ = fsChild;
}

uint32_t PpmModel::BuildChildren(bool skip, uint32_t p1) {
  uint32_t pc = currentContext_;
  const uint32_t up = Child(lastState_);
  const uint32_t symbol = Symbol(lastState_);
  uint32_t list[kMaxOrder];
  int count = 0;
  uint32_t p = 0;
  bool walk = true;

  if (!skip) {
    list[count++] = lastState_;
    if (Parent(pc) == 0) walk = false;
  }
  if (walk) {
    bool first = p1 != 0;
    for (;;) {
      pc = Parent(pc);
      if (!pool_.IsValid(pc)) return 0;
      Prefetch(Parent(pc));  // the walk usually goes on there
      if (first) {
        p = p1;
        first = false;
      } else if (StateCount(pc) != 1) {
        p = FindState(pc, symbol);
        if (p == 0) return 0;
      } else {
        p = SingleState(pc);
      }
      if (Child(p) != up) {
        pc = Child(p);
        break;
      }
      if (count >= kMaxOrder) return 0;
      list[count++] = p;
      if (Parent(pc) == 0) break;
    }
  }
  if (count == 0) return pc;
  // A child reference that is still a text position cannot serve as parent.
  if (!pool_.IsValid(pc) || up == 0 || up >= pool_.PoolEnd()) return 0;

  const uint32_t upSymbol = Symbol(up);
  const uint32_t upChild = up + 1;
  uint32_t upFreq;
  if (StateCount(pc) != 1) {
    p = FindState(pc, upSymbol);
    if (p == 0) return 0;
    uint32_t cf = Freq(p) - 1;
    uint32_t s0 = FreqTotal(pc) - StateCount(pc) - cf;
    if (2 * cf <= s0) {
      upFreq = 1 + (5 * cf > s0);
    } else {
      if (s0 == 0) return 0;  // no escape share left: a broken context
      upFreq = 1 + (2 * cf + 3 * s0 - 1) / (2 * s0);
    }
  } else {
    upFreq = Freq(SingleState(pc));
  }
  PoolByte* const m = M();
  while (count > 0) {
    uint32_t c = pool_.TakeContext();
    if (c == 0) return 0;
    Store16At(m, c, 1);
    StoreStateAt(m, SingleState(c), upSymbol, upFreq, upChild);
    Store32At(m, c + 8, pc);
    Store32At(m, list[--count] + 2, c);
    pc = c;
  }
  return pc;
}

}  // namespace kez
