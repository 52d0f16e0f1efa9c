// Writes random but well-formed LZ streams of format 2.9: complete random
// codes over random symbol subsets, every kind of main symbol with random
// extra bits, table changes with and without the delta base, filter records
// with standard programs, end-of-file codes. Used by the differential tests
// and to seed the fuzz corpus.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "unpack_test_util.h"

namespace kez::test {

// A complete prefix code over `symbols` (lengths 1..15), random shape.
std::vector<uint8_t> RandomCompleteLengths(std::mt19937& rng, uint32_t alphabet,
                                           const std::vector<uint32_t>& symbols);
// Random nonsense: every symbol gets a random length 0..15 (over-subscribed or
// incomplete as it falls), or a sparse set.
std::vector<uint8_t> RandomAnyLengths(std::mt19937& rng, uint32_t alphabet);

// The variable-length number code of filter records.
void PutNumber(PutBits& out, uint32_t value);

class StreamGenerator {
 public:
  explicit StreamGenerator(uint32_t seed) : rng_(seed) {}

  std::mt19937& Rng() { return rng_; }
  PutBits& Out() { return out_; }

  // A new table set (random symbol subsets, or every symbol with `full`;
  // `keepPrevious` makes the lengths deltas against the last set).
  void Tables(bool keepPrevious, bool full = false);
  void Literal();
  void LongMatch(uint32_t slot);   // main symbol 271 + slot
  // Main symbol 271 + slot with the given distance (1..4194304). Needs every
  // distance and low-distance symbol present (full tables); false, writing
  // nothing, while a low-distance repeat would decide the low bits.
  bool MatchAt(uint32_t slot, uint32_t distance);
  void RepeatMatch(uint32_t k);    // 259 + k
  void LastMatch();                // 258
  void ShortMatch(uint32_t k);     // 263 + k
  // One random operation, weighted like real data (mostly literals and
  // matches).
  void RandomOp();
  // Symbol 256 followed by new tables.
  void NewBlock();
  // Symbol 256 ending the item; `newTablesNext` sets the bit that makes the
  // next solid item start with tables.
  void EndOfFile(bool newTablesNext);
  // A filter record for a standard filter (E8 family, delta, ...), block
  // starting `offset` bytes ahead and `length` long.
  void StandardFilterRecord(uint32_t number, bool isNew, uint32_t kind, uint32_t offset,
                            uint32_t length);
  // Ends the current item's bytes and starts the next item's.
  std::vector<uint8_t> TakeItem();

 private:
  void Put(uint32_t table, uint32_t symbol);
  uint32_t Pick(const std::vector<uint32_t>& present);
  void PutDistance();

  std::mt19937 rng_;
  PutBits out_;
  std::vector<uint8_t> lengths_ = std::vector<uint8_t>(404, 0);
  CanonicalCode codes_[4];
  std::vector<uint32_t> present_[4];  // symbols with a code, per table
  std::vector<uint32_t> literals_, longSlots_, repeats_, shorts_;
  bool hasLast_ = false;
  int32_t lowRepeats_ = 0;
};

}  // namespace kez::test
