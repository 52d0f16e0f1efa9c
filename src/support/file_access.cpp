// FileAccess and the process-wide table of open files.
#include "support/file_access.h"

#include <atomic>
#include <cstring>

#include "os/error.h"
#include "os/process.h"
#include "os/thread.h"
#include "support/charset.h"
#include "support/failure_handler.h"
#include "support/memory.h"

namespace kez {

namespace {

// Entered and left by whichever thread owns a file (the kez tool writes
// finished files on a thread of its own), always inside a FileUse; walked by
// the end of the run once no other thread is inside one.
std::atomic<FileAccess*> gOpenFiles[kOpenFileSlots] = {};
// Only the thread that ends the run changes it.
int gCloseAllRunning = 0;

// The threads inside a FileUse, by thread number (0: a free slot). Few
// threads work on files at once (the extraction and its file writer, a
// failing worker): each starts at a slot of its own.
constexpr uint32_t kUseSlots = 32;
std::atomic<uint64_t> gUses[kUseSlots] = {};
// The thread that has begun the end of the run (CloseAllOpen), 0 before.
// Against FileUse on other threads: each side announces itself (the slot,
// this word) and then looks at the other, so at least one of them sees the
// other.
std::atomic<uint64_t> gEndingThread{0};

// Whether the thread holds a slot besides `own`: a use inside a use that
// began before the end (the end waits for the outer one, so the inner one
// goes on with it).
bool InsideAnotherUse(uint64_t self, int own) {
  for (uint32_t i = 0; i < kUseSlots; i++) {
    if (static_cast<int>(i) != own && gUses[i].load() == self) return true;
  }
  return false;
}

[[noreturn]] void WaitForTheEnd() {
  for (;;) os::Sleep(1000);
}

// Makes the calling thread the one that ends the run and waits until no
// other thread is inside a FileUse. False, with nothing done, when another
// thread has begun the end already, or when this one has and `again` is
// not set (a stop request that interrupted this thread's own end).
//
// A use is one system call or a few, but a call can block for good (a write
// into a pipe nobody reads, a file on a network share that went away): after
// kEndWaitLimitMs the end goes on without it rather than leave the process
// hanging at a stop request or a fatal error.
constexpr uint32_t kEndWaitLimitMs = 3000;

bool BeginTheEnd(bool again) {
  uint64_t self = os::CurrentThreadNumber();
  uint64_t expected = 0;
  if (!gEndingThread.compare_exchange_strong(expected, self) && !(again && expected == self)) return false;
  uint32_t start = os::TickCount();
  for (std::atomic<uint64_t>& slot : gUses) {
    for (;;) {
      uint64_t user = slot.load();
      if (user == 0 || user == self) break;
      if (os::TickCount() - start >= kEndWaitLimitMs) return true;
      os::Sleep(1);
    }
  }
  return true;
}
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
  // A fatal end already under way (on another thread, or on this one that
  // the signal interrupted) ends the process itself.
  if (!BeginTheEnd(false)) {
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
  {
    FileUse use;
    RemoveFromTable();
  }
  if (buffer_) HeapFree(buffer_);
}

void FileAccess::UseReadBuffer() {
  if (buffer_) return;
  uint64_t position = 0;
  {
    FileUse use;
    if (IsOpen() && !os::Seek(handle_, 0, os::SeekOrigin::Current, &position)) return;
  }
  buffer_ = static_cast<uint8_t*>(HeapAllocate(kReadBufferSize));
  DropReadBuffer();
  position_ = systemPosition_ = position;
}

// Needed before a call that acts at the system's own position. After 10 bytes are read from the
// start of a large file the handle can stand at 65536, and a write would land there instead of at
// 10. The buffered bytes are given up as well, since such a call can make them stale.
bool FileAccess::SyncSystemPosition() {
  if (!buffer_) return true;
  DropReadBuffer();
  if (systemPosition_ == position_) return true;
  if (!os::Seek(handle_, static_cast<int64_t>(position_), os::SeekOrigin::Begin, nullptr)) return false;
  systemPosition_ = position_;
  return true;
}

// Serves bytes from the buffer while `position_` lies inside it, and otherwise refills it at that
// position or, for a large rest, bypasses it. A short refill does not end the loop; only a read of
// 0 bytes does.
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
      // A single direct read ends the call, so the result can be less than `size` before the end
      // of the file.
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

// The wide name is stored first because the 8-bit name is derived from it when only a wide one is
// given.
void FileAccess::StoreNames(const char* name, const wchar16* wide) {
  if (wide != nullptr) {
    WideCopyBounded(wideName_, wide, kMaxPath - 1);
    wideName_[kMaxPath - 1] = 0;
  } else {
    wideName_[0] = 0;
  }
  if (name != nullptr) {
    // Copying a string onto itself with strncpy is undefined, so a caller that passes the stored
    // name skips the copy.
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

// The exchange claims a slot only if it is still empty, so two threads cannot take the same one.
// When all slots are taken the file stays usable but unlisted, and CloseAllOpen does not reach it.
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
  {
    FileUse use;
    other.RemoveFromTable();
    handle_ = other.handle_.load();
    created_ = other.created_;
    StoreNames(other.name_, other.wideName_[0] ? other.wideName_ : nullptr);
    DropReadBuffer();
    position_ = systemPosition_ = 0;
    other.handle_ = os::kInvalidFile;
    other.created_ = false;
    if (handle_ != os::kInvalidFile) EnterInTable();
  }
  DeferStopRequests(false);
}

bool FileAccess::OpenExisting(const char* name, const wchar16* wide, bool update,
                              bool shareForWriting) {
  os::OpenMode mode;
  mode.write = update;
  mode.shareWrite = shareForWriting;
  mode.sequentialScan = true;
  FileUse use;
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

bool FileAccess::CreateWith(os::FileHandle (*create)(const char*, const wchar16*), const char* name,
                            const wchar16* wide) {
  // A stop between the creation and the entry in the table would miss the
  // file: it waits for both.
  DeferStopRequests(true);
  bool created = false;
  {
    FileUse use;
    handle_ = create(name, wide);
    DropReadBuffer();
    position_ = systemPosition_ = 0;
    created_ = true;
    StoreNames(name, wide);
    created = handle_ != os::kInvalidFile;
    if (created) EnterInTable();
  }
  DeferStopRequests(false);
  return created;
}

bool FileAccess::CreateNew(const char* name, const wchar16* wide) { return CreateWith(os::CreateNewFile, name, wide); }

bool FileAccess::CreateExclusive(const char* name, const wchar16* wide) {
  return CreateWith(os::CreateExclusiveFile, name, wide);
}

bool FileAccess::CreateNewOrReport(const char* name, const wchar16* wide) {
  if (CreateNew(name, wide)) return true;
  Failures().CreateFailed(name ? name : "");
  return false;
}

bool FileAccess::CloseFile() {
  bool success = true;
  {
    FileUse use;
    if (handle_ != os::kInvalidFile) {
      DropReadBuffer();
      success = os::CloseFile(handle_);
      if (success || gCloseAllRunning == 0) RemoveFromTable();
      handle_ = os::kInvalidFile;
    }
  }
  if (!success && reportErrors_) {
    closeCount_++;
    Failures().CloseFailed(name_);
  }
  closeCount_++;
  return success;
}

bool FileAccess::CloseAndRemove() {
  if (handle_ != os::kInvalidFile) CloseFile();
  FileUse use;
  return os::RemoveFile(name_, wideName_);
}

int32_t FileAccess::ReadOnce(void* buffer, int32_t size) {
  FileUse use;
  if (buffer_) return ReadBuffered(buffer, size);
  int32_t n = os::ReadFile(handle_, buffer, size);
  if (n >= 0) return n;
  if (IsCharOrPipe() && size > kDeviceReadLimit) return ReadOnce(buffer, kDeviceReadLimit);
  return -1;
}

// A short count at the end of the file is no failure and is returned as it is. A caller sees -1
// only while reporting is off, since ReadFailed does not return.
int32_t FileAccess::ReadBytes(void* buffer, int32_t size) {
  int32_t n = ReadOnce(buffer, size);
  if (n != -1) return n;
  if (reportErrors_) Failures().ReadFailed(name_);
  return -1;
}

// Gives 0 at the end of the file, which looks the same as a stored zero byte.
uint8_t FileAccess::ReadOneByte() {
  uint8_t byte = 0;
  ReadBytes(&byte, 1);
  return byte;
}

void FileAccess::WriteBytes(const void* buffer, uint32_t size) {
  if (size == 0) return;
  for (;;) {
    if (buffer_) {
      bool synced = false;
      {
        FileUse use;
        synced = SyncSystemPosition();
      }
      if (!synced && reportErrors_) Failures().SeekFailed(name_);
    }
    uint32_t written = 0;
    bool done = false;
    {
      FileUse use;
      done = os::WriteFile(handle_, buffer, size, &written);
      position_ += written;
      systemPosition_ = position_;
    }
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
  FileUse use;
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
  bool told = false;
  {
    FileUse use;
    told = os::Seek(handle_, 0, os::SeekOrigin::Current, &position);
  }
  if (!told) {
    if (reportErrors_) Failures().SeekFailed(name_);
    return ~0ull;
  }
  return position;
}

uint64_t FileAccess::SizeOfFile() {
  // The guard moves the file back after the return value has been computed, so the caller's
  // position is kept.
  PositionGuard guard(*this);
  MoveTo(0, os::SeekOrigin::End);
  return CurrentPosition();
}

// Extends or cuts the file to `size` and returns to the start for the writing that follows. The
// result of EndFileHere is not looked at, so a refused size does not stop the caller.
void FileAccess::PresetSize(uint64_t size) {
  if (TryMoveTo(static_cast<int64_t>(size), os::SeekOrigin::Begin)) {
    EndFileHere();
    MoveTo(0, os::SeekOrigin::Begin);
  }
}

bool FileAccess::EndFileHere() {
  FileUse use;
  return SyncSystemPosition() && os::SetEndOfFile(handle_);
}

bool FileAccess::IsCharOrPipe() const {
  FileUse use;
  if (handle_ == os::kInvalidFile) return false;
  os::HandleType type = os::TypeOfHandle(handle_);
  return type == os::HandleType::Char || type == os::HandleType::Pipe;
}

bool FileAccess::CloseAllOpen() {
  if (!BeginTheEnd(true)) WaitForTheEnd();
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

bool FileAccess::EndHasBegun() { return gEndingThread.load() != 0; }

FileUse::FileUse() {
  uint64_t self = os::CurrentThreadNumber();
  // A spread of the thread number picks the first slot to try.
  uint32_t start = static_cast<uint32_t>((self * 0x9E3779B97F4A7C15ull) >> 59);
  for (;;) {
    for (uint32_t i = 0; i < kUseSlots; i++) {
      std::atomic<uint64_t>& slot = gUses[(start + i) % kUseSlots];
      uint64_t expected = 0;
      if (!slot.compare_exchange_strong(expected, self)) continue;
      slot_ = static_cast<int>(&slot - gUses);
      uint64_t ending = gEndingThread.load();
      if (ending == 0 || ending == self || InsideAnotherUse(self, slot_)) return;
      // The files are the ending thread's now.
      slot.store(0);
      WaitForTheEnd();
    }
    os::Sleep(1);  // every slot taken: more threads at their files than slots
  }
}

FileUse::~FileUse() { gUses[slot_].store(0, std::memory_order_release); }

void EndOnStopRequest(const char* message) {
  // Only the pointer is kept, so the message must stay valid until the process ends.
  gStopMessage = message;
  os::OnStopRequest(StopNow);
}

// Gives false when all slots are taken, and the cleanup will then not run. A registered function
// must be able to run on any thread.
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
  // fetch_sub returns the count before the subtraction, so 1 means that the last deferral has
  // ended. The exchange takes the note away, so only one thread acts on it. Calls with true and
  // false must be paired, or the stop stays deferred.
  if (gStopDeferred.fetch_sub(1) == 1 && gStopPending.exchange(0) != 0) StopNow();
}

PositionGuard::PositionGuard(FileAccess& file)
    : file_(file), position_(file.IsOpen() ? file.CurrentPosition() : 0), closeCount_(file.CloseCount()) {}

PositionGuard::~PositionGuard() {
  // After a close the saved position belongs to a file this object no longer holds, so it is not
  // restored, even if another file has been opened since.
  if (file_.CloseCount() == closeCount_) file_.MoveTo(static_cast<int64_t>(position_));
}

}  // namespace kez
