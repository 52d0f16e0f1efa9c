// Files and handles through the Windows API: wide calls on the NT family when
// a wide name is given, 8-bit calls otherwise.
#include "os/file.h"

#include "os/fault_injection.h"
#include "os/process.h"
#include "os/win32/win_util.h"

namespace kez::os {

bool UseWideName(const wchar16* wide) {
  return WindowsNtMajorVersion() > 0 && wide != nullptr && wide[0] != 0;
}

static_assert(sizeof(FileHandle) == sizeof(HANDLE), "a handle fits the opaque file value");

FileHandle OpenFile(const char* name, const wchar16* wide, OpenMode mode) {
  if (TakeFault(FaultKind::Open)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return kInvalidFile;
  }
  DWORD access = GENERIC_READ | (mode.write ? GENERIC_WRITE : 0);
  DWORD share = FILE_SHARE_READ | (mode.shareWrite ? FILE_SHARE_WRITE : 0);
  DWORD flags = mode.sequentialScan ? FILE_FLAG_SEQUENTIAL_SCAN : 0;
  HANDLE handle = UseWideName(wide)
                      ? ::CreateFileW(AsWide(wide), access, share, nullptr, OPEN_EXISTING, flags, nullptr)
                      : ::CreateFileA(name ? name : "", access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  return FromHandle(handle);
}

FileHandle CreateNewFile(const char* name, const wchar16* wide) {
  if (TakeFault(FaultKind::Create)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return kInvalidFile;
  }
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = UseWideName(wide)
                      ? ::CreateFileW(AsWide(wide), access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr)
                      : ::CreateFileA(name ? name : "", access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  return FromHandle(handle);
}

FileHandle CreateExclusiveFile(const char* name, const wchar16* wide) {
  if (TakeFault(FaultKind::Create)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return kInvalidFile;
  }
  // CREATE_NEW refuses any name that exists; opening the reparse point itself
  // keeps a dangling link from being followed.
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = UseWideName(wide)
                      ? ::CreateFileW(AsWide(wide), access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr)
                      : ::CreateFileA(name ? name : "", access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
  return FromHandle(handle);
}

int32_t ReadFile(FileHandle file, void* buffer, int32_t size) {
  if (size < 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (TakeFault(FaultKind::Read)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  DWORD read = 0;
  if (!::ReadFile(AsHandle(file), buffer, static_cast<DWORD>(size), &read, nullptr)) {
    // The end of a pipe is the end of the data.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return -1;
  }
  return static_cast<int32_t>(read);
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* written) {
  uint32_t partial = 0;
  if (TakeFault(FaultKind::Write, &partial)) {
    uint32_t part = partial < size ? partial : size;
    DWORD partDone = 0;
    if (part > 0) ::WriteFile(AsHandle(file), buffer, part, &partDone, nullptr);
    if (written) *written = partDone;
    ::SetLastError(ERROR_DISK_FULL);
    return false;
  }
  DWORD done = 0;
  BOOL ok = ::WriteFile(AsHandle(file), buffer, size, &done, nullptr);
  if (written) *written = done;
  return ok && done == size;
}

bool Seek(FileHandle file, int64_t offset, SeekOrigin origin, uint64_t* newPosition) {
  if (TakeFault(FaultKind::Seek)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD method = origin == SeekOrigin::Begin ? FILE_BEGIN : origin == SeekOrigin::Current ? FILE_CURRENT : FILE_END;
  LONG high = static_cast<LONG>(offset >> 32);
  ::SetLastError(NO_ERROR);
  DWORD low = ::SetFilePointer(AsHandle(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return false;
  if (newPosition) *newPosition = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  return true;
}

bool SetEndOfFile(FileHandle file) { return ::SetEndOfFile(AsHandle(file)) != FALSE; }

HandleType TypeOfHandle(FileHandle file) {
  switch (::GetFileType(AsHandle(file))) {
    case FILE_TYPE_DISK: return HandleType::Disk;
    case FILE_TYPE_CHAR: return HandleType::Char;
    case FILE_TYPE_PIPE: return HandleType::Pipe;
    default: return HandleType::Unknown;
  }
}

bool CloseFile(FileHandle file) { return ::CloseHandle(AsHandle(file)) != FALSE; }

bool RemoveFile(const char* name, const wchar16* wide) {
  if (UseWideName(wide)) return ::DeleteFileW(AsWide(wide)) != FALSE;
  return ::DeleteFileA(name ? name : "") != FALSE;
}

FileHandle StandardInput() { return FromHandle(::GetStdHandle(STD_INPUT_HANDLE)); }
FileHandle StandardOutput() { return FromHandle(::GetStdHandle(STD_OUTPUT_HANDLE)); }
FileHandle StandardError() { return FromHandle(::GetStdHandle(STD_ERROR_HANDLE)); }

bool IsTerminal(FileHandle file) {
  DWORD mode;
  return file != kInvalidFile && ::GetConsoleMode(AsHandle(file), &mode) != FALSE;
}

}  // namespace kez::os
