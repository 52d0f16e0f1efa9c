// Worker threads that parse the segments of one LZ encoder's stream.
//
// The encoder fills jobs (a segment with the window before it) in stream
// order into a ring of slots; the workers parse whatever job is queued, each
// with a parser of its own, and code a job marked for it into blocks with a
// block writer of their own; a committing thread hands the finished jobs to
// the encoder's commit function in stream order (it joins the coded bytes to
// the stream, or codes the items of the others into its blocks), so that the
// encoder's own thread goes on reading and planning meanwhile. A job that
// its worker codes is parsed in that worker's own buffers (the window and
// segment copied there, the items), so that once coded it holds only its
// coded bytes: the ring holds twice as many jobs as there are workers, and
// the workers go on with later jobs while an oldest one that takes long is
// still being parsed. Memory: each worker keeps its parser and buffers,
// each slot its job's coded bytes (and the bytes and items of a job the
// commit codes), all reused.
//
// Without threads (one asked for, none started, or a toolchain without
// them) the encoder's thread parses each job when it is submitted and
// commits it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pack/lz_encoder.h"
#include "pack/lz_encoder_filters.h"
#include "pack/lz_segment_parser.h"
#include "support/growable_array.h"
#include "support/memory.h"

namespace kez {

struct LzSegmentJob {
  // The window before the segment, then the segment: in `data`, or (for a
  // job parsed at once on the encoder's thread) in the encoder's buffer.
  const uint8_t* source = nullptr;
  HeapBuffer<uint8_t> data;
  // Set for a queued job: the worker copies the bytes from here into `data`
  // before it parses them. They stay in place until every job of their
  // `copyGroup` has taken them (see LzWorkers::WaitCopies).
  const uint8_t* copyFrom = nullptr;
  int copyGroup = 0;
  uint32_t history = 0;
  uint32_t size = 0;
  uint64_t start = 0;              // stream offset of the segment's first byte
  GrowableArray<uint32_t> cuts;    // filter records: offsets in the segment
  GrowableArray<uint8_t> records;  // their bytes, one after the other
  GrowableArray<uint32_t> recordEnds;
  GrowableArray<LzItem> items;     // the parse (see LzSegmentParser)
  bool codeAlone = false;          // coded into blocks on its own after the parse
  bool coded = false;              // ... and `segment` holds its bytes (else the commit codes it)
  bool continued = false;          // more of the segment parsed before (see ParseHereAndCommit)
  // Held items (see LzEncoder::HoldItems): the segment in pieces, each
  // within one item, parsed one after the other as one segment and coded
  // on their own; a piece that ends its item closes the item's data.
  // Empty: a segment of one item.
  struct Piece {
    uint32_t end;          // offset in the segment
    uint32_t cuts;         // filter cuts before `end`
    bool endsItem;
    bool complete;         // the item's last table set codes every symbol
    pack::ByteSink* sink;  // the item's
  };
  GrowableArray<Piece> pieces;
  GrowableArray<size_t> pieceBytes;  // end of each piece's bytes in `segment`
  LzCodedSegment segment;
  const uint8_t* Segment() const { return source + history; }
};

class LzWorkers {
 public:
  // Hands a parsed job to the encoder; called in stream order.
  using CommitFunction = void (*)(void* context, LzSegmentJob& job);

  // Up to `threads` workers (started at the first Submit that asks for them)
  // for segments of at most `segment` bytes.
  LzWorkers(const LzLevelParams& params, uint32_t segment, int threads, CommitFunction commit,
            void* context);
  ~LzWorkers();
  LzWorkers(const LzWorkers&) = delete;
  LzWorkers& operator=(const LzWorkers&) = delete;

  // Jobs in flight at most (the ring's size).
  int Slots() const { return static_cast<int>(slots_.size()); }
  // The slot for the next job, once the job in it is committed (waits for
  // the committing thread, or commits it here). Fill it and Submit it.
  LzSegmentJob& Next();
  // Whether Submit(parallel) will hand the job to a worker (its bytes must
  // then be copied, see Own).
  bool WillQueue(bool parallel) const;
  // A queued job's bytes are copied by the worker that takes it: into the
  // worker's own buffer when it codes the job, else into one of the job's
  // own of the largest size, given here (the commit reads them).
  void Own(LzSegmentJob& job);
  // Parsers at most.
  int Threads() const { return threads_; }
  // Jobs in flight per worker.
  static constexpr int kSlotsPerThread = 2;
  // Queues the job of Next(). `parallel`: more jobs are expected soon, so
  // workers are worth starting; otherwise, without workers, the job is
  // parsed and committed at once on this thread.
  void Submit(bool parallel);
  // Parses `job` on this thread and commits it after every submitted job:
  // `continued`, as more of the segment this thread's parser parsed last
  // (see LzSegmentParser::Continue), else as a segment of its own. The
  // parser keeps the segment's state for a further part.
  void ParseHereAndCommit(LzSegmentJob& job, bool continued);
  // Returns once every queued job of `group` (0 or 1) has copied its bytes.
  void WaitCopies(int group);
  // Jobs submitted and not yet committed.
  int Pending() const;
  // Returns once every submitted job is committed.
  void CommitAll();
  // No further job is expected for a while: a worker with nothing left to
  // parse lets go of its parser and buffers (in its own thread, while the
  // others finish), and the committing thread of each job's coded bytes once
  // committed. A job submitted later sets them up again.
  void ReleaseWhenIdle();
  // The workers run, and the system refused none of the threads asked for
  // (so that another one may be tried).
  bool AllStarted() const { return started_ && !refused_ && Threaded(); }

  uint64_t Repairs() const;
  uint64_t ReplayMisses() const;
  size_t MemoryUse() const;

 private:
  struct Shared;
  bool Threaded() const;
  void StartWorkers();
  static void RunWorker(void* self);
  static void RunCommitter(void* self);
  void ParseHere(LzSegmentJob& job);
  // Without a committing thread: waits for the oldest pending job and
  // commits it on this thread.
  void CommitOldest();

  LzLevelParams params_;
  uint32_t segment_;
  int threads_;
  CommitFunction commit_;
  void* context_;
  bool started_ = false;
  bool refused_ = false;
  std::vector<std::unique_ptr<LzSegmentJob>> slots_;
  uint64_t submitted_ = 0;
  uint64_t committed_ = 0;  // changed under the lock once a committing thread runs
  std::unique_ptr<LzSegmentParser> local_;  // the parser of this thread, when it parses
  std::unique_ptr<LzBlockWriter> localCoder_;  // its coder of held items' segments
  GrowableArray<uint32_t> localCuts_;
  std::unique_ptr<Shared> shared_;          // workers, their parsers and the queue
};

// The data filters' transforms on a thread of their own, in the order they
// are queued, while the encoder's thread plans on; without that thread (not
// asked for, refused by the system, or a toolchain without threads) each
// runs when it is queued. The encoder waits for a block before its bytes are
// used or moved.
class LzTransformQueue {
 public:
  explicit LzTransformQueue(bool threaded);
  ~LzTransformQueue();
  LzTransformQueue(const LzTransformQueue&) = delete;
  LzTransformQueue& operator=(const LzTransformQueue&) = delete;

  // Transforms the block's bytes at `data` in place, now or on the thread.
  // The thread starts at the first block with `mayStart` (threads are
  // running and none was refused).
  void Push(uint8_t* data, const LzFilterBlock& block, bool mayStart);
  // Blocks queued so far.
  uint64_t Queued() const { return queued_; }
  // Returns once the first `count` blocks queued are transformed.
  void Wait(uint64_t count);
  void WaitAll() { Wait(queued_); }
  size_t MemoryUse() const;

 private:
  struct Shared;
  static void Run(void* self);

  bool threaded_;
  bool started_ = false;
  uint64_t queued_ = 0;
  GrowableArray<uint8_t> scratch_;  // for transforms on this thread
  std::unique_ptr<Shared> shared_;
};

// Filter planning of whole regions (LzFilterRegion) on threads of their own,
// several regions at once, while the encoder's thread reads on and hands out
// segments; without threads (none asked for, refused by the system, or a
// toolchain without them) each region is planned when it is submitted. A
// region's bytes are the planner's from Submit until it is planned.
class LzPlanQueue {
 public:
  // Up to `threads` planning threads, started at the first region.
  LzPlanQueue(bool x86, bool data, int threads);
  ~LzPlanQueue();
  LzPlanQueue(const LzPlanQueue&) = delete;
  LzPlanQueue& operator=(const LzPlanQueue&) = delete;

  void Submit(LzFilterRegion& region);
  // Whether regions go to planning threads (else Submit plans them).
  bool Threaded() const { return threads_ > 0; }
  bool Planned(const LzFilterRegion& region) const;
  // Returns once `region` is planned.
  void Wait(const LzFilterRegion& region);
  size_t MemoryUse() const;

 private:
  struct Shared;
  static void Run(void* self);
  void Start();

  int threads_;
  bool x86_;
  bool data_;
  bool started_ = false;
  LzFilterPlanner local_;  // plans here without threads
  std::unique_ptr<Shared> shared_;
};

}  // namespace kez
