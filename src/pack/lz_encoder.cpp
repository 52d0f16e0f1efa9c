// LzEncoder driver: input buffering, filter stage, segments, blocks, table
// sets and symbol output. The parsers are in lz_encoder_parse.cpp (with the
// frame around them in lz_segment_parser.cpp), their threads in
// lz_segment_workers.cpp, the filter stage in lz_encoder_filters.cpp.
//
// Map:
//   levels, statistics and prices
//   item entry and block splitting (AddItem, CloseChunk)
//   block output (WriteBlock, low-distance repeats, table sets)
//   segments (Process, Dispatch, Commit) and threads
//   the item lifecycle (BeginFile, Encode, EndFile, mixing with PPM)
#include "pack/lz_encoder.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "pack/huffman_encoder.h"
#include "pack/lz_encoder_filters.h"
#include "pack/lz_segment_parser.h"
#include "pack/lz_segment_workers.h"

namespace kez {

using namespace lzformat;

namespace {

// The stream is parsed in segments of this size, counted from the item's
// start (and from the end of a stretch another coder put in the window).
constexpr uint32_t kDefaultSegment = kLzDefaultSegment;
constexpr uint32_t kMinSegment = 64u << 10;
// See NextSegmentEnd.
constexpr uint32_t kHeadSegments = 1;
// A held stream of many small items: more of them, since a segment there
// is parsed in pieces of items anyway.
constexpr uint32_t kHeldHeadSegments = 3;
// The filters plan whenever this many bytes wait unplanned (always at the
// same points of the stream, since what they decide depends on how much they
// see).
constexpr uint32_t kPlanStep = 1u << 20;
constexpr uint32_t kPlanRegion = LzFilterStage::kPlanRegion;
static_assert(kPlanRegion <= kPlanStep, "a region fits where the buffer makes room for a planning step");
// Regions with the planners at most, by their threads.
constexpr int kMaxPlanThreads = 8;
constexpr size_t kMaxBlockItems = kLzMaxBlockItems;

}  // namespace

// ---------------------------------------------------------------------------
// Levels, statistics and prices

LzLevelParams LzLevel(int level) {
  LzLevelParams p;
  MatchFinderParams& f = p.finder;
  switch (level <= 1 ? 1 : level >= 5 ? 5 : level) {
    // Levels 1 to 3 keep their rows within 2 MB (65,536 rows of 32 or 64
    // bytes), about what one core's second-level cache holds: beyond that
    // every insertion waits for memory, and the time per byte doubles.
    case 1:
      f.kind = MatchFinderKind::kHashRows;
      f.hashBits = 16;
      f.depth = 4;
      f.niceLength = 32;
      f.shortTables = false;
      p.parser = LzParser::kFast;
      p.matchInsert = 1;
      p.skipShift = 4;
      p.dataFilters = false;
      f.prefillFull = 256u << 10;
      break;
    case 2:
      f.kind = MatchFinderKind::kHashRows;
      f.hashBits = 16;
      f.depth = 4;
      f.niceLength = 32;
      f.shortTables = false;
      p.parser = LzParser::kGreedy;
      p.matchInsert = 4;
      f.prefillFull = 512u << 10;
      break;
    case 3:
      f.kind = MatchFinderKind::kHashRows;
      f.hashBits = 16;
      f.depth = 8;
      f.goodLength = 32;
      f.niceLength = 32;
      f.shortTables = false;
      p.parser = LzParser::kLazy;
      p.lazyLength = 8;
      p.matchInsert = 4;
      f.prefillFull = 1u << 20;
      break;
    case 4:
      // The optimal parse over the rows' matches: most of what the trees
      // would find, at half their cost.
      f.kind = MatchFinderKind::kHashRows;
      f.hashBits = 17;
      f.depth = 16;
      f.goodLength = 259;
      f.niceLength = 64;
      p.parser = LzParser::kOptimal;
      p.optimalPasses = 1;
      p.skipShift = 4;
      f.sparseIndex = true;
      f.prefillFull = 1u << 20;
      break;
    default:
      // Trees pay here: every length's nearest match. A second parsing pass
      // everywhere gained 0.35 % on x86 code for half again the parser's
      // instructions; only where the first parse's prices misfit the piece
      // by a fifth of a bit a byte and second passes pay (10 to 20 % of the
      // pieces of code, a tenth of those of samples) it gains 0.2 % on
      // code and 0.5 % on images for about 2 % more time. Deeper searches
      // gain less.
      f.kind = MatchFinderKind::kBinaryTree;
      f.hashBits = 20;
      f.depth = 24;
      f.niceLength = 80;
      p.parser = LzParser::kOptimal;
      p.optimalPasses = 2;
      p.secondPassGain = 0.2f;
      p.skipShift = 4;
      // Tables follow the data closely: in code, literals cost 8.5 bits
      // and their counts shift from one stretch to the next.
      p.blockChunk = 1024;
      p.blockLookback = 8;
      // Prices from the statistics so far for every window of the parse.
      p.pricePiece = 4096;
      f.sparseIndex = true;
      // Code often differs from an earlier copy in a byte or a few (a
      // register, an offset) and then goes on as before. Up to four bytes
      // in between: x86 code 0.35 % smaller than with one, for about 3 %
      // more instructions; seven gained 0.02 % more.
      p.literalsThenRepeat = 4;
      // Each tree insertion costs a search: the window is filled fully over
      // less of it.
      f.prefillFull = 256u << 10;
      break;
  }
  return p;
}

void LzStats::Clear() { std::memset(this, 0, sizeof(*this)); }

void LzStats::Subtract(const LzStats& other) {
  for (int i = 0; i < kMainSymbols; i++) main[i] -= other.main[i];
  for (int i = 0; i < kDistanceSymbols; i++) distance[i] -= other.distance[i];
  for (int i = 0; i < kLowSymbols; i++) low[i] -= other.low[i];
  for (int i = 0; i < kRepLengthSymbols; i++) repLength[i] -= other.repLength[i];
}

void LzStats::Add(const LzStats& other) {
  for (int i = 0; i < kMainSymbols; i++) main[i] += other.main[i];
  for (int i = 0; i < kDistanceSymbols; i++) distance[i] += other.distance[i];
  for (int i = 0; i < kLowSymbols; i++) low[i] += other.low[i];
  for (int i = 0; i < kRepLengthSymbols; i++) repLength[i] += other.repLength[i];
}

uint64_t LzStats::Total() const {
  uint64_t t = 0;
  for (int i = 0; i < kMainSymbols; i++) t += main[i];
  return t;
}

namespace {

// log2 of a count, from a table of the first 4,096 and, above, of the top
// 12 bits (within 0.001 bit): prices and block estimates are recomputed
// every few thousand items, and the library's log2 was a fifth of the time
// over data without matches.
constexpr int kLog2TableBits = 12;

const float* Log2Table() {
  static const float* table = [] {
    static float t[1 << kLog2TableBits];
    t[0] = 0;
    for (int i = 1; i < (1 << kLog2TableBits); i++) t[i] = static_cast<float>(std::log2(i));
    return t;
  }();
  return table;
}

double Log2Count(const float* table, uint64_t x) {
  if (x < (uint64_t{1} << kLog2TableBits)) return table[x];
  int shift = 63 - __builtin_clzll(x) - (kLog2TableBits - 1);
  return shift + static_cast<double>(table[x >> shift]);
}

// Prices of one alphabet: -log2 of the smoothed probability, in 1/16 bit,
// kept between 1 and 15 bits (the code length limit). Counts get half a
// count each: log2(2 * total + count) - log2(2 * freq + 1).
void AlphabetPrices(const uint32_t* freqs, int count, uint32_t* prices) {
  const float* table = Log2Table();
  uint64_t total = 0;
  for (int i = 0; i < count; i++) total += freqs[i];
  double top = Log2Count(table, 2 * total + static_cast<uint64_t>(count));
  for (int i = 0; i < count; i++) {
    double bits = top - Log2Count(table, 2 * uint64_t{freqs[i]} + 1);
    if (bits < 1) bits = 1;
    if (bits > 15) bits = 15;
    prices[i] = static_cast<uint32_t>(bits * 16 + 0.5);
  }
}

}  // namespace

void LzPrices::FromStats(const LzStats& stats) {
  AlphabetPrices(stats.main, kMainSymbols, main);
  AlphabetPrices(stats.distance, kDistanceSymbols, distance);
  AlphabetPrices(stats.low, kLowSymbols, low);
  uint32_t rep[kRepLengthSymbols];
  AlphabetPrices(stats.repLength, kRepLengthSymbols, rep);
  for (uint32_t v = 0; v < 256; v++) {
    int slot = LengthSlot(v);
    matchLength[v] = main[kMatchFirst + slot] + 16 * kLengthExtraBits[slot];
    repLength[v] = rep[slot] + 16 * kLengthExtraBits[slot];
  }
}

// A start model before any statistics: literals near 8 bits, short lengths
// and near distances cheaper than long and far ones.
void LzPrices::Default() {
  LzStats s;
  s.Clear();
  for (int i = 0; i < 256; i++) s.main[i] = 24;
  s.main[kEndOfBlock] = 1;
  s.main[kRepeatLast] = 8;
  for (int k = 0; k < 4; k++) s.main[kRepeatFirst + k] = 64 >> k;
  for (int k = 0; k < 8; k++) s.main[kShortFirst + k] = 16;
  for (int i = 0; i < 28; i++) s.main[kMatchFirst + i] = 256 / (i + 2);
  for (int i = 0; i < kDistanceSymbols; i++) s.distance[i] = 64;
  for (int i = 0; i < kLowSymbols - 1; i++) s.low[i] = 16;
  for (int i = 0; i < kRepLengthSymbols; i++) s.repLength[i] = 128 / (i + 2);
  FromStats(s);
}

// ---------------------------------------------------------------------------
// Construction

LzEncoder::LzEncoder(int level, uint32_t segment)
    : LzEncoder(LzLevel(level), segment) {
  level_ = level < 1 ? 1 : level > 5 ? 5 : level;
}

LzEncoder::LzEncoder(const LzLevelParams& params, uint32_t segment)
    : level_(0),
      params_(params),
      segment_(segment == 0 ? kDefaultSegment : segment < kMinSegment ? kMinSegment : segment),
      blocks_(params.blockChunk, params.blockLookback) {
  stream_.Allocate(size_t{kLzWindowSize} + segment_ + kPlanStep);
  filters_ = new LzFilterStage(params_.x86Filters, params_.dataFilters);
  workers_ = new LzWorkers(params_, segment_, 1, CommitJob, this);
  transforms_ = new LzTransformQueue(false);
  planners_ = new LzPlanQueue(params_.x86Filters, params_.dataFilters, 0);
  SetRegionSlots(1);
  firstPart_ = new LzFilterRegion;
  openJob_ = new LzSegmentJob;
}

LzEncoder::~LzEncoder() {
  delete openJob_;
  // The planners are done with the regions before these go.
  delete planners_;
  delete firstPart_;
  for (LzFilterRegion*& region : regions_) {
    delete region;
    region = nullptr;
  }
  delete transforms_;
  delete workers_;
  delete filters_;
}

size_t LzEncoder::MemoryUse() const {
  const LzSegmentJob& open = *openJob_;
  return stream_.Count() + spare_.Count() + blocks_.MemoryUse() + filters_->MemoryUse() + workers_->MemoryUse() +
         open.items.Capacity() * sizeof(LzItem) + open.records.Capacity() +
         transforms_->MemoryUse() + transformStarts_.Capacity() * sizeof(uint64_t) + RegionMemory() +
         planners_->MemoryUse() + heldEnds_.Capacity() * sizeof(HeldEnd) + heldCutAt_.Capacity() * sizeof(uint64_t) +
         heldRecords_.Capacity() + heldRecordEnds_.Capacity() * sizeof(uint32_t);
}

size_t LzEncoder::RegionMemory() const {
  size_t n = 0;
  for (int i = 0; i < regionSlots_; i++) {
    const LzFilterRegion& region = *regions_[i];
    n += region.data.Count() + region.blocks.Capacity() * sizeof(LzFilterBlock);
  }
  return n;
}

uint64_t LzEncoder::MatchFinderRepairs() const { return workers_->Repairs(); }
uint64_t LzEncoder::ReplayMisses() const { return workers_->ReplayMisses(); }

// ---------------------------------------------------------------------------
// Items and block splitting

namespace {

// count * log2(count) for the counts of the log2 table.
const float* CountBitsTable() {
  static const float* table = [] {
    static float t[1 << kLog2TableBits];
    t[0] = 0;
    for (int i = 1; i < (1 << kLog2TableBits); i++) t[i] = static_cast<float>(i * std::log2(i));
    return t;
  }();
  return table;
}

// Extra bits are left out of the estimate: they do not depend on the tables.
// The block splitter asks for many of these (every chunk against several
// earlier cut points): four sums side by side, and no branch on empty
// counts.
double EntropyBits(const uint32_t* f, int n, int* used) {
  const float* log2Table = Log2Table();
  const float* countBits = CountBitsTable();
  auto term = [&](uint32_t c) {
    return c < (1u << kLog2TableBits) ? static_cast<double>(countBits[c]) : c * Log2Count(log2Table, c);
  };
  uint64_t total = 0;
  int nonzero = 0;
  double sum[4] = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; k++) {
      uint32_t c = f[i + k];
      total += c;
      nonzero += c != 0;
      sum[k] += term(c);
    }
  }
  for (; i < n; i++) {
    total += f[i];
    nonzero += f[i] != 0;
    sum[0] += term(f[i]);
  }
  *used += nonzero;
  double all = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  return total > 0 ? static_cast<double>(total) * Log2Count(log2Table, total) - all : 0;
}

}  // namespace

uint64_t EstimateLzBlockBits(const LzStats& s, bool withTable) {
  int used = 0;
  double bits = EntropyBits(s.main, kMainSymbols, &used) +
                EntropyBits(s.distance, kDistanceSymbols, &used) +
                EntropyBits(s.low, kLowSymbols, &used) +
                EntropyBits(s.repLength, kRepLengthSymbols, &used);
  // The table set: a start and about 2.75 bits a code length in use (the
  // lengths are run- and delta-coded; x86 code's table sets came out at
  // about 1,100 bits). Weighed higher, the splitter kept blocks together
  // where new tables paid.
  if (withTable) bits += 120 + 2.75 * used;
  return static_cast<uint64_t>(bits);
}

namespace {
constexpr auto EstimateBlockBits = EstimateLzBlockBits;
}  // namespace

void LzCounters::Add(const LzCounters& o) {
  blocks += o.blocks;
  reusedTables += o.reusedTables;
  filterRecords += o.filterRecords;
  lowRepeats += o.lowRepeats;
  segments += o.segments;
  codedSegments += o.codedSegments;
}

LzBlockWriter::LzBlockWriter(size_t chunkItems, int lookback)
    : chunkItems_(chunkItems < 256 ? 256 : chunkItems > kChunkItems ? kChunkItems : chunkItems),
      lookback_(lookback < 1 ? 1 : lookback > kMaxLookback ? kMaxLookback : lookback),
      refine_(lookback_ > 1) {
  blockItems_.Grow(chunkItems_ * 4);
  blockItems_.Clear();
  blockStats_.Clear();
  chunkStats_.Clear();
}

size_t LzBlockWriter::MemoryUse() const {
  return blockItems_.Capacity() * sizeof(LzItem) + farLow_.Capacity() + filterRecords_.Capacity() + (64u << 10) +
         sizeof(*this);
}

size_t LzBlockWriter::MemoryFor() {
  // Block items (a block ends at the chunk that reaches the largest count),
  // their far matches' low bits, the bit writer's stage, the writer itself
  // (its chunks' statistics).
  return (kMaxBlockItems + kChunkItems) * (sizeof(LzItem) + 1) + (64u << 10) + sizeof(LzBlockWriter);
}

void LzBlockWriter::ResetStream() {
  std::memset(prevLengths_, 0, sizeof(prevLengths_));
  std::memset(curLengths_, 0, sizeof(curLengths_));
  tablesInEffect_ = false;
  lowPrev_ = lowRepeats_ = 0;
}

void LzBlockWriter::ClearItems() {
  ClearBlock();
  filterRecords_.Clear();
}

void LzBlockWriter::AddFilterRecord(const uint8_t* record, uint32_t size) {
  uint32_t offset = static_cast<uint32_t>(filterRecords_.Count());
  filterRecords_.Grow(size);
  if (size) std::memcpy(filterRecords_.Data() + offset, record, size);
  AddItem({static_cast<uint16_t>(size), LzItemKind::kFilter, 0, offset});
}

// Ends the open chunk: either it joins the block, or the block so far ends
// and the chunk starts the next one.
void LzBlockWriter::CloseChunk(bool force) {
  size_t count = blockItems_.Count();
  if (count > chunkStart_) {
    // The new chunk's mark; the oldest goes when there are too many.
    if (markCount_ == lookback_) {
      markFirst_ = (markFirst_ + 1) % kMaxLookback;
      markCount_--;
    }
    Mark(markCount_++) = {chunkStart_, chunkFarStart_, chunkStats_};
    if (refine_) {
      if (recentCount_ == kRecentChunks) {
        recentFirst_ = (recentFirst_ + 1) % kRecentChunks;
        recentCount_--;
      }
      recent_[(recentFirst_ + recentCount_++) % kRecentChunks] = Mark(markCount_ - 1);
      if (pendItems_ > 0 && nextHeadCount_ < kRefineChunks) nextHead_[nextHeadCount_++] = Mark(markCount_ - 1);
    }
    if (chunkStart_ == pendItems_) {
      blockStats_.Add(chunkStats_);
    } else {
      LzStats merged = blockStats_;
      merged.Add(chunkStats_);
      uint64_t together = EstimateBlockBits(merged, false);
      // A new block may start at any of the marked chunks: the one that
      // saves most, if any does.
      uint64_t best = together;
      int bestMark = -1;
      LzStats suffix, prefix, bestPrefix;
      suffix.Clear();
      // The older marks every few chunks only (each stays marked for
      // several): the estimates are the splitter's main cost where every
      // byte is an item.
      int oldest = ++closes_ % kLookbackEvery == 0 ? 0 : markCount_ - 1;
      for (int k = markCount_ - 1; k >= oldest && Mark(k).item > pendItems_; k--) {
        suffix.Add(Mark(k).stats);
        prefix = merged;
        prefix.Subtract(suffix);
        uint64_t apart = EstimateBlockBits(prefix, false) + EstimateBlockBits(suffix, true);
        if (apart < best) {
          best = apart;
          bestMark = k;
          bestPrefix = prefix;
        }
      }
      if (bestMark >= 0) {
        size_t head = Mark(bestMark).item;
        size_t farHead = Mark(bestMark).far;
        markFirst_ = (markFirst_ + bestMark) % kMaxLookback;
        markCount_ -= bestMark;
        merged.Subtract(bestPrefix);
        blockStats_ = merged;
        EndBlockAt(head, farHead, bestPrefix);
      } else {
        blockStats_ = merged;
      }
    }
    chunkStart_ = blockItems_.Count();
    chunkFarStart_ = farLow_.Count();
    chunkStats_.Clear();
  }
  if ((force && blockItems_.Count() > 0) || blockItems_.Count() >= kMaxBlockItems) WriteAll(false);
}

void LzBlockWriter::EndBlockAt(size_t head, size_t farHead, const LzStats& stats) {
  if (!refine_) {
    WriteBlock(head, stats, farHead);
    DropFront(head, farHead);
    return;
  }
  if (pendItems_ == 0) {
    HoldBack(head, farHead, stats);
    return;
  }
  LzStats total = pendStats_;
  total.Add(stats);
  size_t cut = 0, farCut = 0;
  LzStats before;
  if (!Reweigh(head, stats, cut, farCut, before)) {
    HoldBack(head, farHead, total);
    return;
  }
  WriteBlock(cut, before, farCut);
  DropFront(cut, farCut);
  total.Subtract(before);
  HoldBack(head - cut, farHead - farCut, total);
}

bool LzBlockWriter::Reweigh(size_t head, const LzStats& stats, size_t& cut, size_t& farCut,
                            LzStats& before) const {
  LzStats total = pendStats_;
  total.Add(stats);
  // As the splitter decided, unless another boundary or none saves more.
  uint64_t best = EstimateBlockBits(pendStats_, false) + EstimateBlockBits(stats, true);
  cut = pendItems_;
  farCut = pendFar_;
  before = pendStats_;
  bool apart = true;
  uint64_t one = EstimateBlockBits(total, false);
  if (one < best) {
    best = one;
    apart = false;
  }
  LzStats left, right;
  auto weigh = [&](const ChunkMark& at) {
    right = total;
    right.Subtract(left);
    uint64_t bits = EstimateBlockBits(left, false) + EstimateBlockBits(right, true);
    if (bits < best) {
      best = bits;
      apart = true;
      cut = at.item;
      farCut = at.far;
      before = left;
    }
  };
  // Earlier: the held block's last chunks go to the next block.
  left = pendStats_;
  for (int k = pendTailCount_ - 1; k >= 0 && pendTail_[k].item > 0; k--) {
    left.Subtract(pendTail_[k].stats);
    weigh(pendTail_[k]);
  }
  // Later: the next block's first chunks join the held one.
  left = pendStats_;
  for (int k = 0; k < nextHeadCount_ && nextHead_[k].item < head; k++) {
    if (nextHead_[k].item > pendItems_) weigh(nextHead_[k]);
    left.Add(nextHead_[k].stats);
  }
  return apart;
}

void LzBlockWriter::HoldBack(size_t end, size_t farEnd, const LzStats& stats) {
  pendItems_ = end;
  pendFar_ = farEnd;
  pendStats_ = stats;
  pendTailCount_ = nextHeadCount_ = 0;
  // The recent chunks before `end` (the last kRefineChunks of them) and after.
  int before = 0;
  while (before < recentCount_ && Recent(before).item < end) before++;
  for (int k = before > kRefineChunks ? before - kRefineChunks : 0; k < before; k++) {
    pendTail_[pendTailCount_++] = Recent(k);
  }
  for (int k = before; k < recentCount_ && nextHeadCount_ < kRefineChunks; k++) nextHead_[nextHeadCount_++] = Recent(k);
}

void LzBlockWriter::DropFront(size_t count, size_t far) {
  size_t items = blockItems_.Count();
  if (items > count) std::memmove(blockItems_.Data(), blockItems_.Data() + count, (items - count) * sizeof(LzItem));
  blockItems_.Shrink(items - count);
  size_t farCount = farLow_.Count();
  if (farCount > far) std::memmove(farLow_.Data(), farLow_.Data() + far, farCount - far);
  farLow_.Shrink(farCount - far);
  chunkStart_ -= count;
  chunkFarStart_ -= far;
  for (int k = 0; k < markCount_; k++) {
    Mark(k).item -= count;
    Mark(k).far -= far;
  }
  // Chunks before the cut are gone.
  auto shift = [&](ChunkMark* marks, int& n) {
    int kept = 0;
    for (int k = 0; k < n; k++) {
      if (marks[k].item < count) continue;
      marks[kept] = marks[k];
      marks[kept].item -= count;
      marks[kept].far -= far;
      kept++;
    }
    n = kept;
  };
  // The ring's oldest chunks are the ones before the cut.
  while (recentCount_ > 0 && Recent(0).item < count) {
    recentFirst_ = (recentFirst_ + 1) % kRecentChunks;
    recentCount_--;
  }
  for (int k = 0; k < recentCount_; k++) {
    ChunkMark& m = recent_[(recentFirst_ + k) % kRecentChunks];
    m.item -= count;
    m.far -= far;
  }
  shift(pendTail_, pendTailCount_);
  shift(nextHead_, nextHeadCount_);
  pendItems_ = pendItems_ > count ? pendItems_ - count : 0;
  pendFar_ = pendFar_ > far ? pendFar_ - far : 0;
}

void LzBlockWriter::WriteAll(bool complete) {
  size_t count = blockItems_.Count();
  if (pendItems_ > 0) {
    size_t cut = 0, farCut = 0;
    LzStats before;
    if (count == pendItems_) {
      // Nothing after the held block.
      WriteBlock(count, pendStats_, farLow_.Count(), complete);
    } else if (Reweigh(count, blockStats_, cut, farCut, before)) {
      LzStats rest = pendStats_;
      rest.Add(blockStats_);
      rest.Subtract(before);
      WriteBlock(cut, before, farCut);
      DropFront(cut, farCut);
      WriteBlock(blockItems_.Count(), rest, farLow_.Count(), complete);
    } else {
      LzStats all = pendStats_;
      all.Add(blockStats_);
      WriteBlock(count, all, farLow_.Count(), complete);
    }
  } else {
    WriteBlock(count, blockStats_, farLow_.Count(), complete);
  }
  ClearBlock();
}

void LzBlockWriter::ClearBlock() {
  markFirst_ = markCount_ = 0;
  closes_ = 0;
  recentFirst_ = recentCount_ = pendTailCount_ = nextHeadCount_ = 0;
  pendItems_ = pendFar_ = 0;
  pendStats_.Clear();
  blockItems_.Clear();
  farLow_.Clear();
  chunkStart_ = 0;
  chunkFarStart_ = 0;
  blockStats_.Clear();
  chunkStats_.Clear();
}

// ---------------------------------------------------------------------------
// Block output

namespace {

struct TableCodes {
  uint16_t main[kMainSymbols];
  uint16_t distance[kDistanceSymbols];
  uint16_t low[kLowSymbols];
  uint16_t repLength[kRepLengthSymbols];
};

void MakeCodes(const uint8_t* lengths, TableCodes& codes) {
  BuildCanonicalCodes(lengths + kMainOffset, kMainSymbols, codes.main);
  BuildCanonicalCodes(lengths + kDistanceOffset, kDistanceSymbols, codes.distance);
  BuildCanonicalCodes(lengths + kLowOffset, kLowSymbols, codes.low);
  BuildCanonicalCodes(lengths + kRepLengthOffset, kRepLengthSymbols, codes.repLength);
}

// Decides, for every long-distance match of the block, whether its low value
// is coded, covered by a running repeat, or starts a repeat (symbol 16 when
// this and the next 15 long-distance matches of the block share the previous
// low value). Writes one entry per long-distance match: 0..15 the coded value,
// 16 the repeat symbol, 17 covered (no symbol).
constexpr uint8_t kLowCovered = 17;

void DecideLowSymbols(const uint8_t* far, size_t farCount, uint32_t prev, uint32_t repeats,
                      GrowableArray<uint8_t>& out) {
  out.Clear();
  out.Grow(farCount);
  if (farCount) std::memcpy(out.Data(), far, farCount);
  uint8_t* low = out.Data();
  size_t n = out.Count();
  for (size_t i = 0; i < n; i++) {
    if (repeats > 0) {
      repeats--;
      low[i] = kLowCovered;
      continue;
    }
    uint8_t value = low[i];
    if (value == prev && i + kLowRepeatCount < n) {
      bool run = true;
      for (size_t j = 1; j <= kLowRepeatCount && run; j++) run = low[i + j] == value;
      if (run) {
        low[i] = kLowRepeat;
        repeats = kLowRepeatCount;
        continue;
      }
    }
    prev = value;
  }
}

// The block's symbol counts from the counts AddItem made: only the low
// symbols differ (repeats replace some).
void CountFromStats(const LzStats& raw, const GrowableArray<uint8_t>& lowSymbols, LzStats& s) {
  s = raw;
  std::memset(s.low, 0, sizeof(s.low));
  for (size_t i = 0; i < lowSymbols.Count(); i++)
    if (lowSymbols[i] != kLowCovered) s.low[lowSymbols[i]]++;
  s.main[kEndOfBlock]++;
}

#ifndef NDEBUG
// The same counts straight from the items, to check the ones above.
[[maybe_unused]] void CountBlock(const LzItem* items, size_t count, const uint8_t* lowSymbols, LzStats& s) {
  s.Clear();
  size_t far = 0;
  for (size_t i = 0; i < count; i++) {
    const LzItem& item = items[i];
    if (item.kind == LzItemKind::kMatch) {
      uint32_t value = item.length - MinMatchLength(item.distance);
      s.main[kMatchFirst + LengthSlot(value)]++;
      uint32_t v = item.distance - 1;
      int slot = DistanceSlot(v);
      s.distance[slot]++;
      if (slot >= kLowDistanceSlotMin) {
        uint8_t sym = lowSymbols[far++];
        if (sym != kLowCovered) s.low[sym]++;
      }
    } else {
      s.AddItem(item);
    }
  }
  s.main[kEndOfBlock]++;
}
#endif

bool CodesAll(const LzStats& s, const uint8_t* lengths) {
  for (int i = 0; i < kMainSymbols; i++)
    if (s.main[i] && !lengths[kMainOffset + i]) return false;
  for (int i = 0; i < kDistanceSymbols; i++)
    if (s.distance[i] && !lengths[kDistanceOffset + i]) return false;
  for (int i = 0; i < kLowSymbols; i++)
    if (s.low[i] && !lengths[kLowOffset + i]) return false;
  for (int i = 0; i < kRepLengthSymbols; i++)
    if (s.repLength[i] && !lengths[kRepLengthOffset + i]) return false;
  return true;
}

uint64_t StatsBits(const LzStats& s, const uint8_t* lengths) {
  return CodedBits(s.main, lengths + kMainOffset, kMainSymbols) +
         CodedBits(s.distance, lengths + kDistanceOffset, kDistanceSymbols) +
         CodedBits(s.low, lengths + kLowOffset, kLowSymbols) +
         CodedBits(s.repLength, lengths + kRepLengthOffset, kRepLengthSymbols);
}

// `complete`: every symbol gets a code. Unused symbols count as a tiny
// fraction of a used one, so they take the longest codes and the used ones
// lose next to nothing.
void BuildTableLengths(const LzStats& s, uint8_t* lengths, bool complete = false) {
  auto build = [complete](const uint32_t* f, int n, uint8_t* out) {
    if (!complete) {
      BuildCodeLengths(f, n, kMaxCodeLength, out);
      return;
    }
    uint64_t total = 0;
    for (int i = 0; i < n; i++) total += f[i];
    uint64_t scale = total ? (uint64_t{1} << 31) / total : 1;
    if (scale > 4096) scale = 4096;
    if (scale < 1) scale = 1;
    uint32_t g[kMaxAlphabet];
    for (int i = 0; i < n; i++) g[i] = f[i] ? static_cast<uint32_t>(f[i] * scale) : 1;
    BuildCodeLengths(g, n, kMaxCodeLength, out);
  };
  build(s.main, kMainSymbols, lengths + kMainOffset);
  build(s.distance, kDistanceSymbols, lengths + kDistanceOffset);
  build(s.low, kLowSymbols, lengths + kLowOffset);
  build(s.repLength, kRepLengthSymbols, lengths + kRepLengthOffset);
}

}  // namespace

// Writes items [0, count) of the block as one block of the stream.
void LzBlockWriter::WriteBlock(size_t count, const LzStats& stats, size_t farCount, bool complete) {
  const LzItem* items = blockItems_.Data();
  GrowableArray<uint8_t> lowSymbols;
  LzStats s;
  uint8_t lengths[kTableLengths];

  // The block's symbols as a fresh table set would code them; the table set
  // in effect may serve instead (no table, no block end), with the low
  // distance repeat state it leaves behind.
  if (count == 0 && tablesInEffect_) return;
  GrowableArray<uint8_t> freshLow;
  LzStats fresh;
  const uint8_t* farLows = farLow_.Data();
  DecideLowSymbols(farLows, farCount, 0, 0, freshLow);
  CountFromStats(stats, freshLow, fresh);
#ifndef NDEBUG
  {
    LzStats check;
    CountBlock(items, count, freshLow.Data(), check);
    assert(std::memcmp(&check, &fresh, sizeof(check)) == 0);
  }
#endif
  bool freshLengths = false;
  bool reuse = false;
  if (tablesInEffect_) {
    bool sameLow = lowPrev_ == 0 && lowRepeats_ == 0;
    if (!sameLow) {
      DecideLowSymbols(farLows, farCount, lowPrev_, lowRepeats_, lowSymbols);
      CountFromStats(stats, lowSymbols, s);
    }
    const LzStats& kept = sameLow ? fresh : s;
    if (CodesAll(kept, curLengths_)) {
      uint64_t old = StatsBits(kept, curLengths_);
      BuildTableLengths(fresh, lengths);
      freshLengths = true;
      uint64_t renewed = StatsBits(fresh, lengths) + EstimateBlockBits(fresh, true) -
                         EstimateBlockBits(fresh, false) + 8;
      reuse = old <= renewed;
      if (reuse) {
        counters_.reusedTables++;
        if (sameLow) {
          s = fresh;
          lowSymbols.Grow(freshLow.Count());
          if (freshLow.Count() != 0) {
            std::memcpy(lowSymbols.Data(), freshLow.Data(), freshLow.Count());
          }
        }
      }
    }
  }

  if (!reuse) {
    s = fresh;
    lowSymbols.Clear();
    lowSymbols.Grow(freshLow.Count());
    if (freshLow.Count()) std::memcpy(lowSymbols.Data(), freshLow.Data(), freshLow.Count());
    if (!freshLengths || complete) BuildTableLengths(s, lengths, complete);
    if (tablesInEffect_) WriteTerminatorForNewBlock();
    WriteTableSet(lengths);
    counters_.blocks++;
    std::memcpy(curLengths_, lengths, kTableLengths);
    std::memcpy(prevLengths_, lengths, kTableLengths);
    tablesInEffect_ = true;
    lowPrev_ = 0;
    lowRepeats_ = 0;
  }

  TableCodes codes;
  MakeCodes(curLengths_, codes);
  const uint8_t* mainLen = curLengths_ + kMainOffset;
  const uint8_t* distLen = curLengths_ + kDistanceOffset;
  const uint8_t* lowLen = curLengths_ + kLowOffset;
  const uint8_t* repLen = curLengths_ + kRepLengthOffset;
  BitWriter& w = writer_;
  // Literals: code and length in one entry, and a run of them in a loop of
  // its own, so that the switch below is taken once per run.
  uint32_t literalCodes[256];
  for (int b = 0; b < 256; b++) literalCodes[b] = codes.main[b] | uint32_t{mainLen[b]} << 16;
  size_t far = 0;
  for (size_t i = 0; i < count; i++) {
    const LzItem& item = items[i];
    switch (item.kind) {
      case LzItemKind::kLiteral: {
        size_t k = i;
        do {
          uint32_t c = literalCodes[items[k].literal];
          w.PutBits(c & 0xFFFF, static_cast<int>(c >> 16));
        } while (++k < count && items[k].kind == LzItemKind::kLiteral);
        i = k - 1;
        break;
      }
      case LzItemKind::kMatch: {
        uint32_t value = item.length - MinMatchLength(item.distance);
        int ls = LengthSlot(value);
        w.PutBits(codes.main[kMatchFirst + ls], mainLen[kMatchFirst + ls]);
        w.PutBits(value - kLengthBase[ls], kLengthExtraBits[ls]);
        uint32_t v = item.distance - 1;
        int ds = DistanceSlot(v);
        w.PutBits(codes.distance[ds], distLen[ds]);
        uint32_t extra = v - kDistanceSlots.base[ds];
        int bits = kDistanceSlots.extraBits[ds];
        if (ds >= kLowDistanceSlotMin) {
          if (bits > 4) w.PutBits(extra >> 4, bits - 4);
          uint8_t sym = lowSymbols[far++];
          if (lowRepeats_ > 0) {
            assert(sym == kLowCovered && (extra & 15) == lowPrev_);
            lowRepeats_--;
          } else if (sym == kLowRepeat) {
            assert((extra & 15) == lowPrev_);
            w.PutBits(codes.low[kLowRepeat], lowLen[kLowRepeat]);
            lowRepeats_ = kLowRepeatCount;
            counters_.lowRepeats++;
          } else {
            w.PutBits(codes.low[sym], lowLen[sym]);
            lowPrev_ = sym;
          }
        } else {
          w.PutBits(extra, bits);
        }
        break;
      }
      case LzItemKind::kRepeat: {
        w.PutBits(codes.main[kRepeatFirst + item.literal], mainLen[kRepeatFirst + item.literal]);
        uint32_t value = item.length - 2;
        int ls = LengthSlot(value);
        w.PutBits(codes.repLength[ls], repLen[ls]);
        w.PutBits(value - kLengthBase[ls], kLengthExtraBits[ls]);
        break;
      }
      case LzItemKind::kRepeatLast:
        w.PutBits(codes.main[kRepeatLast], mainLen[kRepeatLast]);
        break;
      case LzItemKind::kShort: {
        int k = ShortSlot(item.distance);
        w.PutBits(codes.main[kShortFirst + k], mainLen[kShortFirst + k]);
        w.PutBits(item.distance - 1 - kShortDistanceBase[k], kShortDistanceExtraBits[k]);
        break;
      }
      case LzItemKind::kFilter: {
        counters_.filterRecords++;
        w.PutBits(codes.main[kFilterRecord], mainLen[kFilterRecord]);
        const uint8_t* rec = filterRecords_.Data() + item.distance;
        for (uint32_t j = 0; j < item.length; j++) w.PutBits(rec[j], 8);
        break;
      }
    }
  }
  assert(lowRepeats_ == 0);
  w.FlushStage();
}

// The open block ends and a new table set follows: symbol 256, a 1 bit, then
// the table set starts at the next byte boundary.
void LzBlockWriter::WriteTerminatorForNewBlock() {
  uint16_t codes[kMainSymbols];
  BuildCanonicalCodes(curLengths_, kMainSymbols, codes);
  assert(curLengths_[kEndOfBlock] != 0);
  writer_.PutBits(codes[kEndOfBlock], curLengths_[kEndOfBlock]);
  writer_.PutBits(1, 1);
  writer_.AlignToByte();
}

namespace {

// One step of the code-length sequence: a symbol of the length-code alphabet
// with its extra bits.
struct LengthStep {
  uint8_t symbol;
  uint8_t extraBits;
  uint8_t extra;
  uint8_t count;  // table entries it sets
};

// Chooses the cheapest steps for `lengths` against `base` under the
// length-code costs `cost` (bits; 0 meaning an absent symbol priced high).
int PlanLengthSteps(const uint8_t* lengths, const uint8_t* base, const uint8_t* codeLen,
                    LengthStep* steps) {
  constexpr int n = kTableLengths;
  uint32_t best[n + 1];
  LengthStep choice[n];
  auto cost = [codeLen](int sym) -> uint32_t { return codeLen[sym] ? codeLen[sym] : 12; };
  // Runs: same as the previous entry, and zeros.
  int sameRun[n + 1], zeroRun[n + 1];
  sameRun[n] = zeroRun[n] = 0;
  for (int i = n - 1; i >= 0; i--) {
    zeroRun[i] = lengths[i] == 0 ? zeroRun[i + 1] + 1 : 0;
    sameRun[i] = (i > 0 && lengths[i] == lengths[i - 1]) ? sameRun[i + 1] + 1 : 0;
  }
  // The long runs (11 to 138 entries) all cost the same but for where they
  // end: the cheapest end of a run is kept from one entry to the one before
  // it, which adds one end at the near side (so equal ends go to the
  // shorter run, as a walk from the shortest would choose). Runs past 138
  // entries lose their far end at each step: those are searched afresh.
  struct LongEnd {
    bool valid = false;
    uint32_t best = 0;
    int at = 0;
  };
  LongEnd sameEnd, zeroEnd;
  best[n] = 0;
  for (int i = n - 1; i >= 0; i--) {
    uint8_t delta = static_cast<uint8_t>((lengths[i] - base[i]) & 15);
    best[i] = cost(delta) + best[i + 1];
    choice[i] = {delta, 0, 0, 1};
    auto tryRuns = [&](int run, int shortSym, LongEnd& end) {
      for (int c = 3; c <= run && c <= 10; c++) {
        uint32_t total = cost(shortSym) + 3 + best[i + c];
        if (total < best[i]) {
          best[i] = total;
          choice[i] = {static_cast<uint8_t>(shortSym), 3, static_cast<uint8_t>(c - 3), static_cast<uint8_t>(c)};
        }
      }
      if (run < 11) {
        end.valid = false;
        return;
      }
      if (end.valid && run <= 138) {
        if (best[i + 11] <= end.best) end = {true, best[i + 11], i + 11};
      } else {
        end = {run <= 138, best[i + 11], i + 11};
        for (int c = 12; c <= run && c <= 138; c++)
          if (best[i + c] < end.best) end = {end.valid, best[i + c], i + c};
      }
      uint32_t total = cost(shortSym + 1) + 7 + end.best;
      if (total < best[i]) {
        int c = end.at - i;
        best[i] = total;
        choice[i] = {static_cast<uint8_t>(shortSym + 1), 7, static_cast<uint8_t>(c - 11), static_cast<uint8_t>(c)};
      }
    };
    if (i > 0) tryRuns(sameRun[i], 16, sameEnd);
    tryRuns(zeroRun[i], 18, zeroEnd);
  }
  int count = 0;
  for (int i = 0; i < n; i += choice[i].count) steps[count++] = choice[i];
  return count;
}

// Bits of the 20 length-code lengths as written (4 bits each, 15 escaped,
// runs of 3 or more zeros as one escape).
uint32_t LengthCodeHeaderBits(const uint8_t* codeLen) {
  uint32_t bits = 0;
  for (int i = 0; i < kLengthCodeSymbols;) {
    if (codeLen[i] == 0) {
      int run = 0;
      while (i + run < kLengthCodeSymbols && codeLen[i + run] == 0) run++;
      if (run >= 3) {
        int take = run > 17 ? 17 : run;
        bits += 8;
        i += take;
        continue;
      }
      bits += 4;
      i++;
    } else {
      bits += codeLen[i] == 15 ? 8 : 4;
      i++;
    }
  }
  return bits;
}

struct TablePlan {
  LengthStep steps[kTableLengths];
  int stepCount = 0;
  uint8_t codeLen[kLengthCodeSymbols] = {};
  uint64_t bits = ~uint64_t{0};
};

// Iterates step choice and length-code construction a few times and keeps
// the cheapest result.
void PlanTable(const uint8_t* lengths, const uint8_t* base, TablePlan& plan) {
  uint8_t codeLen[kLengthCodeSymbols] = {};
  for (int i = 0; i < kLengthCodeSymbols; i++) codeLen[i] = 5;
  LengthStep steps[kTableLengths];
  for (int round = 0; round < 3; round++) {
    int count = PlanLengthSteps(lengths, base, codeLen, steps);
    uint32_t freqs[kLengthCodeSymbols] = {};
    for (int i = 0; i < count; i++) freqs[steps[i].symbol]++;
    uint8_t used[kLengthCodeSymbols];
    std::memcpy(used, codeLen, sizeof used);
    BuildCodeLengths(freqs, kLengthCodeSymbols, kMaxCodeLength, codeLen);
    // Steps planned with the very lengths they give: a further round would
    // plan the same steps at the same cost, which is never taken.
    const bool settled = std::memcmp(used, codeLen, sizeof used) == 0;
    uint64_t bits = 2 + LengthCodeHeaderBits(codeLen);
    for (int i = 0; i < count; i++) bits += codeLen[steps[i].symbol] + steps[i].extraBits;
    if (bits < plan.bits) {
      plan.bits = bits;
      plan.stepCount = count;
      std::memcpy(plan.steps, steps, sizeof(LengthStep) * count);
      std::memcpy(plan.codeLen, codeLen, sizeof(codeLen));
    }
    if (settled) break;
  }
}

}  // namespace

// Table set at a byte boundary: a 0 bit (LZ block), the delta bit, the 20
// length-code lengths, then the 404 code lengths, delta-coded against the
// previous set when that is shorter.
void LzBlockWriter::WriteTableSet(const uint8_t* lengths) {
  static const uint8_t kZero[kTableLengths] = {};
  TablePlan delta, plain;
  PlanTable(lengths, prevLengths_, delta);
  PlanTable(lengths, kZero, plain);
  bool useDelta = delta.bits < plain.bits;
  const TablePlan& plan = useDelta ? delta : plain;

  BitWriter& w = writer_;
  w.AlignToByte();
  w.PutBits(0, 1);
  w.PutBits(useDelta ? 1 : 0, 1);
  for (int i = 0; i < kLengthCodeSymbols;) {
    uint8_t len = plan.codeLen[i];
    if (len == 0) {
      int run = 0;
      while (i + run < kLengthCodeSymbols && plan.codeLen[i + run] == 0) run++;
      if (run >= 3) {
        int take = run > 17 ? 17 : run;
        w.PutBits(15, 4);
        w.PutBits(take - 2, 4);
        i += take;
        continue;
      }
      w.PutBits(0, 4);
    } else if (len == 15) {
      w.PutBits(15, 4);
      w.PutBits(0, 4);
    } else {
      w.PutBits(len, 4);
    }
    i++;
  }
  uint16_t codes[kLengthCodeSymbols];
  BuildCanonicalCodes(plan.codeLen, kLengthCodeSymbols, codes);
  for (int i = 0; i < plan.stepCount; i++) {
    const LengthStep& st = plan.steps[i];
    w.PutBits(codes[st.symbol], plan.codeLen[st.symbol]);
    w.PutBits(st.extra, st.extraBits);
  }
}

// ---------------------------------------------------------------------------
// Segments and threads

size_t LzEncoder::SegmentMemory(const LzLevelParams& params, uint32_t segment) {
  if (segment == 0) segment = kDefaultSegment;
  // The job's bytes and items (a few per byte at most, literals in runs),
  // the coded bytes of its jobs in flight, and the parser with its match
  // finder and block writer.
  return size_t{kLzWindowSize} + segment + size_t{segment} * 2 + size_t{segment} * LzWorkers::kSlotsPerThread +
         LzSegmentParser::MemoryFor(params, segment) + LzBlockWriter::MemoryFor();
}

size_t LzEncoder::EncoderMemory(const LzLevelParams& params, uint32_t segment) {
  if (segment == 0) segment = kDefaultSegment;
  // The buffer, one region, one parser.
  return size_t{kLzWindowSize} + segment + kPlanStep + kPlanRegion + SegmentMemory(params, segment);
}

namespace {
int PlanThreadsFor(int threads) { return threads > 1 ? (threads < kMaxPlanThreads ? threads : kMaxPlanThreads) : 0; }
}  // namespace

size_t LzEncoder::ThreadedMemory(const LzLevelParams& params, int threads, uint32_t segment) {
  if (segment == 0) segment = kDefaultSegment;
  if (threads <= 1) return SegmentMemory(params, segment);
  // The parsers with their segments; each planning thread's two regions and
  // its own scratch for a region; the stream's second buffer.
  return static_cast<size_t>(threads) * SegmentMemory(params, segment) +
         static_cast<size_t>(PlanThreadsFor(threads)) * 3 * kPlanRegion + size_t{kLzWindowSize} + segment + kPlanStep;
}

void LzEncoder::SetThreads(int threads, size_t memoryBudget) {
  if (memoryBudget == 0) memoryBudget = kLzThreadMemoryBudget;
  if (threads < 1) threads = 1;
  while (threads > 1 && ThreadedMemory(params_, threads, segment_) > memoryBudget) threads--;
  assert(workers_->Pending() == 0);
  // The parser of an open segment may go with the workers.
  CloseOpen();
  if (threads == ParallelSegments()) return;
  delete workers_;
  workers_ = nullptr;
  workers_ = new LzWorkers(params_, segment_, threads, CommitJob, this);
  // The data filters' transforms get a thread of their own beside the
  // parsers.
  WaitTransforms(~uint64_t{0});
  delete transforms_;
  transforms_ = nullptr;
  transforms_ = new LzTransformQueue(threads > 1);
  transformStarts_.Clear();
  transformWaited_ = 0;
  // An item's regions are planned on threads of their own, several at
  // once, ahead of the parsers; twice as many regions as planners, so that
  // each has the next one at hand.
  assert(regionsSubmitted_ == regionsDrained_ && regionFill_ == 0);
  int planThreads = PlanThreadsFor(threads);
  delete planners_;
  planners_ = nullptr;
  planners_ = new LzPlanQueue(params_.x86Filters, params_.dataFilters, planThreads);
  SetRegionSlots(planThreads > 0 ? 2 * planThreads : 1);
}

void LzEncoder::SetRegionSlots(int count) {
  if (count > kMaxRegionSlots) count = kMaxRegionSlots;
  for (int i = count; i < kMaxRegionSlots; i++) {
    delete regions_[i];
    regions_[i] = nullptr;
  }
  for (int i = 0; i < count; i++)
    if (!regions_[i]) regions_[i] = new LzFilterRegion;
  regionSlots_ = count;
  // The ring starts again at its first slot.
  regionsSubmitted_ = regionsDrained_ = 0;
}

int LzEncoder::ParallelSegments() const { return workers_->Threads(); }

// Room for n more bytes: everything before the window of the next segment
// may go.
void LzEncoder::MakeRoom(uint32_t n) {
  if (stream_.Count() - used_ >= n) return;
  // The first part is planned in place.
  WaitFirstPart();
  uint64_t keep = segmentStart_ > kLzWindowSize ? segmentStart_ - kLzWindowSize : 0;
  // An open segment's parser goes on over its window and what it parsed.
  if (open_ && keep > openFrom_) keep = openFrom_;
  if (keep < historyStart_) keep = historyStart_;
  uint32_t drop = static_cast<uint32_t>(keep - base_);
  // The bytes move: no transform may still be writing them.
  WaitTransforms(~uint64_t{0});
  if (workers_->Slots() > 1) {
    // With workers the kept bytes go on in the other buffer, while jobs
    // queued from this one may still copy theirs; those queued from the
    // other one (before the last move) have taken theirs by now, or are
    // waited for.
    workers_->WaitCopies(streamGroup_ ^ 1);
    if (!spare_) spare_.Allocate(stream_.Count());
    std::memcpy(spare_.Data(), stream_.Data() + drop, used_ - drop);
    std::swap(stream_, spare_);
    streamGroup_ ^= 1;
  } else {
    std::memmove(stream_.Data(), stream_.Data() + drop, used_ - drop);
  }
  used_ -= drop;
  base_ += drop;
  assert(stream_.Count() - used_ >= n);
}

// Plans the filters over what is buffered and hands every segment that is
// ready to the parsers; `final`: all of it, and the items of every segment
// are taken back.
void LzEncoder::Process(bool final) {
  if (firstStepDeferred_) {
    // The item ended at its first part's end: the step it waited with.
    firstStepDeferred_ = false;
    filters_->Plan(stream_.Data(), base_, serialEnd_, false);
  }
  if (final) FlushRegions();
  uint64_t end = base_ + used_;
  filters_->Plan(stream_.Data(), base_, end, final);
  QueueTransforms();
  uint64_t ready = final ? end : filters_->PlannedEnd();
  if (open_) {
    uint64_t limit = openStart_ + segment_;
    if (ready < limit) {
      if (final && ready > openEnd_) ParseOpen(ready);
      return;
    }
    ParseOpen(limit);
  }
  for (;;) {
    uint64_t next = NextSegmentEnd();
    if (ready < next || !HeldCutKnown(next)) break;
    Dispatch(next, next - segmentStart_ != segment_);
  }
  if (final) {
    if (ready > segmentStart_ && !SplitTail(ready)) ParseOpen(ready);
    if (lastItem_) workers_->ReleaseWhenIdle();
    workers_->CommitAll();
  }
}

// Where the segment from segmentStart_ ends. Segments are of full size, but
// in an item whose size was given at its start (at the levels without the
// optimal parser, where the stream's size matters less than its speed and
// every fresh segment costs less) the first segment's bytes (the first
// three of a held stream's) are cut in quarters, so that the parsers start
// on the first megabytes instead of each waiting for a whole segment to be
// read and planned, and towards its end they shrink to a quarter of what is left
// (from a quarter segment on), so that the last ones handed out are short
// and the parsers run out of work together instead of waiting for one full
// segment at the end; a rest shorter than a quarter segment goes with the
// piece before it. The cuts follow from the given size alone, never from
// the threads.
uint64_t LzEncoder::NextSegmentEnd() const {
  uint64_t start = segmentStart_;
  if (expectedEnd_ <= start) return start + segment_;
  uint64_t rest = expectedEnd_ - start;
  uint64_t quarter = segment_ / 4;
  uint64_t size = rest / 4 < segment_ ? rest / 4 : segment_;
  if (start - shapeStart_ < uint64_t{shapeHead_} * segment_) size = quarter;
  if (size < quarter) size = quarter;
  if (rest - size < quarter || rest < quarter) size = rest;
  return start + size;
}

// A large item's last part (what does not fill a segment) is cut into pieces
// of at least a quarter segment, parsed side by side and coded on their own
// like full segments, instead of being parsed after everything else on this
// thread; the next solid item then starts a segment of its own. Small items
// keep the open segment. The cut follows from the sizes alone.
bool LzEncoder::SplitTail(uint64_t end) {
  uint64_t rest = end - segmentStart_;
  uint32_t piece = segment_ / 4;
  uint64_t pieces = rest / piece;
  if (end - fileStart_ < segment_ || pieces < 2) return false;
  uint64_t start = segmentStart_;
  for (uint64_t k = 1; k <= pieces; k++) Dispatch(start + rest * k / pieces, true);
  return true;
}

// The bytes [start, end) of the stream as a job, with the window from `from`
// and the filter records of the blocks that start among them.
void LzEncoder::FillJob(LzSegmentJob& job, uint64_t from, uint64_t start, uint64_t end) {
  job.start = start;
  job.history = static_cast<uint32_t>(start - from);
  job.size = static_cast<uint32_t>(end - start);
  job.source = stream_.Data() + (from - base_);
  job.codeAlone = false;
  job.continued = false;
  // The filter records are made here, in stream order like the blocks they
  // describe (the decoder's filter table goes with them).
  job.cuts.Clear();
  job.records.Clear();
  job.recordEnds.Clear();
  job.pieces.Clear();
  if (heldDone_) {
    // Held items: the records were made as the items ended.
    TakeFilterBlocks();
    size_t n = 0;
    while (n < heldCutAt_.Count() && heldCutAt_[n] < end) {
      assert(heldCutAt_[n] >= start);
      job.cuts.Push(static_cast<uint32_t>(heldCutAt_[n] - start));
      job.recordEnds.Push(heldRecordEnds_[n]);
      n++;
    }
    uint32_t taken = n ? heldRecordEnds_[n - 1] : 0;
    job.records.Grow(taken);
    if (taken) std::memcpy(job.records.Data(), heldRecords_.Data(), taken);
    size_t left = heldCutAt_.Count() - n;
    for (size_t k = 0; k < left; k++) {
      heldCutAt_[k] = heldCutAt_[n + k];
      heldRecordEnds_[k] = heldRecordEnds_[n + k] - taken;
    }
    heldCutAt_.Shrink(left);
    heldRecordEnds_.Shrink(left);
    size_t bytesLeft = heldRecords_.Count() - taken;
    if (bytesLeft) std::memmove(heldRecords_.Data(), heldRecords_.Data() + taken, bytesLeft);
    heldRecords_.Shrink(bytesLeft);
    FillPieces(job, start, end);
    return;
  }
  while (nextCut_ < filters_->BlockCount() && filters_->BlockStartAt(nextCut_) < end) {
    uint64_t at = filters_->BlockStartAt(nextCut_++);
    assert(at >= start && filters_->NextBlockStart() == at);
    job.cuts.Push(static_cast<uint32_t>(at - start));
    filters_->TakeRecord(job.records);
    job.recordEnds.Push(static_cast<uint32_t>(job.records.Count()));
  }
}

// An item's last bytes that do not fill a segment are parsed here, as a
// segment that stays open: a solid item that follows goes on with it (its
// first bytes, up to the segment's size, are more of the same segment, the
// parser's state kept), so that a stream of small items is not searched
// from a fresh window for each. Everything else closes it.
void LzEncoder::ParseOpen(uint64_t end) {
  bool continued = open_;
  uint64_t start = continued ? openEnd_ : segmentStart_;
  // The parser searches the bytes in place, from the window of the
  // segment's start on.
  uint64_t from = openFrom_;
  if (!continued) {
    from = start > kLzWindowSize ? start - kLzWindowSize : 0;
    if (from < historyStart_) from = historyStart_;
  }
  WaitTransforms(end);
  FillJob(*openJob_, from, start, end);
  workers_->ParseHereAndCommit(*openJob_, continued);
  if (!continued) {
    open_ = true;
    openFrom_ = from;
    openStart_ = start;
    // The next fresh segment starts where this one is full.
    segmentStart_ = start + segment_;
  }
  openEnd_ = end;
  if (openEnd_ - openStart_ == segment_) CloseOpen();
}

void LzEncoder::CloseOpen() {
  if (!open_) return;
  open_ = false;
  segmentStart_ = openEnd_;
}

void LzEncoder::QueueTransforms() {
  for (size_t i = 0, n = filters_->PendingCount(); i < n; i++) {
    const LzFilterBlock& block = filters_->Pending(i);
    transforms_->Push(stream_.Data() + (block.start - base_), block, workers_->AllStarted());
    transformStarts_.Push(block.start);
  }
  filters_->ClearPending();
}

void LzEncoder::WaitTransforms(uint64_t end) {
  // Blocks are queued in stream order.
  size_t count = transformStarts_.Count();
  size_t n = 0;
  while (n < count && transformStarts_[n] < end) n++;
  if (n == 0) return;
  transforms_->Wait(transformWaited_ + n);
  transformWaited_ += n;
  if (n < count) std::memmove(transformStarts_.Data(), transformStarts_.Data() + n, (count - n) * sizeof(uint64_t));
  transformStarts_.Shrink(count - n);
}

size_t LzEncoder::FillRegion(const uint8_t* data, size_t size) {
  if (regionFill_ == 0) {
    // The slot of the next region is free once the oldest one is in the
    // stream.
    while (regionsSubmitted_ - regionsDrained_ == static_cast<uint64_t>(regionSlots_)) DrainRegion(true);
  }
  LzFilterRegion& region = *regions_[regionsSubmitted_ % regionSlots_];
  if (!region.data) region.data.Allocate(kPlanRegion);
  size_t n = kPlanRegion - regionFill_;
  if (n > size) n = size;
  std::memcpy(region.data.Data() + regionFill_, data, n);
  regionFill_ += static_cast<uint32_t>(n);
  if (regionFill_ == kPlanRegion) SubmitRegion();
  return n;
}

void LzEncoder::SubmitRegion() {
  LzFilterRegion& region = *regions_[regionsSubmitted_ % regionSlots_];
  filters_->PrepareRegion(region, regionNext_);
  region.pieces.Clear();
  if (heldRegions_) {
    for (size_t k = 0; k < heldPieces_.Count(); k++) region.pieces.Push({heldPieces_[k].start, heldPieces_[k].fileStart});
    // The item being read goes on in the next region.
    heldPieces_.Clear();
    heldPieces_.Push({0, fileStart_});
  }
  region.size = regionFill_;
  regionNext_ += regionFill_;
  regionFill_ = 0;
  regionsSubmitted_++;
  planners_->Submit(region);
  // What is planned already goes on to the parsers.
  while (DrainRegion(false)) {
  }
}

bool LzEncoder::DrainRegion(bool wait) {
  if (regionsDrained_ == regionsSubmitted_) return false;
  LzFilterRegion& region = *regions_[regionsDrained_ % regionSlots_];
  if (wait)
    planners_->Wait(region);
  else if (!planners_->Planned(region))
    return false;
  WaitFirstPart();
  assert(region.start == base_ + used_);
  MakeRoom(region.size);
  std::memcpy(stream_.Data() + used_, region.data.Data(), region.size);
  used_ += region.size;
  filters_->AddRegion(region);
  regionsDrained_++;
  Process(false);
  return true;
}

void LzEncoder::FlushRegions() {
  if (regionFill_ > 0) SubmitRegion();
  while (DrainRegion(true)) {
  }
  WaitFirstPart();
}

void LzEncoder::WaitFirstPart() {
  if (!firstPartPending_) return;
  planners_->Wait(*firstPart_);
  firstPartPending_ = false;
  // Its transforms are applied; what it planned goes to the parsers.
  Process(false);
}

// Hands the segment from segmentStart_ to `end` to the parsers, with the
// window before it and the filter records that fall inside it.
void LzEncoder::Dispatch(uint64_t end, bool piece) {
  LzWorkers& workers = *workers_;
  uint64_t start = segmentStart_;
  uint64_t from = start > kLzWindowSize ? start - kLzWindowSize : 0;
  if (from < historyStart_) from = historyStart_;
  // Threads are worth starting when more segments follow at once; a lone
  // segment (the whole of a small item) is parsed here when none run yet.
  bool more = base_ + used_ - end >= segment_ || end - start == segment_ || piece;
  WaitTransforms(end);
  LzSegmentJob& job = workers.Next();
  FillJob(job, from, start, end);
  // A segment of full size (or a piece of a large item's last part) is
  // coded into blocks on its own, by the thread that parsed it; the others
  // go on the stream's blocks.
  job.codeAlone = (end - start == segment_ || piece) && !heldDone_;
  job.copyFrom = nullptr;
  if (workers.WillQueue(more)) {
    // The buffer moves on before a worker is done with the job: the worker
    // copies the bytes first (see MakeRoom).
    workers.Own(job);
    job.copyFrom = job.source;
    job.copyGroup = streamGroup_;
  }
  segmentStart_ = end;
  workers.Submit(more);
}

// Takes a parsed segment into the stream.
void LzEncoder::Commit(LzSegmentJob& job) {
  if (job.pieces.Count() > 0) {
    CommitHeld(job);
    blocks_.Counting().segments++;
    return;
  }
  if (job.coded)
    blocks_.AppendSegment(job.segment);
  else if (job.codeAlone)
    blocks_.CodeSegmentHere(job);
  else
    blocks_.AddSegment(job);
  if (!job.continued) blocks_.Counting().segments++;
}

void LzBlockWriter::AddSegment(const LzSegmentJob& job) { AddPiece(job, 0, job.items, 0); }

void LzBlockWriter::AddPiece(const LzSegmentJob& job, uint32_t at, const GrowableArray<LzItem>& parsed,
                             size_t cutBase) {
  const uint8_t* bytes = job.Segment() + at;
  const LzItem* items = parsed.Data();
  for (size_t i = 0, n = parsed.Count(); i < n; i++) {
    const LzItem& item = items[i];
    if (item.kind == LzItemKind::kLiteral && item.length > 0) {
      for (uint32_t k = 0; k < item.length; k++) AddLiteral(bytes[item.distance + k]);
    } else if (item.kind == LzItemKind::kFilter) {
      size_t cut = cutBase + item.distance;
      uint32_t from = cut ? job.recordEnds[cut - 1] : 0;
      uint32_t size = job.recordEnds[cut] - from;
      AddFilterRecord(job.records.Data() + from, size);
    } else {
      AddItem(item);
    }
  }
}

void LzBlockWriter::WriteHeld() {
  CloseChunk(false);
  if (blockItems_.Count() > 0) CloseChunk(true);
}

void LzBlockWriter::FinishItem(bool complete) {
  CloseChunk(false);
  // Also when the item coded nothing: a first block needs its table set.
  assert(chunkStats_.Total() == 0);
  WriteAll(complete);
  // End of the item's data: symbol 256, a 0 bit (no new table set), and a 0
  // bit: the table set stays in effect for a solid successor.
  uint16_t codes[kMainSymbols];
  BuildCanonicalCodes(curLengths_, kMainSymbols, codes);
  writer_.PutBits(codes[kEndOfBlock], curLengths_[kEndOfBlock]);
  writer_.PutBits(0, 2);
  writer_.Finish();
  filterRecords_.Clear();
}

void LzBlockWriter::EndForSwitch() {
  WriteHeld();
  if (tablesInEffect_) WriteTerminatorForNewBlock();
  tablesInEffect_ = false;
  writer_.FlushStage();
  filterRecords_.Clear();
}

void LzBlockWriter::CodeSegment(const LzSegmentJob& job, LzCodedSegment& out) {
  BeginCoded(out);
  AddSegment(job);
  EndCoded(out);
}

void LzBlockWriter::BeginCoded(LzCodedSegment& out) {
  ResetStream();
  ClearItems();
  counters_ = LzCounters();
  out.bytes.bytes.clear();
  writer_.Restart(&out.bytes);
}

void LzBlockWriter::EndCoded(LzCodedSegment& out) {
  WriteHeld();
  assert(tablesInEffect_ && lowRepeats_ == 0);
  writer_.FlushStage();
  out.tailBits = writer_.PendingBits();
  out.tailCount = writer_.PendingBitCount();
  std::memcpy(out.lengths, curLengths_, sizeof(out.lengths));
  out.lowPrev = lowPrev_;
  out.counters = counters_;
  out.counters.codedSegments++;
  writer_.Restart(nullptr);
  filterRecords_.Clear();
}

// The same bits as CodeSegment and AppendSegment, without the copy: the
// stream ends its open block and goes on from a fresh table state.
void LzBlockWriter::CodeSegmentHere(const LzSegmentJob& job) {
  WriteHeld();
  if (tablesInEffect_) WriteTerminatorForNewBlock();
  writer_.AlignToByte();
  ResetStream();
  // Every item held is written, and its filter records.
  ClearItems();
  AddSegment(job);
  WriteHeld();
  assert(tablesInEffect_ && lowRepeats_ == 0);
  counters_.codedSegments++;
}

void LzBlockWriter::AppendSegment(const LzCodedSegment& segment) {
  StartJoin();
  writer_.PutBytes(segment.bytes.bytes.data(), segment.bytes.bytes.size());
  writer_.PutBits(segment.tailBits, segment.tailCount);
  TakeCodedState(segment);
}

void LzBlockWriter::StartJoin() {
  WriteHeld();
  if (tablesInEffect_) WriteTerminatorForNewBlock();
  writer_.AlignToByte();
}

void LzBlockWriter::TakeCodedState(const LzCodedSegment& segment) {
  std::memcpy(curLengths_, segment.lengths, sizeof(curLengths_));
  std::memcpy(prevLengths_, segment.lengths, sizeof(prevLengths_));
  tablesInEffect_ = true;
  lowPrev_ = segment.lowPrev;
  lowRepeats_ = 0;
  counters_.Add(segment.counters);
}

// ---------------------------------------------------------------------------
// Held items

void LzEncoder::TakeFilterBlocks() {
  while (filters_->NextBlockStart() != LzFilterStage::kNoBlock) {
    heldCutAt_.Push(filters_->NextBlockStart());
    filters_->TakeRecord(heldRecords_);
    heldRecordEnds_.Push(static_cast<uint32_t>(heldRecords_.Count()));
  }
}

// The segment [start, end) in pieces: one up to each item end that falls in
// it (an item that ended before it, empty, at its start), and the rest, of
// the item still being read.
void LzEncoder::FillPieces(LzSegmentJob& job, uint64_t start, uint64_t end) {
  size_t n = 0;
  size_t cut = 0;
  while (n < heldEnds_.Count() && heldEnds_[n].end <= end) {
    const HeldEnd& held = heldEnds_[n++];
    uint32_t at = static_cast<uint32_t>(held.end > start ? held.end - start : 0);
    while (cut < job.cuts.Count() && job.cuts[cut] < at) cut++;
    job.pieces.Push({at, static_cast<uint32_t>(cut), true, held.complete, held.sink});
  }
  size_t left = heldEnds_.Count() - n;
  for (size_t k = 0; k < left; k++) heldEnds_[k] = heldEnds_[n + k];
  heldEnds_.Shrink(left);
  uint32_t size = static_cast<uint32_t>(end - start);
  if (job.pieces.Count() == 0 || job.pieces[job.pieces.Count() - 1].end < size) {
    // The item that goes on past the segment: one that has ended since (its
    // bytes were planned after it was read), or the one being read.
    pack::ByteSink* sink = left > 0 ? heldEnds_[0].sink : heldSink_;
    assert(sink != nullptr);
    job.pieces.Push({size, static_cast<uint32_t>(job.cuts.Count()), false, false, sink});
  }
}

// The pieces' bytes go to their items' sinks: the first one after the end
// of the open block, the others at the byte boundary where the item before
// them ended.
void LzEncoder::CommitHeld(LzSegmentJob& job) {
  BitWriter& w = blocks_.Writer();
  const uint8_t* bytes = job.segment.bytes.bytes.data();
  size_t from = 0;
  for (size_t j = 0; j < job.pieces.Count(); j++) {
    const LzSegmentJob::Piece& piece = job.pieces[j];
    w.SetSink(piece.sink);
    if (j == 0) blocks_.StartJoin();
    size_t to = job.pieceBytes[j];
    w.PutBytes(bytes + from, to - from);
    from = to;
    if (piece.endsItem) {
      w.Finish();
      heldDone_(heldContext_, piece.sink);
    }
  }
  w.PutBits(job.segment.tailBits, job.segment.tailCount);
  blocks_.TakeCodedState(job.segment);
}

// Held items: whether a segment may end at stream offset `at` yet. An item
// that ends right there must end in that segment however late its end is
// known (when the planning caught up with it, or only at its end), so the
// segment waits until bytes after it came in or the item's end is there.
bool LzEncoder::HeldCutKnown(uint64_t at) const {
  if (!heldDone_) return true;
  uint64_t written = heldRegions_ ? regionNext_ + regionFill_ : base_ + used_;
  if (at < written) return true;
  for (size_t k = heldEnds_.Count(); k > 0 && heldEnds_[k - 1].end >= at; k--)
    if (heldEnds_[k - 1].end == at) return true;
  return false;
}

void LzEncoder::HoldItems(ItemDone done, void* context, uint64_t expectedSize) {
  assert(heldEnds_.Count() == 0 && workers_->Pending() == 0);
  CloseOpen();
  heldDone_ = done;
  heldContext_ = context;
  heldExpected_ = done ? expectedSize : 0;
}

void LzEncoder::FinishHeld() {
  if (!heldDone_) return;
  if (heldRegions_) FlushRegions();
  uint64_t end = base_ + used_;
  assert(heldEnds_.Count() == 0 || filters_->PlannedEnd() == end);
  for (uint64_t next = NextSegmentEnd(); next <= end; next = NextSegmentEnd())
    Dispatch(next, next - segmentStart_ != segment_);
  if (end > segmentStart_ || heldEnds_.Count() > 0) Dispatch(end);
  if (lastItem_) workers_->ReleaseWhenIdle();
  workers_->CommitAll();
  assert(heldEnds_.Count() == 0 && heldCutAt_.Count() == 0);
}

// ---------------------------------------------------------------------------
// Item lifecycle

void LzEncoder::BeginFile(bool solid, pack::ByteSink* sink, uint64_t expectedSize) {
  if (heldDone_) {
    // The committing thread writes the stream: its writer stays untouched
    // until every held item is done.
    if (!solid) FinishHeld();
    heldSink_ = sink;
  }
  lastItem_ = false;
  WaitTransforms(~uint64_t{0});
  // Held items in regions: the bytes before this item may still be in the
  // regions.
  bool regionsGoOn = heldRegions_ && solid;
  uint64_t end = regionsGoOn ? regionNext_ + regionFill_ : base_ + used_;
  if (!solid) {
    CloseOpen();
    // Nothing of earlier items shapes a new stream: items coded by separate
    // encoders come out the same as by one.
    base_ = historyStart_ = segmentStart_ = end;
    used_ = 0;
    blocks_.ResetStream();
    filters_->Reset();
  }
  if (!heldDone_) {
    blocks_.ClearItems();
    blocks_.Writer().SetSink(sink);
  }
  fileStart_ = end;
  fileInput_ = 0;
  nextCut_ = 0;
  // Held items are cut by the whole stream's offsets (shaped by the size
  // given for all of them); a small item keeps its open segment; the
  // optimal parser's levels keep full segments (see NextSegmentEnd).
  bool shaped = params_.parser != LzParser::kOptimal;
  if (!heldDone_) {
    expectedEnd_ = shaped && expectedSize >= segment_ ? fileStart_ + expectedSize : 0;
    shapeStart_ = fileStart_;
    shapeHead_ = kHeadSegments;
  } else if (!solid) {
    expectedEnd_ = shaped && heldExpected_ >= segment_ ? fileStart_ + heldExpected_ : 0;
    shapeStart_ = fileStart_;
    shapeHead_ = kHeldHeadSegments;
  }
  if (regionsGoOn) {
    // A part of the region being filled starts here (or the item ends the
    // one before right at this point).
    size_t n = heldPieces_.Count();
    if (n > 0 && heldPieces_[n - 1].start == regionFill_)
      heldPieces_[n - 1].fileStart = fileStart_;
    else
      heldPieces_.Push({regionFill_, fileStart_});
    return;
  }
  filters_->BeginFile(fileStart_);
  heldRegions_ = heldDone_ && filters_->Active();
  inRegions_ = heldRegions_;
  if (heldRegions_) {
    // Every item of the stream goes through the regions, from its start on.
    regionNext_ = end;
    heldPieces_.Clear();
    heldPieces_.Push({0, fileStart_});
  }
  serialEnd_ = fileStart_ + LzFilterStage::kSerialPlan;
}

void LzEncoder::Encode(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (inRegions_) {
      size_t n = FillRegion(data, size);
      data += n;
      size -= n;
      fileInput_ += n;
      continue;
    }
    // The filters plan at fixed amounts of unplanned input, so that the
    // stream depends on the item's bytes alone, not on the pieces they come
    // in.
    uint64_t end = base_ + used_;
    if (end == serialEnd_ && filters_->Active()) {
      // The item goes on past its first part: that is planned to its end,
      // and the rest in regions.
      if (firstStepDeferred_) {
        firstStepDeferred_ = false;
        LzFilterRegion& first = *firstPart_;
        first.firstPartOf = filters_;
        first.inPlace = stream_.Data();
        first.start = base_;
        first.size = static_cast<uint32_t>(end - base_);
        firstPartPending_ = true;
        planners_->Submit(first);
      } else {
        filters_->Plan(stream_.Data(), base_, end, true);
        QueueTransforms();
        Process(false);
      }
      inRegions_ = true;
      regionNext_ = end;
      continue;
    }
    uint32_t unplanned = static_cast<uint32_t>(end - filters_->PlannedEnd());
    uint32_t n = kPlanStep - unplanned;
    if (n > size) n = static_cast<uint32_t>(size);
    if (end < serialEnd_ && serialEnd_ - end < n) n = static_cast<uint32_t>(serialEnd_ - end);
    MakeRoom(n);
    std::memcpy(stream_.Data() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
    fileInput_ += n;
    if (unplanned + n == kPlanStep) {
      // A planning thread takes both steps of the first part if the item
      // goes on (see above); else its end takes them.
      if (base_ + used_ == serialEnd_ && filters_->Active() && planners_->Threaded())
        firstStepDeferred_ = true;
      else
        Process(false);
    }
  }
}

void LzEncoder::EndFile(bool solidNext) {
  if (heldRegions_) {
    // The regions plan the item; its segments are cut as they are planned.
    heldEnds_.Push({regionNext_ + regionFill_, heldSink_, solidNext});
    return;
  }
  if (heldDone_) {
    // The item is planned to its end; its segments are cut once full.
    FlushRegions();
    uint64_t end = base_ + used_;
    filters_->Plan(stream_.Data(), base_, end, true);
    QueueTransforms();
    TakeFilterBlocks();
    heldEnds_.Push({end, heldSink_, solidNext});
    while (end - segmentStart_ >= segment_) Dispatch(segmentStart_ + segment_);
    return;
  }
  Process(true);
  // Filter blocks must all have started by now.
  GrowableArray<uint8_t> record;
  while (filters_->NextBlockStart() == base_ + used_) {
    record.Clear();
    uint32_t size = filters_->TakeRecord(record);
    blocks_.AddFilterRecord(record.Data(), size);
  }
  blocks_.FinishItem(solidNext);
}

void LzEncoder::EndBlockForSwitch() {
  assert(!heldDone_);
  Process(true);
  CloseOpen();
  blocks_.EndForSwitch();
}

void LzEncoder::AddForeignHistory(const uint8_t* data, size_t size) {
  assert(!heldDone_);
  // Whatever is buffered is coded first: these bytes come after it.
  Process(true);
  CloseOpen();
  while (size > 0) {
    uint32_t n = size < segment_ ? static_cast<uint32_t>(size) : segment_;
    MakeRoom(n);
    std::memcpy(stream_.Data() + used_, data, n);
    used_ += n;
    segmentStart_ += n;
    data += n;
    size -= n;
    fileInput_ += n;
  }
  filters_->SkipTo(base_ + used_);
  nextCut_ = 0;
  // The planning starts again: first part, then regions.
  inRegions_ = false;
  serialEnd_ = base_ + used_ + LzFilterStage::kSerialPlan;
}

void LzEncoder::ExpectTableSet() { blocks_.ExpectTableSet(); }

}  // namespace kez
