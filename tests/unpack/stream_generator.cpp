/*
 * Builds random coded streams symbol by symbol. Tables picks which symbols exist, gives them
 * random code lengths and writes the header; the operations then write symbols through Put and
 * extra bits straight to out_. The chosen sets, the codes and the pending low-distance repeats
 * stay in the object, so Tables must run before the first operation. An operation may use only
 * symbols of the current set: one without a code has length 0 and writes no bits. TakeItem cuts
 * the output into items without resetting that state.
 */
#include "stream_generator.h"

#include <algorithm>

#include "pack/filter_programs.h"

namespace kez::test {

namespace {

// Start and size of the main, distance, low-distance and repeat-length tables within the one array
// of 404 lengths.
constexpr uint32_t kTableBase[4] = {0, 299, 359, 376};
constexpr uint32_t kTableSize[4] = {299, 60, 17, 28};
const uint8_t kLengthExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                  2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
const uint8_t kShortExtra[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// counts[b] is how many consecutive slots carry b extra bits, so the running sum finds the slot's
// group: slots 0 to 3 have none, 10 and 11 have 4, 48 to 59 have 18.
uint32_t DistanceExtraBits(uint32_t slot) {
  const uint32_t counts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  for (uint32_t b = 0, s = 0; b < 19; ++b) {
    if (slot < s + counts[b]) return b;
    s += counts[b];
  }
  return 18;
}

// Splits the range into two non-empty parts at each level, so the leaves form a full binary tree
// and a leaf's depth is its code length. A range at depth d may hold at most 2^(15 - d) symbols. A
// symbol alone at the root still gets 1 bit.
void AssignLengths(std::mt19937& rng, const std::vector<uint32_t>& symbols, size_t begin,
                   size_t end, uint32_t depth, std::vector<uint8_t>& lengths) {
  size_t size = end - begin;
  if (size == 1) {
    lengths[symbols[begin]] = static_cast<uint8_t>(depth == 0 ? 1 : depth);
    return;
  }
  size_t cap = size_t{1} << (14 - depth);  // symbols one child can hold
  // Both bounds keep each part within cap, so no length exceeds 15: at depth 13, four symbols give
  // cap 2, lo 2 and hi 2, an even split.
  size_t lo = size > cap ? size - cap : 1;
  size_t hi = std::min(size - 1, cap);
  size_t k = std::uniform_int_distribution<size_t>(lo, hi)(rng);
  AssignLengths(rng, symbols, begin, begin + k, depth + 1, lengths);
  AssignLengths(rng, symbols, begin + k, end, depth + 1, lengths);
}

std::vector<uint32_t> RandomSubset(std::mt19937& rng, uint32_t from, uint32_t to, double p) {
  std::vector<uint32_t> out;
  std::bernoulli_distribution take(p);
  for (uint32_t s = from; s < to; ++s) {
    if (take(rng)) out.push_back(s);
  }
  return out;
}

}  // namespace

std::vector<uint8_t> RandomCompleteLengths(std::mt19937& rng, uint32_t alphabet,
                                           const std::vector<uint32_t>& symbols) {
  std::vector<uint8_t> lengths(alphabet, 0);
  if (symbols.empty()) return lengths;
  std::vector<uint32_t> shuffled = symbols;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  AssignLengths(rng, shuffled, 0, shuffled.size(), 0, lengths);
  return lengths;
}

std::vector<uint8_t> RandomAnyLengths(std::mt19937& rng, uint32_t alphabet) {
  std::vector<uint8_t> lengths(alphabet, 0);
  int mode = std::uniform_int_distribution<int>(0, 2)(rng);
  for (uint8_t& l : lengths) {
    switch (mode) {
      case 0: l = static_cast<uint8_t>(rng() % 16); break;               // anything
      case 1: l = rng() % 4 == 0 ? static_cast<uint8_t>(rng() % 16) : 0; break;  // sparse
      default: l = static_cast<uint8_t>(1 + rng() % 3); break;           // over-subscribed
    }
  }
  return lengths;
}

// The 2-bit prefix selects a width of 4, 8, 16 or 32 bits: 48 is written as prefix 1, then 48 in 8
// bits.
void PutNumber(PutBits& out, uint32_t value) {
  if (value < 16) {
    out(0, 2)(value, 4);
  } else if (value < 256) {
    out(1, 2)(value, 8);
  } else if (value < 65536) {
    out(2, 2)(value, 16);
  } else {
    out(3, 2)(value >> 16, 16)(value & 0xFFFF, 16);
  }
}

void StreamGenerator::Tables(bool keepPrevious, bool full) {
  // Saved before the loop below overwrites lengths_, as the deltas are taken against the old set.
  std::vector<uint8_t> previous = lengths_;
  std::uniform_real_distribution<double> density(full ? 1.0 : 0.05, 1.0);
  literals_ = RandomSubset(rng_, 0, 256, density(rng_));
  // Pick takes a remainder by the set's size, so a set that is drawn from without a check must not
  // be empty.
  if (literals_.empty()) literals_.push_back(rng_() % 256);
  longSlots_ = RandomSubset(rng_, 0, 28, density(rng_));
  repeats_ = RandomSubset(rng_, 0, 4, full ? 1.0 : 0.6);
  shorts_ = RandomSubset(rng_, 0, 8, full ? 1.0 : 0.6);
  hasLast_ = full || rng_() % 2 == 0;

  std::vector<uint32_t> main = literals_;
  main.push_back(256);
  main.push_back(257);
  if (hasLast_) main.push_back(258);
  for (uint32_t k : repeats_) main.push_back(259 + k);
  for (uint32_t k : shorts_) main.push_back(263 + k);
  for (uint32_t k : longSlots_) main.push_back(271 + k);
  std::vector<uint32_t> dist = RandomSubset(rng_, 0, 60, density(rng_));
  if (dist.empty()) dist.push_back(rng_() % 60);
  std::vector<uint32_t> low = RandomSubset(rng_, 0, 17, density(rng_));
  if (low.empty()) low.push_back(rng_() % 17);
  std::vector<uint32_t> rep = RandomSubset(rng_, 0, 28, density(rng_));
  if (rep.empty()) rep.push_back(rng_() % 28);

  const std::vector<uint32_t>* sets[4] = {&main, &dist, &low, &rep};
  for (int t = 0; t < 4; ++t) {
    std::vector<uint8_t> l = RandomCompleteLengths(rng_, kTableSize[t], *sets[t]);
    std::copy(l.begin(), l.end(), lengths_.begin() + kTableBase[t]);
    codes_[t] = MakeCanonicalCode(l);
    present_[t] = *sets[t];
  }
  PutTables(out_, lengths_, keepPrevious, previous);
}

void StreamGenerator::Put(uint32_t table, uint32_t symbol) { codes_[table].Put(out_, symbol); }

uint32_t StreamGenerator::Pick(const std::vector<uint32_t>& present) {
  return present[rng_() % present.size()];
}

void StreamGenerator::Literal() { Put(0, Pick(literals_)); }

void StreamGenerator::PutDistance() {
  uint32_t d = Pick(present_[1]);
  Put(1, d);
  uint32_t b = DistanceExtraBits(d);
  if (b == 0) return;
  // Slots above 9 have at least 4 extra bits: the upper ones go out raw, the lowest 4 as a
  // low-distance symbol. After symbol 16 the next 15 such distances write no low symbol.
  if (d > 9) {
    if (b > 4) out_(rng_() & ((1u << (b - 4)) - 1), static_cast<int>(b - 4));
    if (lowRepeats_ > 0) {
      --lowRepeats_;
    } else {
      uint32_t l = Pick(present_[2]);
      Put(2, l);
      if (l == 16) lowRepeats_ = 15;
    }
  } else {
    out_(rng_() & ((1u << b) - 1), static_cast<int>(b));
  }
}

void StreamGenerator::LongMatch(uint32_t slot) {
  Put(0, 271 + slot);
  out_(rng_() & ((1u << kLengthExtra[slot]) - 1), kLengthExtra[slot]);
  PutDistance();
}

bool StreamGenerator::MatchAt(uint32_t slot, uint32_t distance) {
  if (lowRepeats_ > 0) return false;
  // Walks the slots until one covers distance - 1. For 300 that is slot 16 with base 256 and 7
  // extra bits; the remaining 43 goes out as 2 in 3 bits and low symbol 11.
  uint32_t d = 0, base = 0;
  for (uint32_t next = 0; d < 60; ++d, base = next) {
    next = base + (1u << DistanceExtraBits(d));
    if (distance - 1 < next) break;
  }
  uint32_t b = DistanceExtraBits(d), extra = distance - 1 - base;
  Put(0, 271 + slot);
  out_(rng_() & ((1u << kLengthExtra[slot]) - 1), kLengthExtra[slot]);
  Put(1, d);
  if (d > 9) {
    if (b > 4) out_(extra >> 4, static_cast<int>(b - 4));
    Put(2, extra & 15);
  } else if (b > 0) {
    out_(extra, static_cast<int>(b));
  }
  return true;
}

void StreamGenerator::RepeatMatch(uint32_t k) {
  Put(0, 259 + k);
  uint32_t slot = Pick(present_[3]);
  Put(3, slot);
  out_(rng_() & ((1u << kLengthExtra[slot]) - 1), kLengthExtra[slot]);
}

void StreamGenerator::LastMatch() { Put(0, 258); }

void StreamGenerator::ShortMatch(uint32_t k) {
  Put(0, 263 + k);
  out_(rng_() & ((1u << kShortExtra[k]) - 1), kShortExtra[k]);
}

void StreamGenerator::RandomOp() {
  uint32_t r = rng_() % 100;
  // Without long slots every operation is a literal. Another empty set passes its share down the
  // chain, which ends in a literal.
  if (r < 55 || longSlots_.empty()) {
    Literal();
  } else if (r < 80) {
    LongMatch(Pick(longSlots_));
  } else if (r < 88 && !repeats_.empty()) {
    RepeatMatch(Pick(repeats_));
  } else if (r < 92 && hasLast_) {
    LastMatch();
  } else if (!shorts_.empty()) {
    ShortMatch(Pick(shorts_));
  } else {
    Literal();
  }
}

void StreamGenerator::NewBlock() {
  // Still written with the old codes, so it must come before Tables replaces them.
  Put(0, 256);
  out_(1, 1);  // new tables follow
  Tables(rng_() % 2 == 0);
}

void StreamGenerator::EndOfFile(bool newTablesNext) {
  Put(0, 256);
  out_(0, 1)(newTablesNext ? 1 : 0, 1);
}

void StreamGenerator::StandardFilterRecord(uint32_t number, bool isNew, uint32_t kind,
                                           uint32_t offset, uint32_t length) {
  // Delta, RGB and audio take a parameter (channels, width) in register 0.
  bool withRegister = kind == StandardDelta || kind == StandardRgb || kind == StandardAudio;
  uint32_t first = 0x80 | 0x20 | (withRegister ? 0x10 : 0);  // number, length, registers
  PutBits body;
  PutNumber(body, number + 1);  // explicit number (0 would discard all filters)
  PutNumber(body, offset);
  PutNumber(body, length);
  if (withRegister) {
    body(1, 7);  // register mask: the last bit read is R[0]
    PutNumber(body, kind == StandardRgb ? 3 * 16 : 3);
  }
  if (isNew) {
    uint8_t program[kMaxStandardProgramLength];
    uint32_t programLength = 0;
    StandardFilterProgram(static_cast<StandardFilter>(kind), program, &programLength);
    PutNumber(body, programLength);
    for (uint32_t i = 0; i < programLength; ++i) body.Byte(program[i]);
  }
  std::vector<uint8_t> bytes = body.Bytes();
  Put(0, 257);
  uint32_t n = static_cast<uint32_t>(bytes.size());
  // The low three bits of the first byte give the body size: up to 6 bytes as n - 1, up to 262 as
  // 6 and one more byte, above that as 7 and 16 bits. A body of 30 bytes gives 6, then 23.
  if (n <= 6) {
    out_(first | (n - 1), 8);
  } else if (n < 7 + 256) {
    out_(first | 6, 8)(n - 7, 8);
  } else {
    out_(first | 7, 8)(n, 16);
  }
  for (uint8_t b : bytes) out_(b, 8);
}

std::vector<uint8_t> StreamGenerator::TakeItem() {
  std::vector<uint8_t> bytes = out_.Bytes();
  // Only the writer restarts; codes and lengths stay, so a following solid item can go on without
  // new tables.
  out_ = PutBits();
  return bytes;
}

}  // namespace kez::test
