#include "pack/lz_segment_workers.h"

#include <cassert>
#include <cstring>
#include <deque>
#include <utility>

// std::mutex is missing from toolchains built on the plain win32 thread
// model; there the segments are parsed one after the other.
#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#define KEZ_PARALLEL_SEGMENTS 1
#include <condition_variable>
#include <mutex>
#include "os/thread.h"
#else
#define KEZ_PARALLEL_SEGMENTS 0
#endif

namespace kez {

namespace {

// A job of held items: its pieces parsed one after the other, as one
// segment, and coded on their own, each item's end closing its data.
void ParseAndCodePieces(LzSegmentParser& parser, LzBlockWriter& coder, LzSegmentJob& job,
                        GrowableArray<uint32_t>& cuts) {
  coder.BeginCoded(job.segment);
  job.pieceBytes.Clear();
  uint32_t at = 0;
  size_t cut = 0;
  for (size_t j = 0; j < job.pieces.Count(); j++) {
    const LzSegmentJob::Piece& piece = job.pieces[j];
    cuts.Clear();
    for (size_t k = cut; k < piece.cuts; k++) cuts.Push(job.cuts[k] - at);
    if (j == 0)
      parser.Parse(job.source, job.history, piece.end, cuts.Data(), cuts.Count(), job.items);
    else
      parser.Continue(job.source, job.history + piece.end, cuts.Data(), cuts.Count(), job.items);
    coder.AddPiece(job, at, job.items, cut);
    if (piece.endsItem) coder.FinishItem(piece.complete);
    job.pieceBytes.Push(job.segment.bytes.bytes.size());
    at = piece.end;
    cut = piece.cuts;
  }
  coder.EndCoded(job.segment);
  // The last piece's bytes, when it goes on in the next segment, are in the
  // sink only now.
  job.pieceBytes[job.pieceBytes.Count() - 1] = job.segment.bytes.bytes.size();
}

}  // namespace

// Once threads run, the counters below and committed_ change only under the
// lock: jobs [committed_, submitted_) are in flight, those below `queued`
// may be taken by a worker, those below `claimed` were; done[slot] tells a
// parsed job.
struct LzWorkers::Shared {
#if KEZ_PARALLEL_SEGMENTS
  struct Worker {
    LzWorkers* owner;
    std::unique_ptr<LzSegmentParser> parser;  // made by the worker at its first job
    std::unique_ptr<LzBlockWriter> coder;      // at the first job it codes
    GrowableArray<uint32_t> cuts;              // a piece's filter cuts
    // The window and segment, and the items, of a job it codes (lent to the
    // job while it is parsed and coded).
    HeapBuffer<uint8_t> data;
    GrowableArray<LzItem> items;
  };
  std::mutex mutex;
  std::condition_variable changed;
  os::ThreadHandle committer{};
  bool committing = false;  // the committer runs
  std::vector<os::ThreadHandle> threads;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<uint8_t> done;
  uint64_t queued = 0;
  uint64_t claimed = 0;
  uint64_t copies[2] = {0, 0};  // queued jobs of each copy group not yet copied
  bool release = false;         // see ReleaseWhenIdle
  bool stop = false;
#endif
};

LzWorkers::LzWorkers(const LzLevelParams& params, uint32_t segment, int threads, CommitFunction commit,
                     void* context)
    : params_(params),
      segment_(segment),
      threads_(threads < 1 ? 1 : threads),
      commit_(commit),
      context_(context),
      shared_(new Shared) {
#if !KEZ_PARALLEL_SEGMENTS
  threads_ = 1;
#endif
  size_t slots = threads_ > 1 ? static_cast<size_t>(kSlotsPerThread) * threads_ : 1;
  for (size_t i = 0; i < slots; i++) slots_.push_back(std::make_unique<LzSegmentJob>());
#if KEZ_PARALLEL_SEGMENTS
  shared_->done.assign(slots, 0);
#endif
}

// Does not drain the queue: jobs still pending may never be committed, so CommitAll must come
// first if they matter. A parse or commit under way is finished, since `stop` is looked at only
// between jobs.
LzWorkers::~LzWorkers() {
#if KEZ_PARALLEL_SEGMENTS
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  if (shared_->committing) os::JoinThread(shared_->committer);
  for (os::ThreadHandle thread : shared_->threads) os::JoinThread(thread);
#endif
}

bool LzWorkers::Threaded() const {
#if KEZ_PARALLEL_SEGMENTS
  return !shared_->threads.empty();
#else
  return false;
#endif
}

int LzWorkers::Pending() const {
#if KEZ_PARALLEL_SEGMENTS
  if (shared_->committing) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return static_cast<int>(submitted_ - committed_);
  }
#endif
  return static_cast<int>(submitted_ - committed_);
}

LzSegmentJob& LzWorkers::Next() {
#if KEZ_PARALLEL_SEGMENTS
  if (shared_->committing) {
    // committed_ is the committing thread's: read under the lock only.
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return submitted_ - committed_ < slots_.size(); });
    return *slots_[submitted_ % slots_.size()];
  }
#endif
  if (submitted_ - committed_ == slots_.size()) CommitOldest();
  return *slots_[submitted_ % slots_.size()];
}

// Ask before Submit, with the same `parallel`. If StartWorkers then gets no thread, the job is
// parsed here after all, which works from the copied bytes just as well.
bool LzWorkers::WillQueue(bool parallel) const {
  return Threaded() || (parallel && !started_ && threads_ > 1);
}

namespace {
// Whether the worker that parses `job` codes it too (then nothing of its
// bytes or items is needed after that).
bool WorkerCodes(const LzSegmentJob& job) { return job.codeAlone || job.pieces.Count() > 0; }
}  // namespace

void LzWorkers::Own(LzSegmentJob& job) {
  if (!job.data && !WorkerCodes(job)) job.data.Allocate(size_t{kLzWindowSize} + segment_);
}

void LzWorkers::StartWorkers() {
  started_ = true;
#if KEZ_PARALLEL_SEGMENTS
  // A thread the system refuses is not used, and no further one is tried;
  // without a committer or without any worker, this thread does that work.
  if (!os::StartThread(RunCommitter, this, &shared_->committer)) {
    refused_ = true;
    return;
  }
  shared_->committing = true;
  for (int i = 0; i < threads_; i++) {
    auto worker = std::make_unique<Shared::Worker>();
    worker->owner = this;
    os::ThreadHandle thread;
    if (!os::StartThread(RunWorker, worker.get(), &thread)) {
      refused_ = true;
      break;
    }
    shared_->threads.push_back(thread);
    shared_->workers.push_back(std::move(worker));
  }
  if (shared_->threads.empty()) {
    // A committer alone would only wait: it stops again.
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->changed.notify_all();
    os::JoinThread(shared_->committer);
    shared_->committing = false;
    shared_->stop = false;
  }
#endif
}

void LzWorkers::ParseHere(LzSegmentJob& job) {
  // Parsed at once: in place.
  job.copyFrom = nullptr;
  if (!local_) local_ = std::make_unique<LzSegmentParser>(params_, segment_);
  if (job.pieces.Count() > 0) {
    if (!localCoder_) localCoder_ = std::make_unique<LzBlockWriter>(params_.blockChunk, params_.blockLookback);
    ParseAndCodePieces(*local_, *localCoder_, job, localCuts_);
    job.coded = true;
    return;
  }
  local_->Parse(job.source, job.history, job.size, job.cuts.Data(), job.cuts.Count(), job.items);
  // A segment to code alone is coded by the commit, on this thread too,
  // straight into the stream.
  job.coded = false;
}

void LzWorkers::ParseHereAndCommit(LzSegmentJob& job, bool continued) {
  // This thread's parser is its own (the workers parse the queued jobs with
  // theirs, from copies), so the parse runs while they finish; only the
  // commit waits for them.
  job.continued = continued;
  if (!local_) local_ = std::make_unique<LzSegmentParser>(params_, segment_);
  assert(!job.codeAlone);
  if (continued)
    local_->Continue(job.source, job.history + job.size, job.cuts.Data(), job.cuts.Count(), job.items);
  else
    local_->Parse(job.source, job.history, job.size, job.cuts.Data(), job.cuts.Count(), job.items);
  CommitAll();
  commit_(context_, job);
}

void LzWorkers::Submit(bool parallel) {
  if (parallel && !started_ && threads_ > 1) StartWorkers();
  LzSegmentJob& job = *slots_[submitted_ % slots_.size()];
#if KEZ_PARALLEL_SEGMENTS
  if (Threaded()) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (job.copyFrom) shared_->copies[job.copyGroup & 1]++;
      shared_->release = false;
      submitted_++;
      shared_->queued = submitted_;
    }
    shared_->changed.notify_all();
    return;
  }
#endif
  submitted_++;
  ParseHere(job);
  commit_(context_, job);
  committed_++;
}

void LzWorkers::WaitCopies(int group) {
#if KEZ_PARALLEL_SEGMENTS
  if (!Threaded()) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->copies[group & 1] == 0; });
#else
  (void)group;
#endif
}

void LzWorkers::CommitOldest() {
  assert(submitted_ > committed_);
  size_t slot = committed_ % slots_.size();
#if KEZ_PARALLEL_SEGMENTS
  assert(!shared_->committing);
  if (Threaded()) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->done[slot] != 0; });
    shared_->done[slot] = 0;
  }
#endif
  commit_(context_, *slots_[slot]);
  committed_++;
}

void LzWorkers::CommitAll() {
#if KEZ_PARALLEL_SEGMENTS
  if (shared_->committing) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return committed_ == submitted_; });
    return;
  }
#endif
  while (submitted_ > committed_) CommitOldest();
}

void LzWorkers::ReleaseWhenIdle() {
#if KEZ_PARALLEL_SEGMENTS
  if (!Threaded()) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->release = true;
  }
  shared_->changed.notify_all();
#endif
}

void LzWorkers::RunCommitter(void* self) {
#if KEZ_PARALLEL_SEGMENTS
  LzWorkers& owner = *static_cast<LzWorkers*>(self);
  Shared& shared = *owner.shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    size_t slot = owner.committed_ % owner.slots_.size();
    shared.changed.wait(lock, [&] {
      return shared.stop || (owner.committed_ < owner.submitted_ && shared.done[slot] != 0);
    });
    if (shared.stop) return;
    bool release = shared.release;
    lock.unlock();
    LzSegmentJob& job = *owner.slots_[slot];
    owner.commit_(owner.context_, job);
    if (release) std::vector<uint8_t>().swap(job.segment.bytes.bytes);
    lock.lock();
    shared.done[slot] = 0;
    owner.committed_++;
    shared.changed.notify_all();
  }
#else
  (void)self;
#endif
}

void LzWorkers::RunWorker(void* self) {
#if KEZ_PARALLEL_SEGMENTS
  auto* worker = static_cast<Shared::Worker*>(self);
  LzWorkers& owner = *worker->owner;
  Shared& shared = *owner.shared_;
  // The buffer for the window and segment of the jobs it codes (its pages
  // are touched by this thread's first copy).
  HeapBuffer<uint8_t> data(size_t{kLzWindowSize} + owner.segment_);
  std::unique_lock<std::mutex> lock(shared.mutex);
  worker->data = std::move(data);
  for (;;) {
    shared.changed.wait(lock, [&] {
      return shared.stop || shared.claimed < shared.queued || (shared.release && (worker->parser || worker->data));
    });
    if (shared.stop) return;
    if (shared.claimed == shared.queued) {
      // Nothing to parse for a while: the memory goes now, in this thread,
      // while the others finish their jobs.
      std::unique_ptr<LzSegmentParser> parser = std::move(worker->parser);
      std::unique_ptr<LzBlockWriter> coder = std::move(worker->coder);
      HeapBuffer<uint8_t> buffer = std::move(worker->data);
      GrowableArray<LzItem> items;
      items.Swap(worker->items);
      lock.unlock();
      parser.reset();
      coder.reset();
      buffer.Reset();
      items.Reset();
      lock.lock();
      continue;
    }
    size_t slot = shared.claimed++ % owner.slots_.size();
    LzSegmentJob& job = *owner.slots_[slot];
    bool lent = WorkerCodes(job);
    if (lent) {
      std::swap(job.data, worker->data);
      job.items.Swap(worker->items);
    }
    lock.unlock();
    if (job.copyFrom) {
      // The copy is this thread's work, not the encoder's, which reads on.
      if (!job.data) job.data.Allocate(size_t{kLzWindowSize} + owner.segment_);
      std::memcpy(job.data.Data(), job.copyFrom, size_t{job.history} + job.size);
      job.source = job.data.Data();
      lock.lock();
      job.copyFrom = nullptr;
      shared.copies[job.copyGroup & 1]--;
      shared.changed.notify_all();
      lock.unlock();
    }
    if (!worker->parser) {
      auto parser = std::make_unique<LzSegmentParser>(owner.params_, owner.segment_);
      lock.lock();
      worker->parser = std::move(parser);
      lock.unlock();
    }
    bool held = job.pieces.Count() > 0;
    if ((job.codeAlone || held) && !worker->coder) {
      auto coder = std::make_unique<LzBlockWriter>(owner.params_.blockChunk, owner.params_.blockLookback);
      lock.lock();
      worker->coder = std::move(coder);
      lock.unlock();
    }
    if (held) {
      ParseAndCodePieces(*worker->parser, *worker->coder, job, worker->cuts);
    } else {
      worker->parser->Parse(job.source, job.history, job.size, job.cuts.Data(), job.cuts.Count(),
                            job.items);
      if (job.codeAlone) worker->coder->CodeSegment(job, job.segment);
    }
    job.coded = job.codeAlone || held;
    lock.lock();
    if (lent) {
      // The commit needs the coded bytes only.
      std::swap(job.data, worker->data);
      job.items.Swap(worker->items);
      job.source = nullptr;
    }
    shared.done[slot] = 1;
    shared.changed.notify_all();
  }
#else
  (void)self;
#endif
}

// Adds the local parser too, since jobs submitted before the workers started were parsed by it.
// The lock covers the parser pointers, not a running Parse, so the sum is settled only with no job
// in flight.
uint64_t LzWorkers::Repairs() const {
  uint64_t n = local_ ? local_->Repairs() : 0;
#if KEZ_PARALLEL_SEGMENTS
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const auto& w : shared_->workers)
    if (w->parser) n += w->parser->Repairs();
#endif
  return n;
}

uint64_t LzWorkers::ReplayMisses() const {
  uint64_t n = local_ ? local_->ReplayMisses() : 0;
#if KEZ_PARALLEL_SEGMENTS
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const auto& w : shared_->workers)
    if (w->parser) n += w->parser->ReplayMisses();
#endif
  return n;
}

size_t LzWorkers::MemoryUse() const {
  size_t n = local_ ? local_->MemoryUse() : 0;
  if (localCoder_) n += localCoder_->MemoryUse();
  for (const auto& job : slots_)
    n += job->data.Count() + job->items.Capacity() * sizeof(LzItem) + job->cuts.Capacity() * 4 +
         job->records.Capacity() + job->recordEnds.Capacity() * 4 + job->segment.bytes.bytes.capacity();
#if KEZ_PARALLEL_SEGMENTS
  std::lock_guard<std::mutex> lock(shared_->mutex);
  for (const auto& w : shared_->workers) {
    if (w->parser) n += w->parser->MemoryUse();
    if (w->coder) n += w->coder->MemoryUse();
    n += w->data.Count() + w->items.Capacity() * sizeof(LzItem);
  }
#endif
  return n;
}

// Once the thread runs, `work`, `done` and `stop` change only under the lock;
// jobs [done, queued_) are waiting or being transformed.
struct LzTransformQueue::Shared {
#if KEZ_PARALLEL_SEGMENTS
  struct Job {
    uint8_t* data;
    LzFilterBlock block;
  };
  std::mutex mutex;
  std::condition_variable changed;
  os::ThreadHandle thread{};
  bool running = false;
  std::deque<Job> work;
  uint64_t done = 0;
  bool stop = false;
  GrowableArray<uint8_t> scratch;
#endif
};

LzTransformQueue::LzTransformQueue(bool threaded) : threaded_(threaded), shared_(new Shared) {
#if !KEZ_PARALLEL_SEGMENTS
  threaded_ = false;
#endif
}

LzTransformQueue::~LzTransformQueue() {
#if KEZ_PARALLEL_SEGMENTS
  if (!shared_->running) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  os::JoinThread(shared_->thread);
#endif
}

void LzTransformQueue::Push(uint8_t* data, const LzFilterBlock& block, bool mayStart) {
#if KEZ_PARALLEL_SEGMENTS
  if (threaded_ && !started_ && mayStart) {
    // A thread the system refuses is not tried again: the transforms then
    // run here.
    started_ = true;
    shared_->running = os::StartThread(Run, this, &shared_->thread);
  }
  if (shared_->running) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->work.push_back({data, block});
      queued_++;
    }
    shared_->changed.notify_all();
    return;
  }
  // Before the thread starts (or without one): counted as its own.
  shared_->done++;
#endif
  LzFilterStage::TransformData(data, block, scratch_);
  queued_++;
}

void LzTransformQueue::Wait(uint64_t count) {
#if KEZ_PARALLEL_SEGMENTS
  if (!shared_->running) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->done >= count; });
#else
  (void)count;
#endif
}

size_t LzTransformQueue::MemoryUse() const {
  size_t n = scratch_.Capacity();
#if KEZ_PARALLEL_SEGMENTS
  // The thread's scratch holds one block at most.
  if (shared_->running) n += kDataFilterLimit;
#endif
  return n;
}

void LzTransformQueue::Run(void* self) {
#if KEZ_PARALLEL_SEGMENTS
  Shared& shared = *static_cast<LzTransformQueue*>(self)->shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    shared.changed.wait(lock, [&] { return shared.stop || !shared.work.empty(); });
    if (shared.work.empty()) return;  // stopped, with nothing left
    Shared::Job job = shared.work.front();
    shared.work.pop_front();
    lock.unlock();
    LzFilterStage::TransformData(job.data, job.block, shared.scratch);
    lock.lock();
    shared.done++;
    shared.changed.notify_all();
  }
#else
  (void)self;
#endif
}

// Once threads run, the queue, every region's `planned` and `stop` change
// only under the lock.
struct LzPlanQueue::Shared {
#if KEZ_PARALLEL_SEGMENTS
  struct Thread {
    Shared* shared;
    os::ThreadHandle handle;
    std::unique_ptr<LzFilterPlanner> planner;
  };
  std::mutex mutex;
  std::condition_variable changed;  // work queued, a region planned, stop
  std::vector<std::unique_ptr<Thread>> threads;
  std::deque<LzFilterRegion*> work;
  bool stop = false;
#endif
};

LzPlanQueue::LzPlanQueue(bool x86, bool data, int threads)
    : threads_(threads < 0 ? 0 : threads), x86_(x86), data_(data), local_(x86, data), shared_(new Shared) {
#if !KEZ_PARALLEL_SEGMENTS
  threads_ = 0;
#endif
}

LzPlanQueue::~LzPlanQueue() {
#if KEZ_PARALLEL_SEGMENTS
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  // Only the threads that started are left.
  for (const auto& thread : shared_->threads) os::JoinThread(thread->handle);
#endif
}

void LzPlanQueue::Start() {
  started_ = true;
#if KEZ_PARALLEL_SEGMENTS
  // A thread the system refuses is not used, and no further one is tried;
  // without any, the regions are planned here.
  for (int i = 0; i < threads_; i++) {
    auto thread = std::make_unique<Shared::Thread>();
    thread->shared = shared_.get();
    thread->planner = std::make_unique<LzFilterPlanner>(x86_, data_);
    if (!os::StartThread(Run, thread.get(), &thread->handle)) break;
    shared_->threads.push_back(std::move(thread));
  }
#endif
}

void LzPlanQueue::Submit(LzFilterRegion& region) {
  if (!started_ && threads_ > 0) Start();
#if KEZ_PARALLEL_SEGMENTS
  if (!shared_->threads.empty()) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      region.planned = false;
      shared_->work.push_back(&region);
    }
    shared_->changed.notify_all();
    return;
  }
#endif
  local_.PlanRegion(region);
  region.planned = true;
}

bool LzPlanQueue::Planned(const LzFilterRegion& region) const {
#if KEZ_PARALLEL_SEGMENTS
  if (!shared_->threads.empty()) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return region.planned;
  }
#endif
  return region.planned;
}

void LzPlanQueue::Wait(const LzFilterRegion& region) {
#if KEZ_PARALLEL_SEGMENTS
  if (!shared_->threads.empty()) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return region.planned; });
  }
#endif
  assert(region.planned);
}

size_t LzPlanQueue::MemoryUse() const {
  size_t n = local_.MemoryUse();
#if KEZ_PARALLEL_SEGMENTS
  // Each planner's scratch holds one filter block of a region at most.
  n += shared_->threads.size() * size_t{LzFilterStage::kPlanRegion};
#endif
  return n;
}

void LzPlanQueue::Run(void* self) {
#if KEZ_PARALLEL_SEGMENTS
  auto* thread = static_cast<Shared::Thread*>(self);
  Shared& shared = *thread->shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    shared.changed.wait(lock, [&] { return shared.stop || !shared.work.empty(); });
    if (shared.work.empty()) return;  // stopped, with nothing left
    LzFilterRegion* region = shared.work.front();
    shared.work.pop_front();
    lock.unlock();
    thread->planner->PlanRegion(*region);
    lock.lock();
    region->planned = true;
    shared.changed.notify_all();
  }
#else
  (void)self;
#endif
}

}  // namespace kez
