#include "unpack/filter_thread.h"

#include "crypt/cpu_features.h"
#include "format/filter_format.h"
#include "support/memory.h"

namespace kez {

FilterThread::~FilterThread() {
  if (started_) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    work_.notify_one();
    os::JoinThread(thread_);
  }
  if (scratch_) HeapFree(scratch_);
}

uint64_t FilterThread::Submit(const FilterJob& job) {
  if (!scratch_) {
    scratch_ = static_cast<uint8_t*>(HeapAllocate(kFilterMemoryAllocation));
    // Read here, on the caller's thread: the filters ask for it.
    PortablePathsForced();
    started_ = os::StartThread(&FilterThread::Run, this, &thread_);
  }
  if (!started_) {
    RunFilterJob(job, scratch_);
    finished_ = submitted_ + 1;
    return submitted_++;
  }
  uint64_t number;
  {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return submitted_ - finished_ < kSlots; });
    jobs_[submitted_ % kSlots] = job;
    number = submitted_++;
  }
  work_.notify_one();
  return number;
}

void FilterThread::WaitForAll() {
  if (!started_) return;
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [&] { return finished_ == submitted_; });
}

void FilterThread::Run(void* self) { static_cast<FilterThread*>(self)->RunJobs(); }

void FilterThread::RunJobs() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold, [&] { return stop_ || finished_ < submitted_; });
    if (finished_ == submitted_) return;  // stopped, nothing left
    // The slot stays the thread's until finished_ moves past it.
    const FilterJob& job = jobs_[finished_ % kSlots];
    hold.unlock();
    RunFilterJob(job, scratch_);
    hold.lock();
    ++finished_;
    done_.notify_all();
  }
}

}  // namespace kez
