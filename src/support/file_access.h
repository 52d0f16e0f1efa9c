// FileAccess wraps one open file with its names. Two habits the rest of the
// system relies on:
//  - errors are handled here: a failed read, seek or close ends the run, a
//    failed write offers Retry;
//  - a file created here and released while still open is deleted, so a
//    half-written output never survives. Owners close files to keep them.
// A process-wide table of open files lets a fatal end close (and delete)
// everything.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/file.h"
#include "os/types.h"

namespace kez {

class FileAccess {
 public:
  FileAccess() = default;
  virtual ~FileAccess();
  FileAccess(const FileAccess&) = delete;
  FileAccess& operator=(const FileAccess&) = delete;

  bool OpenExisting(const char* name, const wchar16* wide, bool update = false,
                    bool shareForWriting = false);
  bool OpenExistingOrReport(const char* name, const wchar16* wide);
  bool CreateNew(const char* name, const wchar16* wide);
  bool CreateNewOrReport(const char* name, const wchar16* wide);
  // Creates a file only where nothing stands, never through a link.
  bool CreateExclusive(const char* name, const wchar16* wide);
  bool CloseFile();
  bool CloseAndRemove();
  // Takes over the open file of `other` (handle, names, whether it was
  // created here); `other` is left closed. This object must be closed.
  void TakeFrom(FileAccess& other);

  // Bytes read, 0 at end of file, -1 when errors are not reported and the read
  // failed. With errors reported a failure ends the run.
  int32_t ReadBytes(void* buffer, int32_t size);
  int32_t ReadOnce(void* buffer, int32_t size);
  uint8_t ReadOneByte();
  void WriteBytes(const void* buffer, uint32_t size);

  bool MoveTo(int64_t offset, os::SeekOrigin origin = os::SeekOrigin::Begin);
  bool TryMoveTo(int64_t offset, os::SeekOrigin origin = os::SeekOrigin::Begin);
  uint64_t CurrentPosition();
  uint64_t SizeOfFile();
  void PresetSize(uint64_t size);
  bool EndFileHere();
  bool IsCharOrPipe() const;

  // From now on (across reopening too) reads go through a buffer of this
  // object's own: a file read in small pieces with seeks among them, like an
  // archive of many small items, then costs one system call per buffer
  // rather than several per item. Seeks inside the buffered stretch move
  // nothing; others are made at once, so they fail where they always did.
  void UseReadBuffer();

  // The end of the run: closes every file in the table and removes the
  // created ones. It first waits until no other thread is inside a FileUse
  // (for a few seconds at most: a call blocked for good does not hold it);
  // from then on the files are this thread's: another thread that touches a
  // FileAccess (or makes a FileUse) waits for the process to end, so no
  // descriptor closed here is written through, or handed out again by an
  // open, while this thread still works.
  static bool CloseAllOpen();
  // True once a thread has begun CloseAllOpen.
  static bool EndHasBegun();

  bool IsOpen() const { return handle_ != os::kInvalidFile; }
  bool WasCreated() const { return created_; }
  os::FileHandle Handle() const { return handle_; }
  const char* Name() const { return name_; }
  const wchar16* WideName() const { return wideName_; }
  uint32_t CloseCount() const { return closeCount_; }
  bool ReportsErrors() const { return reportErrors_; }
  void SetReportErrors(bool on) { reportErrors_ = on; }

 private:
  void StoreNames(const char* name, const wchar16* wide);
  // Reads of the buffered form; the system's position is systemPosition_.
  int32_t ReadBuffered(void* buffer, int32_t size);
  // Before a call that works at the system's position: that is made ours
  // and the buffer is dropped.
  bool SyncSystemPosition();
  void DropReadBuffer() {
    bufferFill_ = 0;
    bufferStart_ = 0;
  }
  // CreateNew and CreateExclusive, by the seam's call that makes the file.
  bool CreateWith(os::FileHandle (*create)(const char*, const wchar16*), const char* name, const wchar16* wide);
  void EnterInTable();
  void RemoveFromTable();

  // Changed by CloseAllOpen on the thread that ends the run while other
  // threads may still ask IsOpen and the like: atomic.
  std::atomic<os::FileHandle> handle_{os::kInvalidFile};
  bool created_ = false;
  std::atomic<bool> reportErrors_{true};
  char name_[kMaxPath] = {};
  wchar16 wideName_[kMaxPath] = {};
  std::atomic<uint32_t> closeCount_{0};
  // The read buffer: bytes [bufferStart_, bufferStart_ + bufferFill_) of the
  // file are buffer_[0, bufferFill_); position_ is this object's position and
  // systemPosition_ the system's, which differ only while buffered.
  uint8_t* buffer_ = nullptr;
  uint32_t bufferFill_ = 0;
  uint64_t bufferStart_ = 0;
  uint64_t position_ = 0;
  uint64_t systemPosition_ = 0;
};

// A thread's use of files: every operation of FileAccess holds one while it
// works on the system's handle or on the table of open files, and so does
// code that works on FileAccess::Handle() itself. The end of a run on another
// thread (CloseAllOpen) waits until every FileUse of other threads is gone;
// one made once that end has begun waits for the process to end instead. A
// FileUse is short: no failure is reported, no stop deferred and nothing
// waited for while it lives.
class FileUse {
 public:
  FileUse();
  ~FileUse();
  FileUse(const FileUse&) = delete;
  FileUse& operator=(const FileUse&) = delete;

 private:
  int slot_;
};

// Restores a file's position when it goes out of scope, unless the file was
// closed in between.
class PositionGuard {
 public:
  explicit PositionGuard(FileAccess& file);
  ~PositionGuard();
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;

 private:
  FileAccess& file_;
  uint64_t position_;
  uint32_t closeCount_;
};

constexpr int kOpenFileSlots = 256;

// From now on a stop request from outside (a signal, Ctrl+C) ends the process
// with code 255 after closing and deleting every file being written, and
// writing `message` (kept by the caller) to the standard error. A file being
// replaced is never lost: its new version is still under a temporary name.
void EndOnStopRequest(const char* message);

// Work a stop request does after removing the files being written and before
// the process ends: for example removing finished temporary files that only a
// complete run would have renamed. It runs in the context of a signal handler,
// so it may only call the system on names it keeps in fixed memory. At most
// kStopCleanupSlots at a time; false when no slot is free.
constexpr int kStopCleanupSlots = 4;
bool AddStopCleanup(void (*cleanup)());
void RemoveStopCleanup(void (*cleanup)());

// While deferred, a stop request waits; it is carried out as soon as the
// deferral ends. For a few steps that must not be cut in half (renaming the
// files of a finished set into place).
void DeferStopRequests(bool defer);

}  // namespace kez
