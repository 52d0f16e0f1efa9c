// Filter planning: the item is looked at in units of 64 KB (code in two at
// a time). x86 code is recognised by its call and jump displacements (a
// linear scan); data filters need a trial transform, so a cheap test on a
// sample (do simple byte deltas lower the entropy at all?) comes first, and
// the filter found for the previous stretch is tried before a full search.
// Blocks are cut to the decoder's limits and, for the data filters, to whole
// sample frames or pixel rows, so that a filter continued into the next
// block keeps its phase.
#include "pack/lz_encoder_filters.h"

#include <cassert>
#include <cstring>

#include "pack/bit_writer.h"
#include "pack/filter_encoders.h"
#include "pack/filter_programs.h"

namespace kez {

namespace {

constexpr uint32_t kUnit = 64u << 10;
// Code is recognised over two units at a time (still stepping one unit on
// where none is found): executables mix code with tables and strings, and
// the filter pays over the mixture more often than the detector sees in
// 64 KB.
constexpr uint32_t kX86Unit = 2 * kUnit;
constexpr uint32_t kX86BlockMax = kAddressFilterLimit - 16;
constexpr uint32_t kDataBlockMax = kDataFilterLimit - 1;
constexpr uint32_t kQuickSample = 16u << 10;

bool IsDataFilter(StandardFilter f) {
  return f == StandardDelta || f == StandardAudio || f == StandardRgb;
}

// Bytes per frame: block lengths of a data filter are multiples of it.
uint32_t FrameOf(const LzFilterBlock& b) {
  switch (b.filter) {
    case StandardDelta:
    case StandardAudio:
      return b.r0;
    case StandardRgb:
      return b.r0 - 3;  // one row
    default:
      return 1;
  }
}

bool TransformSample(const LzFilterBlock& b, const uint8_t* in, uint8_t* out, uint32_t n) {
  switch (b.filter) {
    case StandardDelta:
      return EncodeDelta(in, out, n, b.r0);
    case StandardAudio:
      return EncodeAudio(in, out, n, b.r0);
    case StandardRgb:
      return EncodeRgb(in, out, n, b.r0, b.r1);
    default:
      return false;
  }
}

// Whether TransformSample succeeds on a block of `n` bytes: the transforms'
// own conditions, checked without running them.
bool TransformWorks(const LzFilterBlock& b, uint32_t n) {
  if (n >= kDataFilterLimit) return false;
  switch (b.filter) {
    case StandardDelta:
      return b.r0 != 0 && b.r0 <= 0x7FFFFFFFu;
    case StandardAudio:
      return b.r0 != 0;
    case StandardRgb:
      return b.r0 >= 6 && b.r0 % 3 == 0 && b.r0 <= 0x7FFFFFF0u && b.r1 <= 0x7FFFFFFFu;
    default:
      return false;
  }
}

// Does any plain byte delta lower the entropy noticeably? Audio, images and
// tables of numbers all pass; text, code and compressed data do not.
bool WorthDataSearch(const uint8_t* data, uint32_t size) {
  uint32_t n = size < kQuickSample ? size : kQuickSample;
  if (n < 1024) return false;
  double raw = ByteEntropy(data, n);
  if (raw < 3.0) return false;
  for (uint32_t c : {1u, 2u, 3u, 4u, 6u, 8u})
    if (DeltaEntropy(data, n, c) < raw * 0.9) return true;
  return false;
}

void PutNumber(BitWriter& w, uint32_t v) {
  if (v < 16) {
    w.PutBits(0, 2);
    w.PutBits(v, 4);
  } else if (v < 256) {
    w.PutBits(1, 2);
    w.PutBits(v, 8);
  } else if (v < 65536) {
    w.PutBits(2, 2);
    w.PutBits(v, 16);
  } else {
    w.PutBits(3, 2);
    w.PutBits(v >> 16, 16);
    w.PutBits(v & 0xFFFF, 16);
  }
}

}  // namespace

void LzFilterStage::Reset() {
  table_.tableSize = 0;
  table_.lastNumber = 0;
  std::memset(table_.numberOf, 0, sizeof(table_.numberOf));
  table_.oldLengths.Clear();
  planner_.ForgetData();
}

void LzFilterStage::BeginFile(uint64_t fileStart) {
  fileStart_ = fileStart;
  plannedEnd_ = fileStart;
  planner_.SetFileStart(fileStart);
  planner_.ForgetCounts();
  blocks_.Clear();
  nextBlock_ = 0;
}

void LzFilterStage::SkipTo(uint64_t endOffset) {
  plannedEnd_ = endOffset;
  planner_.ForgetCounts();
  blocks_.Clear();
  nextBlock_ = 0;
}

void LzFilterStage::PrepareRegion(LzFilterRegion& region, uint64_t start) const {
  region.start = start;
  region.fileStart = fileStart_;
  region.planned = false;
}

void LzFilterStage::AddRegion(const LzFilterRegion& region) {
  assert(region.start == plannedEnd_ && region.planned);
  for (size_t i = 0, n = region.blocks.Count(); i < n; i++) blocks_.Push(region.blocks[i]);
  plannedEnd_ = region.start + region.size;
  // What follows the regions (the next solid item's first part) goes on
  // from the last one.
  planner_.SetLastData(region.last, region.haveLast);
  planner_.ForgetCounts();
}

bool LzFilterPlanner::Decide(const uint8_t* data, uint32_t size, uint32_t avail, LzFilterBlock& block) {
  block.filter = StandardNone;
  block.r0 = block.r1 = 0;
  trialAt_ = ~uint64_t{0};
  if (x86_) {
    // Two units: the second one's counts are kept for the next unit's turn
    // (where no code was found, the next window starts there, unchanged).
    uint32_t first = avail < kUnit ? avail : kUnit;
    X86Counts counts = countsAt_ == block.start && cachedCounts_.size == first
                           ? cachedCounts_
                           : CountX86(data, first);
    if (avail > first) {
      uint32_t second = avail - first < kX86Unit - first ? avail - first : kX86Unit - first;
      cachedCounts_ = CountX86(data + first, second);
      countsAt_ = block.start + first;
      counts += cachedCounts_;
    }
    switch (RecommendX86(counts)) {
      case X86Recommendation::E8:
        block.filter = StandardE8;
        return true;
      case X86Recommendation::E8E9:
        block.filter = StandardE8E9;
        return true;
      case X86Recommendation::None:
        break;
    }
  }
  if (!data_) return false;
  // A solid stream of small items gives each item a unit of its own: after
  // a full search that found nothing that pays, the next one waits until a
  // unit's length further on, as within one large item (whose units are
  // that long), so that its small items are not each searched in full. The
  // last data filter found is still tried meanwhile.
  const bool quiet = block.start < quietUntil_;
  if (!WorthDataSearch(data, size)) return false;
  uint32_t n = size < kUnit ? size : kUnit;
  // Whatever the entropy says, the filtered stretch must also look cheaper
  // to the LZ coder: tables of numbers repeat as they are, and their deltas
  // lose that.
  double rawLz = -1;
  auto paysForLz = [&]() {
    if (rawLz < 0) rawLz = QuickLzBits(data, n);
    return QuickLzBits(scratch_.Data(), n) < rawLz * 0.97;
  };
  if (haveLastData_ && n >= 1024) {
    // The previous stretch's filter, if it still clearly helps.
    scratch_.Clear();
    scratch_.Grow(n);
    if (TransformSample(lastData_, data, scratch_.Data(), n) &&
        ByteEntropy(scratch_.Data(), n) < ByteEntropy(data, n) * 0.85 && paysForLz()) {
      block.filter = lastData_.filter;
      block.r0 = lastData_.r0;
      block.r1 = lastData_.r1;
      trialAt_ = block.start;
      trialLength_ = n;
      return true;
    }
  }
  if (quiet) return false;
  FilterChoice c = ChooseFilter(data, size < kDataBlockMax ? size : kDataBlockMax);
  LzFilterBlock trial{block.start, 0, c.filter, c.r0, c.r1};
  if (IsDataFilter(c.filter)) {
    scratch_.Clear();
    scratch_.Grow(n);
  }
  if (!IsDataFilter(c.filter) || !TransformSample(trial, data, scratch_.Data(), n) || !paysForLz()) {
    quietUntil_ = block.start + kUnit;
    return false;
  }
  block.filter = c.filter;
  block.r0 = c.r0;
  block.r1 = c.r1;
  lastData_ = block;
  haveLastData_ = true;
  trialAt_ = block.start;
  trialLength_ = n;
  return true;
}

bool LzFilterPlanner::Apply(uint8_t* data, LzFilterBlock& block) {
  uint32_t fileOffset = static_cast<uint32_t>(block.start - fileStart_);
  switch (block.filter) {
    case StandardE8:
    case StandardE8E9: {
      // The transform may fail half-way; work on a copy.
      scratch_.Clear();
      scratch_.Grow(block.length);
      if (!EncodeE8(data, scratch_.Data(), block.length, fileOffset, block.filter == StandardE8E9))
        return false;
      std::memcpy(data, scratch_.Data(), block.length);
      return true;
    }
    case StandardDelta:
    case StandardAudio:
    case StandardRgb:
      if (!TransformWorks(block, block.length)) return false;
      if (trialAt_ == block.start && trialLength_ == block.length) {
        // The trial transformed all of it (a small item): its bytes serve.
        std::memcpy(data, scratch_.Data(), block.length);
        return true;
      }
      // Transformed later (TransformData).
      pending_.Push(block);
      return true;
    default:
      return false;
  }
}

void LzFilterStage::TransformData(uint8_t* data, const LzFilterBlock& block, GrowableArray<uint8_t>& scratch) {
  scratch.Clear();
  scratch.Grow(block.length);
  [[maybe_unused]] bool done = TransformSample(block, data, scratch.Data(), block.length);
  assert(done);
  std::memcpy(data, scratch.Data(), block.length);
}

void LzFilterStage::Plan(uint8_t* buf, uint64_t bufOffset, uint64_t endOffset, bool final) {
  if (!x86_ && !data_) {
    if (plannedEnd_ < endOffset) plannedEnd_ = endOffset;
    return;
  }
  plannedEnd_ = planner_.Plan(buf, bufOffset, plannedEnd_, endOffset, final, blocks_);
}

void LzFilterStage::PlanFirstPart(uint8_t* buf, uint64_t bufOffset, uint64_t endOffset) {
  Plan(buf, bufOffset, endOffset, false);
  Plan(buf, bufOffset, endOffset, true);
  planner_.TransformPending(buf, bufOffset);
}

void LzFilterPlanner::TransformPending(uint8_t* buf, uint64_t bufOffset) {
  for (size_t i = 0, n = pending_.Count(); i < n; i++) {
    const LzFilterBlock& block = pending_[i];
    LzFilterStage::TransformData(buf + (block.start - bufOffset), block, scratch_);
  }
  pending_.Clear();
}

void LzFilterPlanner::PlanRegion(LzFilterRegion& region) {
  if (region.firstPartOf) {
    region.firstPartOf->PlanFirstPart(region.inPlace, region.start, region.start + region.size);
    return;
  }
  fileStart_ = region.fileStart;
  countsAt_ = ~uint64_t{0};
  haveLastData_ = false;
  quietUntil_ = 0;
  region.blocks.Clear();
  pending_.Clear();
  uint8_t* data = region.data.Data();
  if (region.pieces.Count() == 0) {
    Plan(data, region.start, region.start, region.start + region.size, true, region.blocks);
  } else {
    for (size_t k = 0, n = region.pieces.Count(); k < n; k++) {
      fileStart_ = region.pieces[k].fileStart;
      countsAt_ = ~uint64_t{0};
      uint32_t end = k + 1 < n ? region.pieces[k + 1].start : region.size;
      Plan(data, region.start, region.start + region.pieces[k].start, region.start + end, true, region.blocks);
    }
  }
  TransformPending(data, region.start);
  region.last = lastData_;
  region.haveLast = haveLastData_;
}

uint64_t LzFilterPlanner::Plan(uint8_t* buf, uint64_t bufOffset, uint64_t from, uint64_t endOffset, bool final,
                               GrowableArray<LzFilterBlock>& blocks) {
  uint64_t plannedEnd = from;
  while (plannedEnd < endOffset) {
    size_t pos = static_cast<size_t>(plannedEnd - bufOffset);
    uint32_t avail = static_cast<uint32_t>(endOffset - plannedEnd);
    if (!final && avail < 2 * kUnit) break;
    uint8_t* data = buf + pos;
    uint32_t unit = avail < kUnit ? avail : kUnit;
    LzFilterBlock block{plannedEnd, 0, StandardNone, 0, 0};
    if (!Decide(data, unit, avail, block)) {
      plannedEnd += unit;
      continue;
    }
    if (block.filter == StandardE8 || block.filter == StandardE8E9) {
      // Extend over following units that are code too.
      uint32_t len = avail < kX86Unit ? avail : kX86Unit;
      while (len < avail && len < kX86BlockMax) {
        uint32_t next = avail - len < kX86Unit ? avail - len : kX86Unit;
        if (next < kX86Unit && !final) break;
        if (DetectX86(data + len, next) == X86Recommendation::None) break;
        len += next;
      }
      block.length = len < kX86BlockMax ? len : kX86BlockMax;
    } else {
      uint32_t frame = FrameOf(block);
      uint32_t len = avail < kDataBlockMax ? avail : kDataBlockMax;
      if (frame > 1 && len > frame) len -= len % frame;
      block.length = len;
    }
    if (block.length == 0 || !Apply(data, block)) {
      plannedEnd += unit;
      continue;
    }
    blocks.Push(block);
    plannedEnd += block.length;
  }
  return plannedEnd;
}

uint32_t LzFilterStage::TakeRecord(GrowableArray<uint8_t>& out) {
  const LzFilterBlock& block = blocks_[nextBlock_++];
  return BuildRecord(table_, block, out);
}

// Record layout: first byte F, the body length (in F's low 3 bits, or in one
// or two more bytes), then the body, read as bit fields:
//   [number + 1 when F has 0x80] [block start offset: 0]
//   [block length when F has 0x20] [7-bit register mask, registers: 0x10]
//   [program length and bytes: a new filter]
uint32_t LzFilterStage::BuildRecord(TableState& table, const LzFilterBlock& block,
                                    GrowableArray<uint8_t>& out) {
  uint32_t& slot = table.numberOf[block.filter & 7];
  bool isNew = slot == 0;
  uint32_t number = isNew ? table.tableSize : slot - 1;
  uint8_t flags = 0;
  if (number != table.lastNumber) flags |= 0x80;
  uint32_t oldLength = number < table.oldLengths.Count() ? table.oldLengths[number] : 0;
  if (isNew || oldLength != block.length) flags |= 0x20;
  uint32_t registerMask = 0;
  if (block.filter == StandardDelta || block.filter == StandardAudio) registerMask = 1;
  if (block.filter == StandardRgb) registerMask = 3;
  if (registerMask) flags |= 0x10;

  pack::MemorySink bodySink;
  {
    BitWriter w;
    w.SetSink(&bodySink);
    if (flags & 0x80) PutNumber(w, number + 1);
    PutNumber(w, 0);
    if (flags & 0x20) PutNumber(w, block.length);
    if (registerMask) {
      w.PutBits(registerMask, 7);
      PutNumber(w, block.r0);
      if (registerMask & 2) PutNumber(w, block.r1);
    }
    if (isNew) {
      uint8_t program[kMaxStandardProgramLength];
      uint32_t programLength = 0;
      StandardFilterProgram(block.filter, program, &programLength);
      PutNumber(w, programLength);
      for (uint32_t i = 0; i < programLength; i++) w.PutBits(program[i], 8);
    }
    w.Finish();
  }
  uint32_t bodySize = static_cast<uint32_t>(bodySink.bytes.size());

  size_t start = out.Count();
  if (bodySize <= 6) {
    out.Push(static_cast<uint8_t>(flags | (bodySize - 1)));
  } else if (bodySize <= 262) {
    out.Push(static_cast<uint8_t>(flags | 6));
    out.Push(static_cast<uint8_t>(bodySize - 7));
  } else {
    out.Push(static_cast<uint8_t>(flags | 7));
    out.Push(static_cast<uint8_t>(bodySize >> 8));
    out.Push(static_cast<uint8_t>(bodySize));
  }
  for (uint8_t b : bodySink.bytes) out.Push(b);

  // The decoder's bookkeeping after reading the record.
  if (isNew) {
    slot = number + 1;
    table.tableSize++;
    table.oldLengths.Push(0);
  }
  table.lastNumber = number;
  table.oldLengths[number] = block.length;
  return static_cast<uint32_t>(out.Count() - start);
}

}  // namespace kez
