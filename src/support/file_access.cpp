// FileAccess and the process-wide table of open files.
#include "support/file_access.h"

#include <atomic>
#include <cstring>

#include "os/error.h"
#include "os/process.h"
#include "support/charset.h"
#include "support/failure_handler.h"
#include "support/memory.h"

namespace kez {

namespace {

// Entered and left by whichever thread owns a file (the kez tool writes
// finished files on a thread of its own), read by a stop on any thread.
std::atomic<FileAccess*> gOpenFiles[kOpenFileSlots] = {};
int gCloseAllRunning = 0;
const char* gStopMessage = nullptr;
// Read by the stop handler, which may run on any thread.
std::atomic<void (*)()> gStopCleanups[kStopCleanupSlots] = {};
std::atomic<int> gStopDeferred{0};
std::atomic<int> gStopPending{0};
std::atomic<int> gStopRunning{0};

void StopNow() {
  // Against DeferStopRequests on another thread: each side announces itself
  // and then looks at the other, so at least one of them sees the other.
  gStopRunning.store(1);
  if (gStopDeferred.load() != 0) {
    gStopPending.store(1);
    gStopRunning.store(0);
    return;
  }
  FileAccess::CloseAllOpen();
  for (std::atomic<void (*)()>& slot : gStopCleanups) {
    void (*cleanup)() = slot.load();
    if (cleanup) cleanup();
  }
  if (gStopMessage) {
    uint32_t written = 0;
    os::WriteFile(os::StandardError(), gStopMessage, static_cast<uint32_t>(strlen(gStopMessage)), &written);
  }
  os::ExitImmediately(255);
}

// ReadOnce falls back to this size for devices and pipes that refuse a large
// read.
constexpr int32_t kDeviceReadLimit = 20000;

// The read buffer of UseReadBuffer; a read at least this large goes to the
// caller's memory directly.
constexpr uint32_t kReadBufferSize = 65536;
constexpr int64_t kLargestOffset = 0x7FFFFFFFFFFFFFFFLL;

}  // namespace

FileAccess::~FileAccess() {
  if (handle_ != os::kInvalidFile) {
    if (created_)
      CloseAndRemove();
    else
      CloseFile();
  }
  // A handle that failed to close during CloseAllOpen stays listed; never leave
  // the table pointing at a destroyed object.
  RemoveFromTable();
  if (buffer_) HeapFree(buffer_);
}

void FileAccess::UseReadBuffer() {
  if (buffer_) return;
  uint64_t position = 0;
  if (IsOpen() && !os::Seek(handle_, 0, os::SeekOrigin::Current, &position)) return;
  buffer_ = static_cast<uint8_t*>(HeapAllocate(kReadBufferSize));
  DropReadBuffer();
  position_ = systemPosition_ = position;
}

bool FileAccess::SyncSystemPosition() {
  if (!buffer_) return true;
  DropReadBuffer();
  if (systemPosition_ == position_) return true;
  if (!os::Seek(handle_, static_cast<int64_t>(position_), os::SeekOrigin::Begin, nullptr)) return false;
  systemPosition_ = position_;
  return true;
}

int32_t FileAccess::ReadBuffered(void* buffer, int32_t size) {
  if (size <= 0) return size == 0 ? 0 : os::ReadFile(handle_, buffer, size);
  uint8_t* to = static_cast<uint8_t*>(buffer);
  int32_t total = 0;
  while (total < size) {
    uint64_t end = bufferStart_ + bufferFill_;
    if (position_ >= bufferStart_ && position_ < end) {
      uint64_t available = end - position_;
      uint32_t n = static_cast<uint32_t>(size - total);
      if (available < n) n = static_cast<uint32_t>(available);
      memcpy(to + total, buffer_ + (position_ - bufferStart_), n);
      total += static_cast<int32_t>(n);
      position_ += n;
      continue;
    }
    // A failure after some bytes gives those; the next call reports it.
    if (systemPosition_ != position_) {
      if (!os::Seek(handle_, static_cast<int64_t>(position_), os::SeekOrigin::Begin, nullptr))
        return total > 0 ? total : -1;
      systemPosition_ = position_;
    }
    int32_t rest = size - total;
    if (static_cast<uint32_t>(rest) >= kReadBufferSize) {
      int32_t n = os::ReadFile(handle_, to + total, rest);
      if (n < 0) return total > 0 ? total : -1;
      systemPosition_ += static_cast<uint32_t>(n);
      position_ = systemPosition_;
      return total + n;
    }
    int32_t n = os::ReadFile(handle_, buffer_, static_cast<int32_t>(kReadBufferSize));
    if (n < 0) return total > 0 ? total : -1;
    bufferStart_ = position_;
    bufferFill_ = static_cast<uint32_t>(n);
    systemPosition_ += static_cast<uint32_t>(n);
    if (n == 0) break;  // the end of the file
  }
  return total;
}

void FileAccess::StoreNames(const char* name, const wchar16* wide) {
  if (wide != nullptr) {
    WideCopyBounded(wideName_, wide, kMaxPath - 1);
    wideName_[kMaxPath - 1] = 0;
  } else {
    wideName_[0] = 0;
  }
  if (name != nullptr) {
    if (name != name_) {
      strncpy(name_, name, kMaxPath - 1);
      name_[kMaxPath - 1] = 0;
    }
  } else if (wide != nullptr) {
    WideToAnsi(wideName_, name_, kMaxPath);
  } else {
    name_[0] = 0;
  }
}

void FileAccess::EnterInTable() {
  for (std::atomic<FileAccess*>& slot : gOpenFiles) {
    FileAccess* expected = nullptr;
    if (slot.compare_exchange_strong(expected, this)) return;
  }
}

void FileAccess::RemoveFromTable() {
  // Only this object puts itself in a slot, so a slot that does not hold it
  // now will not until it enters again: a plain load passes over it without
  // a locked exchange per slot (every destruction walks all of them).
  for (std::atomic<FileAccess*>& slot : gOpenFiles) {
    FileAccess* expected = this;
    if (slot.load(std::memory_order_relaxed) == this) slot.compare_exchange_strong(expected, nullptr);
  }
}

void FileAccess::TakeFrom(FileAccess& other) {
  // Out of the table and in again: a stop in between would miss the file.
  DeferStopRequests(true);
  other.RemoveFromTable();
  handle_ = other.handle_;
  created_ = other.created_;
  StoreNames(other.name_, other.wideName_[0] ? other.wideName_ : nullptr);
  DropReadBuffer();
  position_ = systemPosition_ = 0;
  other.handle_ = os::kInvalidFile;
  other.created_ = false;
  if (handle_ != os::kInvalidFile) EnterInTable();
  DeferStopRequests(false);
}

bool FileAccess::OpenExisting(const char* name, const wchar16* wide, bool update,
                              bool shareForWriting) {
  os::OpenMode mode;
  mode.write = update;
  mode.shareWrite = shareForWriting;
  mode.sequentialScan = true;
  os::FileHandle handle = os::OpenFile(name, wide, mode);
  if (handle == os::kInvalidFile) return false;
  created_ = false;
  handle_ = handle;
  DropReadBuffer();
  position_ = systemPosition_ = 0;
  StoreNames(name, wide);
  EnterInTable();
  return true;
}

bool FileAccess::OpenExistingOrReport(const char* name, const wchar16* wide) {
  if (OpenExisting(name, wide, false, false)) return true;
  Failures().OpenFailed(name ? name : "");
  return false;
}

bool FileAccess::CreateNew(const char* name, const wchar16* wide) {
  // A stop between the creation and the entry in the table would miss the
  // file: it waits for both.
  DeferStopRequests(true);
  os::FileHandle handle = os::CreateNewFile(name, wide);
  handle_ = handle;
  DropReadBuffer();
  position_ = systemPosition_ = 0;
  created_ = true;
  StoreNames(name, wide);
  if (handle_ != os::kInvalidFile) EnterInTable();
  DeferStopRequests(false);
  return handle_ != os::kInvalidFile;
}

bool FileAccess::CreateExclusive(const char* name, const wchar16* wide) {
  DeferStopRequests(true);
  handle_ = os::CreateExclusiveFile(name, wide);
  DropReadBuffer();
  position_ = systemPosition_ = 0;
  created_ = true;
  StoreNames(name, wide);
  if (handle_ != os::kInvalidFile) EnterInTable();
  DeferStopRequests(false);
  return handle_ != os::kInvalidFile;
}

bool FileAccess::CreateNewOrReport(const char* name, const wchar16* wide) {
  if (CreateNew(name, wide)) return true;
  Failures().CreateFailed(name ? name : "");
  return false;
}

bool FileAccess::CloseFile() {
  bool success = true;
  if (handle_ != os::kInvalidFile) {
    DropReadBuffer();
    success = os::CloseFile(handle_);
    if (success || gCloseAllRunning == 0) RemoveFromTable();
    handle_ = os::kInvalidFile;
    if (!success && reportErrors_) {
      closeCount_++;
      Failures().CloseFailed(name_);
    }
  }
  closeCount_++;
  return success;
}

bool FileAccess::CloseAndRemove() {
  if (handle_ != os::kInvalidFile) CloseFile();
  return os::RemoveFile(name_, wideName_);
}

int32_t FileAccess::ReadOnce(void* buffer, int32_t size) {
  if (buffer_) return ReadBuffered(buffer, size);
  int32_t n = os::ReadFile(handle_, buffer, size);
  if (n >= 0) return n;
  if (IsCharOrPipe() && size > kDeviceReadLimit) return ReadOnce(buffer, kDeviceReadLimit);
  return -1;
}

int32_t FileAccess::ReadBytes(void* buffer, int32_t size) {
  int32_t n = ReadOnce(buffer, size);
  if (n != -1) return n;
  if (reportErrors_) Failures().ReadFailed(name_);
  return -1;
}

uint8_t FileAccess::ReadOneByte() {
  uint8_t byte = 0;
  ReadBytes(&byte, 1);
  return byte;
}

void FileAccess::WriteBytes(const void* buffer, uint32_t size) {
  if (size == 0) return;
  for (;;) {
    uint32_t written = 0;
    if (buffer_ && !SyncSystemPosition() && reportErrors_) Failures().SeekFailed(name_);
    bool done = os::WriteFile(handle_, buffer, size, &written);
    position_ += written;
    systemPosition_ = position_;
    if (done) return;
    if (!reportErrors_) return;
    if (!Failures().OfferWriteRetry(name_)) Failures().WriteFailed(name_);
    // Retry: step back over a partly written block and write it again.
    if (written > 0 && written < size) TryMoveTo(-static_cast<int64_t>(written), os::SeekOrigin::Current);
  }
}

bool FileAccess::TryMoveTo(int64_t offset, os::SeekOrigin origin) {
  if (handle_ == os::kInvalidFile) return true;
  if (offset < 0 && origin != os::SeekOrigin::Begin) {
    uint64_t base = origin == os::SeekOrigin::Current ? CurrentPosition() : SizeOfFile();
    offset = static_cast<int64_t>(base) + offset;
    origin = os::SeekOrigin::Begin;
  }
  if (!buffer_) return os::Seek(handle_, offset, origin, nullptr);
  if (origin == os::SeekOrigin::Current && offset <= kLargestOffset - static_cast<int64_t>(position_)) {
    offset += static_cast<int64_t>(position_);
    origin = os::SeekOrigin::Begin;
  }
  if (origin == os::SeekOrigin::Begin && offset >= 0 && bufferFill_ > 0 &&
      static_cast<uint64_t>(offset) >= bufferStart_ && static_cast<uint64_t>(offset) <= bufferStart_ + bufferFill_) {
    position_ = static_cast<uint64_t>(offset);
    return true;
  }
  if (origin == os::SeekOrigin::Current && !SyncSystemPosition()) return false;
  uint64_t reached = 0;
  if (!os::Seek(handle_, offset, origin, &reached)) return false;
  position_ = systemPosition_ = reached;
  return true;
}

bool FileAccess::MoveTo(int64_t offset, os::SeekOrigin origin) {
  bool moved = TryMoveTo(offset, origin);
  if (!moved && reportErrors_) Failures().SeekFailed(name_);
  return moved;
}

uint64_t FileAccess::CurrentPosition() {
  if (buffer_ && handle_ != os::kInvalidFile) return position_;
  uint64_t position = 0;
  if (!os::Seek(handle_, 0, os::SeekOrigin::Current, &position)) {
    if (reportErrors_) Failures().SeekFailed(name_);
    return ~0ull;
  }
  return position;
}

uint64_t FileAccess::SizeOfFile() {
  PositionGuard guard(*this);
  MoveTo(0, os::SeekOrigin::End);
  return CurrentPosition();
}

void FileAccess::PresetSize(uint64_t size) {
  if (TryMoveTo(static_cast<int64_t>(size), os::SeekOrigin::Begin)) {
    EndFileHere();
    MoveTo(0, os::SeekOrigin::Begin);
  }
}

bool FileAccess::EndFileHere() { return SyncSystemPosition() && os::SetEndOfFile(handle_); }

bool FileAccess::IsCharOrPipe() const {
  if (handle_ == os::kInvalidFile) return false;
  os::HandleType type = os::TypeOfHandle(handle_);
  return type == os::HandleType::Char || type == os::HandleType::Pipe;
}

bool FileAccess::CloseAllOpen() {
  gCloseAllRunning++;
  bool result = true;
  for (std::atomic<FileAccess*>& slot : gOpenFiles) {
    FileAccess* file = slot.load();
    if (file == nullptr) continue;
    file->reportErrors_ = false;
    bool closed = file->created_ ? file->CloseAndRemove() : file->CloseFile();
    if (closed)
      slot.store(nullptr);
    else
      result = false;
  }
  gCloseAllRunning--;
  return result;
}

void EndOnStopRequest(const char* message) {
  gStopMessage = message;
  os::OnStopRequest(StopNow);
}

bool AddStopCleanup(void (*cleanup)()) {
  for (std::atomic<void (*)()>& slot : gStopCleanups) {
    void (*expected)() = nullptr;
    if (slot.compare_exchange_strong(expected, cleanup)) return true;
  }
  return false;
}

void RemoveStopCleanup(void (*cleanup)()) {
  for (std::atomic<void (*)()>& slot : gStopCleanups) {
    void (*expected)() = cleanup;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

void DeferStopRequests(bool defer) {
  if (defer) {
    gStopDeferred.fetch_add(1);
    // A stop already under way on another thread ends the process soon;
    // nothing may start in the meantime.
    while (gStopRunning.load() != 0) os::Sleep(1);
    return;
  }
  if (gStopDeferred.fetch_sub(1) == 1 && gStopPending.exchange(0) != 0) StopNow();
}

PositionGuard::PositionGuard(FileAccess& file)
    : file_(file), position_(file.IsOpen() ? file.CurrentPosition() : 0), closeCount_(file.CloseCount()) {}

PositionGuard::~PositionGuard() {
  if (file_.CloseCount() == closeCount_) file_.MoveTo(static_cast<int64_t>(position_));
}

}  // namespace kez
