// LzSegmentParser: turns one segment of an LZ stream into items, on its own.
//
// The encoder cuts its stream into segments at fixed offsets. A segment is
// parsed by a match finder filled with the window of bytes before it, from an
// empty distance history and default prices that then follow the segment's
// own statistics. What it finds depends on those bytes alone, so segments may
// be parsed one after the other or side by side on threads, and the stream
// comes out the same.
//
// The items' repeat codes stay right in the whole stream: a history that
// starts empty only ever holds distances the segment itself used, each in
// the slot it has in the decoder's history too (both move the same distances
// the same way), and the parsers only name slots that hold a distance; the
// same holds for the last length.
//
// The parsers themselves are in lz_encoder_parse.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pack/lz_encoder.h"
#include "pack/match_finder.h"
#include "support/growable_array.h"
#include "support/memory.h"

namespace kez {

// Segment items as the parser hands them over. They are LzItems, except that
// literals come in runs: a kLiteral item with a nonzero length stands for
// that many literals, the segment's bytes from offset `distance` on. A
// kFilter item stands for the filter record of cut number `distance`.
class LzSegmentParser {
 public:
  // `segment`: the longest segment parsed.
  LzSegmentParser(const LzLevelParams& params, uint32_t segment);
  LzSegmentParser(const LzSegmentParser&) = delete;
  LzSegmentParser& operator=(const LzSegmentParser&) = delete;

  // data[0, history) is the window before the segment (at most the LZ
  // window), data[history, history + size) the segment. `cuts`: offsets in
  // the segment, ascending and below `size`, where a filter record goes
  // (no item reaches over one).
  void Parse(const uint8_t* data, uint32_t history, uint32_t size, const uint32_t* cuts,
             size_t cutCount, GrowableArray<LzItem>& out);
  // Goes on with the segment of the last Parse (and Continue calls), with
  // the state the parse ended in: `data` holds the window and the bytes
  // parsed so far as before (the buffer may have moved) and more after them,
  // `size` bytes in all; the items of the new bytes go to `out`, their
  // literal offsets and `cuts` counted from the first new byte. The
  // segment's bytes in all must not pass the longest segment.
  void Continue(const uint8_t* data, uint32_t size, const uint32_t* cuts, size_t cutCount,
                GrowableArray<LzItem>& out);

  // The heap a parser takes (for memory budgets).
  static size_t MemoryFor(const LzLevelParams& params, uint32_t segment);

  uint64_t Repairs() const { return finder_.Repairs(); }
  uint64_t ReplayMisses() const { return replayMisses_; }
  size_t MemoryUse() const;

 private:
  void ParseTo(uint32_t end, const uint32_t* cuts, size_t cutCount);
  void ParseSegment(uint32_t end);
  void ParseGreedy(uint32_t end);
  void ParseFast(uint32_t end);
  void ParseOptimal(uint32_t end);
  void ParseOptimalPass(uint32_t end, bool record, bool replay);
  void CommitItems(const LzItem* items, size_t count);
  void AddItem(const LzItem& item);
  void AddLiteral(uint8_t byte);
  // The next `count` bytes of the segment as literals (the same as that many
  // AddLiteral calls, in one pass).
  void AddLiteralRun(uint32_t count);
  void ClosePriceChunk();
  // A block that reached the most items a block holds: its counts become the
  // previous block's, and the next one starts empty.
  void CloseFullBlock();
  // The optimal parser skips at its largest step: far into data without
  // matches, where prices barely matter.
  bool SkippingFar() const;

  LzLevelParams params_;
  MatchFinder finder_;
  GrowableArray<LzItem>* out_ = nullptr;
  uint32_t segmentPos_ = 0;  // finder position of the segment's first byte
  uint32_t cursor_ = 0;      // finder position after the items added so far

  // Parse state: the decoder's as far as the segment made it, and prices
  // from the segment's statistics.
  LzParseState state_{};
  LzPrices prices_{};
  uint32_t missRun_ = 0;  // searches in a row without a match
  // Searches left that look through the sparse index a byte apart (at the
  // start of a piece that looks incompressible).
  uint32_t probes_ = 0;
  // Statistics as the block splitter will see them: the run of chunks that
  // would form one block, the open chunk, and the block before.
  LzStats blockStats_{};
  LzStats chunkStats_{};
  LzStats lastBlockStats_{};
  bool haveLastBlock_ = false;
  size_t blockCount_ = 0;
  size_t chunkCount_ = 0;
  uint32_t piece_;      // bytes parsed between price updates
  // The last chunks of the block, where the splitter may start a new one.
  static constexpr int kMaxLookback = kLzMaxLookback;
  static constexpr uint32_t kLookbackEvery = kLzLookbackEvery;
  struct PriceMark {
    LzStats stats;
    size_t count;
  };
  int lookback_;
  PriceMark marks_[kMaxLookback];  // a ring from markFirst_ on
  int markFirst_ = 0;
  int markCount_ = 0;
  PriceMark& Mark(int k) { return marks_[(markFirst_ + k) % kMaxLookback]; }
  size_t blockChunks_ = 0;  // chunks in the block
  uint32_t closes_ = 0;     // chunks closed (older marks every few)
  size_t chunkItems_;  // as the encoder's block splitter

  // Parser scratch.
  GrowableArray<LzItem> parseItems_;
  struct OptNode;
  HeapBuffer<OptNode> opt_;
  GrowableArray<LzMatch> matchCache_;
  GrowableArray<uint32_t> matchCacheIndex_;
  uint64_t replayMisses_ = 0;
  // Bits a byte the recent second passes saved (see ParseOptimal), and the
  // pieces they were left out of.
  double secondPassWorth_ = 1;
  uint32_t secondPassProbe_ = 0;
};

// Items are added in stream order; `cursor_` follows the bytes they cover, so
// that literals can be handed over as runs of the segment's bytes. Inline:
// the parsers call these for every literal.
inline void LzSegmentParser::AddLiteral(uint8_t byte) {
  chunkStats_.main[byte]++;
  if (++chunkCount_ >= chunkItems_) ClosePriceChunk();
  uint32_t offset = cursor_++ - segmentPos_;
  GrowableArray<LzItem>& out = *out_;
  size_t n = out.Count();
  if (n > 0) {
    LzItem& last = out[n - 1];
    if (last.kind == LzItemKind::kLiteral && last.length < 0xFFFF && last.distance + last.length == offset) {
      last.length++;
      return;
    }
  }
  out.Push({1, LzItemKind::kLiteral, byte, offset});
}

inline void LzSegmentParser::AddItem(const LzItem& item) {
  if (item.kind == LzItemKind::kLiteral) {
    AddLiteral(item.literal);
    return;
  }
  ApplyLzItem(state_, item);
  chunkStats_.AddItem(item);
  if (++chunkCount_ >= chunkItems_) ClosePriceChunk();
  out_->Push(item);
  if (item.kind != LzItemKind::kFilter) cursor_ += item.length;
}

}  // namespace kez
