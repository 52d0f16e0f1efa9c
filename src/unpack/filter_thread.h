// A thread that runs the LZ decoder's filter jobs (filter_jobs.h). The tool
// makes one for its extractions; the module decodes on one thread and never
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
  FilterThread() = default;
  // Waits for the jobs given and ends the thread.
  ~FilterThread() override;
  FilterThread(const FilterThread&) = delete;
  FilterThread& operator=(const FilterThread&) = delete;

  // The thread starts with the first job. When the system refuses it, every
  // job runs on the caller's thread inside Submit.
  uint64_t Submit(const FilterJob& job) override;
  void WaitForAll() override;

 private:
  // Jobs waiting or running at most; Submit waits for a free slot.
  static constexpr uint64_t kSlots = 64;

  static void Run(void* self);
  void RunJobs();

  std::mutex lock_;
  std::condition_variable work_;  // a job was given, or the thread must stop
  std::condition_variable done_;  // a job finished
  FilterJob jobs_[kSlots];
  uint64_t submitted_ = 0;
  uint64_t finished_ = 0;
  bool stop_ = false;
  bool started_ = false;
  os::ThreadHandle thread_;
  // The filter memory the jobs run in.
  uint8_t* scratch_ = nullptr;
};

}  // namespace kez
