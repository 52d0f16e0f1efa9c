// The filter stage of the LZ encoder: finds stretches of an item that a
// standard filter makes more compressible (x86 code, interleaved samples,
// 24-bit images), applies the forward transform in the match finder's buffer
// before the parser sees the bytes, and writes the filter records that make
// the decoder undo it. It mirrors the decoder's filter table: one table entry
// per filter program, reused by number for later blocks, kept over a solid
// stream and dropped with a non-solid item.
//
// The data filters' transforms (the costly ones) are left to the caller, who
// may run them on another thread: the plan only looks at bytes after the
// planned end, which no transform touches, and whether a transform will
// succeed follows from the block alone.
//
// An item's first bytes (kSerialPlan) are planned one step after the other,
// with what the planning learnt kept from step to step and over a solid
// stream's items. Beyond them a large item is planned in regions of
// kPlanRegion bytes, each on its own bytes with nothing carried over from
// the one before, so that regions may be planned at once on other threads
// (LzFilterPlanner, see LzPlanQueue): the plan follows from the item's bytes
// alone, whoever plans what. Small items never reach the regions (a fresh
// search at every small item's start would cost more than it finds).
#pragma once

#include <cstdint>

#include "pack/filter_encoders.h"
#include "support/growable_array.h"
#include "support/memory.h"
#include "unpack/standard_filters.h"

namespace kez {

struct LzFilterBlock {
  uint64_t start;  // stream offset of the first byte
  uint32_t length;
  StandardFilter filter;
  uint32_t r0, r1;
};

class LzFilterStage;

// A stretch of an item planned on its own, in a buffer of its own.
struct LzFilterRegion {
  HeapBuffer<uint8_t> data;  // the bytes, filtered in place by the planning
  uint64_t start = 0;        // stream offset of the first byte
  uint32_t size = 0;
  uint64_t fileStart = 0;    // of the item
  // The plan: blocks in stream order, every transform applied; and the
  // data filter found last, for what follows the regions.
  GrowableArray<LzFilterBlock> blocks;
  LzFilterBlock last{};
  bool haveLast = false;
  bool planned = false;  // set by whoever planned it (see LzPlanQueue)
  // Instead of a region of its own: an item's first part, planned by its
  // stage in place at `inPlace` (stream offset `start`, `size` bytes) as
  // the stage plans it (see LzFilterStage::PlanFirstPart).
  LzFilterStage* firstPartOf = nullptr;
  uint8_t* inPlace = nullptr;
  // A region of several items (a solid stream's held items): where each
  // item's part starts in it, with that item's start; planned part by part,
  // each to its end, what was learnt kept from part to part. Empty: all of
  // it is part of the item at `fileStart`.
  struct Piece {
    uint32_t start;
    uint64_t fileStart;
  };
  GrowableArray<Piece> pieces;
};

// The planning with the state it keeps from unit to unit: the stage's own,
// and one for each thread that plans regions.
class LzFilterPlanner {
 public:
  LzFilterPlanner(bool x86, bool data) : x86_(x86), data_(data) {}
  LzFilterPlanner(const LzFilterPlanner&) = delete;
  LzFilterPlanner& operator=(const LzFilterPlanner&) = delete;

  // Plans [from, end) of `buf` (stream offset `bufOffset`) into `blocks`;
  // without `final` a tail is held back until more data shows what it is.
  // Applies the x86 filters; the data filter blocks go to Pending(). Returns
  // the planned end.
  uint64_t Plan(uint8_t* buf, uint64_t bufOffset, uint64_t from, uint64_t end, bool final,
                GrowableArray<LzFilterBlock>& blocks);
  // Plans the whole of `region` and applies every transform.
  void PlanRegion(LzFilterRegion& region);
  // Applies the transforms of the data filter blocks pending, to the
  // stream held in `buf` from offset `bufOffset` on.
  void TransformPending(uint8_t* buf, uint64_t bufOffset);

  void SetFileStart(uint64_t fileStart) { fileStart_ = fileStart; }
  void ForgetCounts() { countsAt_ = ~uint64_t{0}; }
  void ForgetData() {
    haveLastData_ = false;
    quietUntil_ = 0;
  }
  void SetLastData(const LzFilterBlock& block, bool have) {
    lastData_ = block;
    haveLastData_ = have;
    quietUntil_ = 0;
  }
  GrowableArray<LzFilterBlock>& Pending() { return pending_; }
  const GrowableArray<LzFilterBlock>& Pending() const { return pending_; }
  size_t MemoryUse() const { return scratch_.Capacity() + pending_.Capacity() * sizeof(LzFilterBlock); }

 private:
  // `size`: the unit at hand; `avail`: the bytes from there on (code is
  // recognised over more than one unit).
  bool Decide(const uint8_t* data, uint32_t size, uint32_t avail, LzFilterBlock& block);
  bool Apply(uint8_t* data, LzFilterBlock& block);

  bool x86_;
  bool data_;
  uint64_t fileStart_ = 0;
  // x86 counts of the unit at countsAt_ (not yet planned, unchanged).
  X86Counts cachedCounts_;
  uint64_t countsAt_ = ~uint64_t{0};
  GrowableArray<uint8_t> scratch_;
  GrowableArray<LzFilterBlock> pending_;
  // The last data filter found, tried first on the next stretch.
  LzFilterBlock lastData_{};
  bool haveLastData_ = false;
  // No data filter search for units starting before this stream offset
  // (see Decide).
  uint64_t quietUntil_ = 0;
  // The unit whose data filter Decide accepted: its first trialLength_
  // bytes, transformed, are in scratch_.
  uint64_t trialAt_ = ~uint64_t{0};
  uint32_t trialLength_ = 0;
};

class LzFilterStage {
 public:
  // An item's bytes planned one step after the other before the regions.
  static constexpr uint32_t kSerialPlan = 1u << 20;
  static constexpr uint32_t kPlanRegion = 1u << 20;

  LzFilterStage(bool x86, bool data) : x86_(x86), data_(data), planner_(x86, data) {}
  LzFilterStage(const LzFilterStage&) = delete;
  LzFilterStage& operator=(const LzFilterStage&) = delete;

  // A non-solid item: the decoder discards its filters.
  void Reset();
  // `fileStart`: stream offset of the item's first byte (address filters
  // work with positions in the item).
  void BeginFile(uint64_t fileStart);

  // Plans filters for the buffered bytes after the planned end, up to stream
  // offset `endOffset` (all of them when `final`; otherwise a tail is held
  // back until more data shows what it is), and applies the x86 ones. `buf`
  // holds the stream from offset `bufOffset` on.
  void Plan(uint8_t* buf, uint64_t bufOffset, uint64_t endOffset, bool final);
  // The data filter blocks planned and not yet transformed, in stream order;
  // each must go through TransformData before its bytes are used.
  size_t PendingCount() const { return planner_.Pending().Count(); }
  const LzFilterBlock& Pending(size_t i) const { return planner_.Pending()[i]; }
  void ClearPending() { planner_.Pending().Clear(); }
  // Whether anything is planned at all (else every byte is planned as it
  // comes).
  bool Active() const { return x86_ || data_; }
  // The item's first part, up to `endOffset`, in the two steps Plan would
  // take (a step when kPlanStep bytes wait unplanned, then the rest as
  // final), with the data filters' transforms applied here too, so that it
  // may run on a planning thread (nothing else may touch the stage or the
  // bytes meanwhile). `buf` holds the stream from offset `bufOffset` on.
  void PlanFirstPart(uint8_t* buf, uint64_t bufOffset, uint64_t endOffset);
  // A region from stream offset `start` on, to be planned on its own.
  void PrepareRegion(LzFilterRegion& region, uint64_t start) const;
  // Takes the plan of the region that starts at the planned end.
  void AddRegion(const LzFilterRegion& region);
  // The forward transform of a data filter block, in place at `data`.
  static void TransformData(uint8_t* data, const LzFilterBlock& block, GrowableArray<uint8_t>& scratch);
  // Stream offset up to which bytes are planned (and transformed).
  uint64_t PlannedEnd() const { return plannedEnd_; }
  // The blocks planned since BeginFile (or SkipTo), in stream order: their
  // count and the stream offset where each starts; TakeRecord takes them in
  // this order.
  size_t BlockCount() const { return blocks_.Count(); }
  uint64_t BlockStartAt(size_t i) const { return blocks_[i].start; }
  // Stream offset where the next block not yet taken starts, or kNoBlock.
  static constexpr uint64_t kNoBlock = ~uint64_t{0};
  uint64_t NextBlockStart() const { return nextBlock_ < blocks_.Count() ? blocks_[nextBlock_].start : kNoBlock; }
  // Appends the record of the next block (first byte, length, body: what
  // follows main symbol 257) to `out` and returns its size.
  uint32_t TakeRecord(GrowableArray<uint8_t>& out);
  // Bytes up to stream offset `endOffset` came from another coder: nothing to
  // plan.
  void SkipTo(uint64_t endOffset);

  size_t MemoryUse() const { return blocks_.Capacity() * sizeof(LzFilterBlock) + planner_.MemoryUse(); }

  // Builds the record for a block against the given decoder mirror state; for
  // tests of the record layout.
  struct TableState {
    uint32_t numberOf[8] = {};  // standard filter -> filter number + 1 (0: none yet)
    uint32_t tableSize = 0;
    uint32_t lastNumber = 0;
    GrowableArray<uint32_t> oldLengths;
  };
  static uint32_t BuildRecord(TableState& table, const LzFilterBlock& block,
                              GrowableArray<uint8_t>& out);

 private:
  bool x86_;
  bool data_;
  LzFilterPlanner planner_;
  uint64_t fileStart_ = 0;
  uint64_t plannedEnd_ = 0;
  GrowableArray<LzFilterBlock> blocks_;
  size_t nextBlock_ = 0;
  TableState table_;
};

}  // namespace kez
