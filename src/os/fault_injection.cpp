// The fault shim: the seam's failable calls, each counted, failed when
// armed, and otherwise passed to the platform's System* definition.
#include "os/fault_injection.h"

#include <mutex>

#include "os/error.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "os/large_block.h"
#include "os/memory.h"
#include "os/thread.h"

#ifndef KEZ_OS_FAULT_SHIM
#error "the fault shim belongs to the platform library built with KEZ_OS_FAULT_SHIM"
#endif

namespace kez::os {

// The platform's own definitions (os/seam_call.h).
FileHandle SystemOpenFile(const char* name, const wchar16* wide, OpenMode mode);
FileHandle SystemCreateNewFile(const char* name, const wchar16* wide);
FileHandle SystemCreateExclusiveFile(const char* name, const wchar16* wide);
int32_t SystemReadFile(FileHandle file, void* buffer, int32_t size);
bool SystemWriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* written);
bool SystemSeek(FileHandle file, int64_t offset, SeekOrigin origin, uint64_t* newPosition);
bool SystemRemoveFile(const char* name, const wchar16* wide);
bool SystemRemoveFolder(const char* name, const wchar16* wide);
bool SystemMakeFolder(const char* name, const wchar16* wide);
bool SystemMovePath(const char* from, const wchar16* fromWide, const char* to, const wchar16* toWide);
bool SystemMovePathReplacing(const char* from, const wchar16* fromWide, const char* to,
                             const wchar16* toWide);
void* SystemAllocateLargeBlock(size_t size);
void* SystemAllocateMemory(size_t size);
void* SystemResizeMemory(void* block, size_t size);
bool SystemStartThread(void (*function)(void*), void* argument, ThreadHandle* thread);

namespace {

// One record per fault kind, shared by all threads and touched only under gCountLock. It moves
// from disarmed (`remaining` 0) through counting down to `fired`, and leaves that last state only
// through InjectFault or ClearFaults.
struct Fault {
  int remaining = 0;  // calls until the one that fails; 0: disarmed
  // Only WriteFile asks for this value; the other kinds ignore it.
  uint32_t partial = 0;
  bool fromThenOn = false;
  bool fired = false;
  // Counts calls that pass as well as those that fail, and survives re-arming.
  int calls = 0;
};
Fault gFaults[static_cast<int>(FaultKind::Count)];
// Failures handed out over all kinds together; arming a fault leaves it alone, only ClearFaults
// resets it.
int gTaken = 0;
// The archive writer allocates and reads in worker threads too.
std::mutex gCountLock;

// Counts the call; true when it must fail.
bool TakeFault(FaultKind kind, uint32_t* partialBytes = nullptr) {
  // Counting and deciding under one lock lets exactly one thread hit the nth call. The lock is
  // released on return, so the platform call itself runs outside it.
  std::lock_guard<std::mutex> lock(gCountLock);
  Fault& f = gFaults[static_cast<int>(kind)];
  f.calls++;
  bool fail = false;
  // Tested before the countdown, which is spent by now. With nth = 3, calls one and two lower
  // `remaining` to 2 and 1, and the third brings it to 0 and fails. The fourth fails only in
  // FromThenOn mode.
  if (f.fired) {
    fail = f.fromThenOn;
  } else if (f.remaining > 0 && --f.remaining == 0) {
    f.fired = true;
    fail = true;
  }
  if (!fail) return false;
  gTaken++;
  // Written only when the call fails, so a caller must initialise its variable.
  if (partialBytes) *partialBytes = f.partial;
  return true;
}

}  // namespace

void InjectFault(FaultKind kind, int nth, uint32_t partialBytes, FaultMode mode) {
  std::lock_guard<std::mutex> lock(gCountLock);
  Fault& f = gFaults[static_cast<int>(kind)];
  // Kept across the reset, while nth counts from this moment: after 5 calls, arming with nth = 2
  // fails the seventh.
  int calls = f.calls;
  f = {};
  f.calls = calls;
  // Zero or a negative nth disarms the kind, whatever the mode, since `fired` can then never be
  // set.
  f.remaining = nth > 0 ? nth : 0;
  f.partial = partialBytes;
  f.fromThenOn = mode == FaultMode::FromThenOn;
}

void ClearFaults() {
  std::lock_guard<std::mutex> lock(gCountLock);
  // Clears the call counts too, unlike InjectFault.
  for (Fault& f : gFaults) f = {};
  gTaken = 0;
}

int FaultCallCount(FaultKind kind) {
  std::lock_guard<std::mutex> lock(gCountLock);
  return gFaults[static_cast<int>(kind)].calls;
}

// Also read by a worker thread that ends the run while others still count.
int FaultsTaken() {
  std::lock_guard<std::mutex> lock(gCountLock);
  return gTaken;
}

FileHandle OpenFile(const char* name, const wchar16* wide, OpenMode mode) {
  if (TakeFault(FaultKind::Open)) {
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  return SystemOpenFile(name, wide, mode);
}

FileHandle CreateNewFile(const char* name, const wchar16* wide) {
  if (TakeFault(FaultKind::Create)) {
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  return SystemCreateNewFile(name, wide);
}

FileHandle CreateExclusiveFile(const char* name, const wchar16* wide) {
  // Shares one count with CreateNewFile, so nth runs over both kinds of creation.
  if (TakeFault(FaultKind::Create)) {
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  return SystemCreateExclusiveFile(name, wide);
}

int32_t ReadFile(FileHandle file, void* buffer, int32_t size) {
  // A negative size goes straight to the platform and is not counted, because the size test comes
  // first.
  if (size >= 0 && TakeFault(FaultKind::Read)) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  return SystemReadFile(file, buffer, size);
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* written) {
  uint32_t partial = 0;
  if (TakeFault(FaultKind::Write, &partial)) {
    // A partial count above the request is cut to it: partial 100 with size 40 writes all 40 bytes
    // and still reports failure.
    uint32_t part = partial < size ? partial : size;
    uint32_t done = 0;
    // The prefix really reaches the file, and `done` carries what the platform says it wrote, even
    // if that write fails as well.
    if (part > 0) SystemWriteFile(file, buffer, part, &done);
    if (written) *written = done;
    // Set after the partial write, which could otherwise leave its own error code behind.
    SetLastError(kErrorDiskFull);
    return false;
  }
  return SystemWriteFile(file, buffer, size, written);
}

bool Seek(FileHandle file, int64_t offset, SeekOrigin origin, uint64_t* newPosition) {
  if (TakeFault(FaultKind::Seek)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return SystemSeek(file, offset, origin, newPosition);
}

bool RemoveFile(const char* name, const wchar16* wide) {
  if (TakeFault(FaultKind::Delete)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return SystemRemoveFile(name, wide);
}

bool RemoveFolder(const char* name, const wchar16* wide) {
  // Counted together with RemoveFile under the Delete kind.
  if (TakeFault(FaultKind::Delete)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return SystemRemoveFolder(name, wide);
}

bool MakeFolder(const char* name, const wchar16* wide) {
  if (TakeFault(FaultKind::MakeFolder)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return SystemMakeFolder(name, wide);
}

bool MovePath(const char* from, const wchar16* fromWide, const char* to, const wchar16* toWide) {
  // Shares its count with MovePathReplacing. Armed with nth = 2 just before ReleaseShortAlias
  // moves a file aside, a single fault hits the move back, and the last retry there restores the
  // name; FromThenOn defeats that retry too.
  if (TakeFault(FaultKind::Rename)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return SystemMovePath(from, fromWide, to, toWide);
}

bool MovePathReplacing(const char* from, const wchar16* fromWide, const char* to,
                       const wchar16* toWide) {
  if (TakeFault(FaultKind::Rename)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return SystemMovePathReplacing(from, fromWide, to, toWide);
}

void* AllocateLargeBlock(size_t size) {
  // The three allocation calls share one count and signal failure by null alone, without setting
  // the last error.
  if (TakeFault(FaultKind::Allocate)) return nullptr;
  return SystemAllocateLargeBlock(size);
}

void* AllocateMemory(size_t size) {
  if (TakeFault(FaultKind::Allocate)) return nullptr;
  return SystemAllocateMemory(size);
}

void* ResizeMemory(void* block, size_t size) {
  // Returns before the platform sees `block`, so the old block stays allocated and still belongs
  // to the caller.
  if (TakeFault(FaultKind::Allocate)) return nullptr;
  return SystemResizeMemory(block, size);
}

bool StartThread(void (*function)(void*), void* argument, ThreadHandle* thread) {
  // On an injected failure `thread` is left unwritten and `function` never runs, so `argument`
  // stays with the caller.
  if (TakeFault(FaultKind::Thread)) return false;
  return SystemStartThread(function, argument, thread);
}

}  // namespace kez::os
