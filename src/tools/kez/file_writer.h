// kez x: small files that are complete and checked are written, stamped and
// closed on a thread of their own while the next items are decoded, so that
// decoding and the file system's work overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "extract/finished_files.h"
#include "os/thread.h"
#include "support/file_access.h"

namespace kez::tool {

class FileWriter final : public FinishedFileSink {
 public:
  FileWriter() = default;
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Starts the thread; false when the system refuses one (files are then
  // written in turn by the extraction itself).
  bool Start();

  bool TakeFile(FileAccess& file, std::string& data, const SystemFileTimes& times, uint32_t unixMode) override;
  void Flush() override;

 private:
  // One file on its way: the open file (in the table of open files, so a
  // stop removes it), its data, times and mode. Slots are used in turn.
  struct Job {
    FileAccess file;
    std::string data;
    SystemFileTimes times;
    uint32_t unixMode = 0;
  };
  static constexpr size_t kSlots = 64;
  // The thread is woken for this many files at a time (or for a flush), so
  // that waking it costs few system calls per file.
  static constexpr size_t kBatch = 16;
  // Bytes waiting at most, beyond the file being written.
  static constexpr size_t kQueuedBytesLimit = 16u << 20;

  static void Run(void* self);
  void WriteJobs();
  // Writes, stamps and closes one file; false when any of it failed.
  static bool WriteJob(Job& job);
  // Reports and removes the files that could not be written (on the
  // extracting thread, which owns the reporter and the folder walk); a write
  // error ends the run.
  void ReportFailures(std::unique_lock<std::mutex>& lock);

  std::mutex lock_;
  std::condition_variable changed_;
  Job jobs_[kSlots];
  size_t first_ = 0;   // the next slot to write
  size_t count_ = 0;   // slots filled, from first_ on
  size_t queuedBytes_ = 0;
  bool writing_ = false;  // the thread holds the job at first_
  bool stop_ = false;
  bool flushing_ = false;
  bool started_ = false;
  os::ThreadHandle thread_;
  std::vector<std::string> failed_;  // names of files that could not be written
};

}  // namespace kez::tool
