// LzSegmentParser: the frame around the parsers (lz_encoder_parse.cpp) for
// one segment: filling the match finder, the pieces between filter records,
// price updates from the segment's statistics, and the items handed over.
#include "pack/lz_segment_parser.h"

#include <cassert>

namespace kez {

namespace {


}  // namespace

LzSegmentParser::LzSegmentParser(const LzLevelParams& params, uint32_t segment)
    : params_(params),
      piece_(params.pricePiece < 1024 ? 1024 : params.pricePiece),
      lookback_(params.blockLookback < 1 ? 1 : params.blockLookback > kMaxLookback ? kMaxLookback : params.blockLookback),
      chunkItems_(params.blockChunk < 256            ? 256
                  : params.blockChunk > kLzChunkItems ? kLzChunkItems
                                                      : params.blockChunk) {
  finder_.Init(params_.finder, segment);
}

size_t LzSegmentParser::MemoryUse() const {
  return finder_.MemoryUse() + parseItems_.Capacity() * sizeof(LzItem) + opt_.Count() * 64 +
         matchCache_.Capacity() * sizeof(LzMatch) + matchCacheIndex_.Capacity() * 4;
}

size_t LzSegmentParser::MemoryFor(const LzLevelParams& params, uint32_t segment) {
  MatchFinder finder;
  finder.Init(params.finder, segment);
  size_t opt = params.parser == LzParser::kOptimal ? size_t{64} * (4096 + 2 * kLzMaxMatch + kLzMaxLiteralsThenRepeat + 4) : 0;
  return finder.MemoryUse() + opt;
}

void LzSegmentParser::Parse(const uint8_t* data, uint32_t history, uint32_t size,
                            const uint32_t* cuts, size_t cutCount, GrowableArray<LzItem>& out) {
  out_ = &out;
  out.Clear();
  state_ = {};
  prices_.Default();
  missRun_ = 0;
  probes_ = 0;
  secondPassWorth_ = 1;
  secondPassProbe_ = 0;
  blockStats_.Clear();
  chunkStats_.Clear();
  lastBlockStats_.Clear();
  haveLastBlock_ = false;
  blockCount_ = chunkCount_ = 0;
  markFirst_ = markCount_ = 0;
  blockChunks_ = 0;
  closes_ = 0;
  finder_.Prefill(data, history + size, history);
  segmentPos_ = cursor_ = finder_.Position();
  ParseTo(segmentPos_ + size, cuts, cutCount);
  out_ = nullptr;
}

void LzSegmentParser::Continue(const uint8_t* data, uint32_t size, const uint32_t* cuts, size_t cutCount,
                               GrowableArray<LzItem>& out) {
  out_ = &out;
  out.Clear();
  assert(cursor_ == finder_.Position() && size >= cursor_);
  finder_.Extend(data, size);
  segmentPos_ = cursor_;
  ParseTo(size, cuts, cutCount);
  out_ = nullptr;
}

void LzSegmentParser::ParseTo(uint32_t end, const uint32_t* cuts, size_t cutCount) {
  size_t cut = 0;
  while (finder_.Position() < end) {
    uint32_t pos = finder_.Position();
    if (cut < cutCount && segmentPos_ + cuts[cut] == pos) {
      AddItem({0, LzItemKind::kFilter, 0, static_cast<uint32_t>(cut)});
      cut++;
      continue;
    }
    // Pieces are counted from the segment's start, so they do not depend on
    // where the segment lies in the finder's buffer.
    uint32_t pieceEnd = end - pos > piece_ ? pos + piece_ : end;
    if (cut < cutCount && segmentPos_ + cuts[cut] < pieceEnd) pieceEnd = segmentPos_ + cuts[cut];
    ParseSegment(pieceEnd);
  }
  assert(cut == cutCount);
  finder_.KeepRecent();
}

void LzSegmentParser::ParseSegment(uint32_t end) {
  if (params_.parser == LzParser::kOptimal) {
    ParseOptimal(end);
  } else if (params_.parser == LzParser::kFast) {
    ParseFast(end);
  } else {
    ParseGreedy(end);
  }
}

// A literal item with a nonzero length in `items` is a run of that many
// bytes (see AddLiteralRun).
void LzSegmentParser::CommitItems(const LzItem* items, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (items[i].kind == LzItemKind::kLiteral && items[i].length > 0) {
      AddLiteralRun(items[i].length);
    } else {
      AddItem(items[i]);
    }
  }
}

void LzSegmentParser::AddLiteralRun(uint32_t count) {
  const uint8_t* bytes = finder_.Data();
  GrowableArray<LzItem>& out = *out_;
  while (count > 0) {
    // Up to the end of the price chunk, which may change the prices.
    size_t room = kLzChunkItems - chunkCount_;
    uint32_t n = count < room ? count : static_cast<uint32_t>(room);
    const uint8_t* p = bytes + cursor_;
    for (uint32_t i = 0; i < n; i++) chunkStats_.main[p[i]]++;
    chunkCount_ += n;
    uint32_t offset = cursor_ - segmentPos_;
    cursor_ += n;
    count -= n;
    while (n > 0) {
      size_t k = out.Count();
      if (k > 0 && out[k - 1].kind == LzItemKind::kLiteral && out[k - 1].length < 0xFFFF &&
          out[k - 1].distance + out[k - 1].length == offset) {
        LzItem& last = out[k - 1];
        uint32_t take = 0xFFFFu - last.length;
        if (take > n) take = n;
        last.length = static_cast<uint16_t>(last.length + take);
        offset += take;
        n -= take;
        continue;
      }
      uint32_t take = n < 0xFFFFu ? n : 0xFFFFu;
      out.Push({static_cast<uint16_t>(take), LzItemKind::kLiteral, bytes[segmentPos_ + offset], offset});
      offset += take;
      n -= take;
    }
    if (chunkCount_ >= kLzChunkItems) ClosePriceChunk();
  }
}

// The prices follow the statistics the way the block splitter will cut them:
// a chunk that pays for a table of its own starts a new block, and the
// prices come from the block so far.
// Far into data without matches the chunks join the block as they come and
// the prices stay (the few searches there find nothing to price, and the
// estimates of every chunk cost as much as the rest of the parse).
void LzSegmentParser::ClosePriceChunk() {
  if (markCount_ == lookback_) {
    markFirst_ = (markFirst_ + 1) % kMaxLookback;
    markCount_--;
  }
  Mark(markCount_++) = {chunkStats_, chunkCount_};
  blockChunks_++;
  if (blockCount_ > 0 && SkippingFar()) {
    blockStats_.Add(chunkStats_);
    blockCount_ += chunkCount_;
    chunkStats_.Clear();
    chunkCount_ = 0;
    if (blockCount_ >= kLzMaxBlockItems) CloseFullBlock();
    return;
  }
  if (blockCount_ == 0) {
    blockStats_ = chunkStats_;
  } else {
    // As the block splitter: a new block may start at one of the marked
    // chunks (not the block's first).
    LzStats merged = blockStats_;
    merged.Add(chunkStats_);
    uint64_t best = EstimateLzBlockBits(merged, false);
    int bestMark = -1;
    LzStats suffix, prefix, bestPrefix;
    suffix.Clear();
    int oldest = ++closes_ % kLookbackEvery == 0 ? 0 : markCount_ - 1;
    for (int k = markCount_ - 1; k >= oldest && blockChunks_ - (markCount_ - k) > 0; k--) {
      suffix.Add(Mark(k).stats);
      prefix = merged;
      prefix.Subtract(suffix);
      uint64_t apart = EstimateLzBlockBits(prefix, false) + EstimateLzBlockBits(suffix, true);
      if (apart < best) {
        best = apart;
        bestMark = k;
        bestPrefix = prefix;
      }
    }
    if (bestMark >= 0) {
      lastBlockStats_ = bestPrefix;
      haveLastBlock_ = true;
      merged.Subtract(bestPrefix);
      blockStats_ = merged;
      blockCount_ = 0;
      for (int k = bestMark; k + 1 < markCount_; k++) blockCount_ += Mark(k).count;
      markFirst_ = (markFirst_ + bestMark) % kMaxLookback;
      markCount_ -= bestMark;
      blockChunks_ = static_cast<size_t>(markCount_);
    } else {
      blockStats_ = merged;
    }
  }
  blockCount_ += chunkCount_;
  chunkStats_.Clear();
  chunkCount_ = 0;
  LzStats s = blockStats_;
  if (s.Total() < 4096 && haveLastBlock_) s.Add(lastBlockStats_);
  if (s.Total() >= 256) prices_.FromStats(s);
  if (blockCount_ >= kLzMaxBlockItems) CloseFullBlock();
}

void LzSegmentParser::CloseFullBlock() {
  lastBlockStats_ = blockStats_;
  haveLastBlock_ = true;
  blockStats_.Clear();
  blockCount_ = 0;
  markFirst_ = markCount_ = 0;
  blockChunks_ = 0;
}

}  // namespace kez
