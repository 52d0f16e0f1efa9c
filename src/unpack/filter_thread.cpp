/*
 * Runs filter jobs from a ring of slots on worker threads, or on the caller's thread when none
 * started. Submit fills a slot, workers copy jobs out under the lock and run them unlocked, each
 * in its own scratch memory, and WaitForAll helps until all are finished. The counters submitted_,
 * taken_ and finished_ only grow; their differences tell what is waiting or still running.
 */
#include "unpack/filter_thread.h"

#include "crypt/cpu_features.h"
#include "format/filter_format.h"
#include "support/memory.h"

namespace kez {

FilterThread::~FilterThread() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  // Workers leave only once the ring is empty, so jobs already submitted still run before the
  // joins return.
  work_.notify_all();
  for (Worker& w : workers_) {
    if (w.started) os::JoinThread(w.thread);
    if (w.scratch) HeapFree(w.scratch);
  }
  if (callerScratch_) HeapFree(callerScratch_);
}

uint32_t FilterThread::DefaultThreads() {
  return os::UsableProcessorCount() > 1 ? kMaxThreads : 0;
}

bool FilterThread::TakeJob(FilterJob& job) {
  if (taken_ == submitted_) return false;
  job = jobs_[taken_ % kSlots];
  ++taken_;
  return true;
}

uint64_t FilterThread::Submit(const FilterJob& job) {
  if (!prepared_) {
    prepared_ = true;
    callerScratch_ = static_cast<uint8_t*>(HeapAllocate(kFilterMemoryAllocation));
    // Read here, on the caller's thread: the filters ask for it.
    PortablePathsForced();
    for (uint32_t i = 0; i < threads_; ++i) {
      Worker& w = workers_[i];
      w.owner = this;
      w.scratch = static_cast<uint8_t*>(HeapAllocate(kFilterMemoryAllocation));
      w.started = os::StartThread(&FilterThread::Run, &w, &w.thread);
      running_ += w.started;
    }
  }
  if (running_ == 0) {
    RunFilterJob(job, callerScratch_);
    ++taken_;
    ++finished_;
    return submitted_++;
  }
  uint64_t number;
  {
    std::unique_lock<std::mutex> hold(lock_);
    // A slot is free once its job is taken, not finished, because TakeJob copies it out.
    done_.wait(hold, [&] { return submitted_ - taken_ < kSlots; });
    jobs_[submitted_ % kSlots] = job;
    number = submitted_++;
  }
  work_.notify_one();
  return number;
}

void FilterThread::WaitForAll() {
  std::unique_lock<std::mutex> hold(lock_);
  FilterJob job;
  while (TakeJob(job)) {
    hold.unlock();
    RunFilterJob(job, callerScratch_);
    hold.lock();
    ++finished_;
  }
  done_.wait(hold, [&] { return finished_ == submitted_; });
}

void FilterThread::Run(void* worker) {
  Worker& w = *static_cast<Worker*>(worker);
  w.owner->RunJobs(w.scratch);
}

void FilterThread::RunJobs(uint8_t* scratch) {
  std::unique_lock<std::mutex> hold(lock_);
  FilterJob job;
  for (;;) {
    work_.wait(hold, [&] { return stop_ || taken_ < submitted_; });
    if (!TakeJob(job)) return;  // stopped, nothing left
    done_.notify_all();         // a slot is free
    hold.unlock();
    RunFilterJob(job, scratch);
    hold.lock();
    ++finished_;
    // Wakes WaitForAll, which may have found the ring empty while this job was still running.
    if (finished_ == submitted_) done_.notify_all();
  }
}

}  // namespace kez
