// The writer thread of kez x.
#include "tools/kez/file_writer.h"

#include "os/file.h"
#include "os/filesystem.h"
#include "support/failure_handler.h"

namespace kez::tool {

FileWriter::~FileWriter() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  os::JoinThread(thread_);
}

bool FileWriter::Start() {
  if (started_) return true;
  started_ = os::StartThread(Run, this, &thread_);
  return started_;
}

bool FileWriter::TakeFile(FileAccess& file, std::string& data, const SystemFileTimes& times, uint32_t unixMode) {
  if (!started_) return false;
  std::unique_lock<std::mutex> lock(lock_);
  ReportFailures(lock);
  changed_.wait(lock, [&] { return count_ < kSlots && (count_ == 0 || queuedBytes_ + data.size() <= kQueuedBytesLimit); });
  Job& job = jobs_[(first_ + count_) % kSlots];
  job.file.TakeFrom(file);
  job.data.swap(data);
  data.clear();
  job.times = times;
  job.unixMode = unixMode;
  queuedBytes_ += job.data.size();
  count_++;
  bool wake = count_ >= kBatch || queuedBytes_ >= kQueuedBytesLimit / 2;
  lock.unlock();
  if (wake) changed_.notify_all();
  return true;
}

void FileWriter::Flush() {
  if (!started_) return;
  std::unique_lock<std::mutex> lock(lock_);
  flushing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return count_ == 0; });
  flushing_ = false;
  ReportFailures(lock);
}

void FileWriter::ReportFailures(std::unique_lock<std::mutex>& lock) {
  if (failed_.empty()) return;
  std::string name = failed_.front();
  lock.unlock();
  os::RemoveFile(name.c_str(), nullptr);
  Failures().WriteFailed(name.c_str());  // ends the run
}

void FileWriter::Run(void* self) { static_cast<FileWriter*>(self)->WriteJobs(); }

void FileWriter::WriteJobs() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    // Woken for a batch, a flush or the end; then everything queued is
    // written, the lock taken once per batch rather than per file.
    changed_.wait(lock, [&] {
      return stop_ || (count_ > 0 && (flushing_ || count_ >= kBatch || queuedBytes_ >= kQueuedBytesLimit / 2));
    });
    if (count_ == 0) return;  // stopped with nothing left
    size_t start = first_, n = count_;
    lock.unlock();
    size_t bytes = 0;
    std::vector<std::string> failed;
    for (size_t i = 0; i < n; i++) {
      Job& job = jobs_[(start + i) % kSlots];
      bytes += job.data.size();
      if (!WriteJob(job)) failed.push_back(job.file.Name());
      std::string().swap(job.data);
    }
    lock.lock();
    failed_.insert(failed_.end(), failed.begin(), failed.end());
    queuedBytes_ -= bytes;
    first_ = (start + n) % kSlots;
    count_ -= n;
    changed_.notify_all();
  }
}

bool FileWriter::WriteJob(Job& job) {
  // The data in as few calls as the system allows, then times, mode and the
  // close, as the extraction would have done them. The handle is used
  // directly: a fatal end on another thread waits until this file is done.
  FileUse use;
  const char* data = job.data.data();
  size_t left = job.data.size();
  bool ok = true;
  while (ok && left > 0) {
    uint32_t piece = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
    uint32_t written = 0;
    ok = os::WriteFile(job.file.Handle(), data, piece, &written) && written == piece;
    data += written;
    left -= written;
  }
  const SystemFileTimes& t = job.times;
  if (ok && (t.hasModification || t.hasCreation || t.hasAccess))
    os::SetFileTimes(job.file.Handle(), t.hasCreation ? &t.creation : nullptr, t.hasAccess ? &t.access : nullptr,
                     t.hasModification ? &t.modification : nullptr);
  if (ok) os::SetUnixModeOfHandle(job.file.Handle(), job.unixMode);
  job.file.SetReportErrors(false);
  // The name stays in the object after the close, for a failure's report.
  return job.file.CloseFile() && ok;
}

}  // namespace kez::tool
