// FileAccess and the process-wide table of open files.
#include "support/file_access.h"

#include <cstring>

#include "os/error.h"
#include "os/process.h"
#include "support/charset.h"
#include "support/failure_handler.h"

namespace kez {

namespace {

FileAccess* gOpenFiles[kOpenFileSlots] = {};
int gCloseAllRunning = 0;
const char* gStopMessage = nullptr;

void StopNow() {
  FileAccess::CloseAllOpen();
  if (gStopMessage) {
    uint32_t written = 0;
    os::WriteFile(os::StandardError(), gStopMessage, static_cast<uint32_t>(strlen(gStopMessage)), &written);
  }
  os::ExitImmediately(255);
}

// ReadOnce falls back to this size for devices and pipes that refuse a large
// read.
constexpr int32_t kDeviceReadLimit = 20000;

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
  for (FileAccess*& slot : gOpenFiles) {
    if (slot == nullptr) {
      slot = this;
      return;
    }
  }
}

void FileAccess::RemoveFromTable() {
  for (FileAccess*& slot : gOpenFiles)
    if (slot == this) slot = nullptr;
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
  os::FileHandle handle = os::CreateNewFile(name, wide);
  handle_ = handle;
  created_ = true;
  StoreNames(name, wide);
  if (handle_ != os::kInvalidFile) EnterInTable();
  return handle_ != os::kInvalidFile;
}

bool FileAccess::CreateExclusive(const char* name, const wchar16* wide) {
  handle_ = os::CreateExclusiveFile(name, wide);
  created_ = true;
  StoreNames(name, wide);
  if (handle_ != os::kInvalidFile) EnterInTable();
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
    if (os::WriteFile(handle_, buffer, size, &written)) return;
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
  return os::Seek(handle_, offset, origin, nullptr);
}

bool FileAccess::MoveTo(int64_t offset, os::SeekOrigin origin) {
  bool moved = TryMoveTo(offset, origin);
  if (!moved && reportErrors_) Failures().SeekFailed(name_);
  return moved;
}

uint64_t FileAccess::CurrentPosition() {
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

bool FileAccess::EndFileHere() { return os::SetEndOfFile(handle_); }

bool FileAccess::IsCharOrPipe() const {
  if (handle_ == os::kInvalidFile) return false;
  os::HandleType type = os::TypeOfHandle(handle_);
  return type == os::HandleType::Char || type == os::HandleType::Pipe;
}

bool FileAccess::CloseAllOpen() {
  gCloseAllRunning++;
  bool result = true;
  for (FileAccess*& slot : gOpenFiles) {
    if (slot == nullptr) continue;
    FileAccess* file = slot;
    file->reportErrors_ = false;
    bool closed = file->created_ ? file->CloseAndRemove() : file->CloseFile();
    if (closed)
      slot = nullptr;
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

PositionGuard::PositionGuard(FileAccess& file)
    : file_(file), position_(file.IsOpen() ? file.CurrentPosition() : 0), closeCount_(file.CloseCount()) {}

PositionGuard::~PositionGuard() {
  if (file_.CloseCount() == closeCount_) file_.MoveTo(static_cast<int64_t>(position_));
}

}  // namespace kez
