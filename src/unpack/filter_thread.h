// Threads that run the LZ decoder's filter jobs (filter_jobs.h). The tool
// makes them for its extractions; the module decodes on one thread and never
// links this file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "os/thread.h"
#include "unpack/filter_jobs.h"

namespace kez {

class FilterThread final : public FilterJobRunner {
 public:
  // Jobs are independent (pure filters, outputs of their own), so they may
  // run side by side and finish in any order: up to kMaxThreads threads.
  static constexpr uint32_t kMaxThreads = 2;
  // kMaxThreads where the process may use more than one processor; none on
  // a single one, where the jobs would only add their copies to the run
  // (with two processors, two threads beside the decoder still keep both
  // busy better than one: the flushes wait for fewer jobs).
  static uint32_t DefaultThreads();

  explicit FilterThread(uint32_t threads = DefaultThreads())
      : threads_(threads < kMaxThreads ? threads : kMaxThreads) {}
  uint32_t Threads() const { return threads_; }
  // Waits for the jobs given and ends the threads.
  ~FilterThread() override;
  FilterThread(const FilterThread&) = delete;
  FilterThread& operator=(const FilterThread&) = delete;

  // The threads start with the first job. When there are none (Threads()
  // 0, or the system refuses them), the jobs run on the caller's thread,
  // here or in WaitForAll.
  uint64_t Submit(const FilterJob& job) override;
  // Runs jobs no thread has taken yet itself, then waits for the others.
  void WaitForAll() override;

 private:
  // Jobs waiting at most; Submit waits for a free slot.
  static constexpr uint64_t kSlots = 64;

  struct Worker {
    FilterThread* owner = nullptr;
    uint8_t* scratch = nullptr;  // the filter memory its jobs run in
    os::ThreadHandle thread;
    bool started = false;
  };

  static void Run(void* worker);
  void RunJobs(uint8_t* scratch);
  // Takes the next job into `job` (the lock held); false when none waits.
  bool TakeJob(FilterJob& job);

  std::mutex lock_;
  std::condition_variable work_;  // a job was given, or the threads must stop
  std::condition_variable done_;  // a job was taken or finished
  FilterJob jobs_[kSlots];
  uint64_t submitted_ = 0;
  uint64_t taken_ = 0;
  uint64_t finished_ = 0;
  bool stop_ = false;
  bool prepared_ = false;
  uint32_t threads_;
  uint32_t running_ = 0;  // threads started
  Worker workers_[kMaxThreads];
  uint8_t* callerScratch_ = nullptr;
};

}  // namespace kez
