// Files and handles through the Windows API: wide calls on the NT family when
// a wide name is given, 8-bit calls otherwise.
#include "os/file.h"

#include "os/seam_call.h"
#include "os/process.h"
#include "os/win32/win_util.h"

namespace kez::os {

// WindowsNtMajorVersion gives 0 outside the NT family, so there the 8-bit name is used even when a
// wide one is given. A null or empty wide name also falls back to the 8-bit one.
bool UseWideName(const wchar16* wide) {
  return WindowsNtMajorVersion() > 0 && wide != nullptr && wide[0] != 0;
}

static_assert(sizeof(FileHandle) == sizeof(HANDLE), "a handle fits the opaque file value");

// Opens only what exists and never creates. When the 8-bit form is chosen, a null name is passed
// as an empty string.
FileHandle KEZ_SEAM_CALL(OpenFile)(const char* name, const wchar16* wide, OpenMode mode) {
  DWORD access = GENERIC_READ | (mode.write ? GENERIC_WRITE : 0);
  // Other openers may read at the same time; they may write only when the mode allows it.
  DWORD share = FILE_SHARE_READ | (mode.shareWrite ? FILE_SHARE_WRITE : 0);
  DWORD flags = mode.sequentialScan ? FILE_FLAG_SEQUENTIAL_SCAN : 0;
  HANDLE handle = UseWideName(wide)
                      ? ::CreateFileW(AsWide(wide), access, share, nullptr, OPEN_EXISTING, flags, nullptr)
                      : ::CreateFileA(name ? name : "", access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  return FromHandle(handle);
}

// CREATE_ALWAYS empties a file that already exists, unlike CreateExclusiveFile, which fails on it.
FileHandle KEZ_SEAM_CALL(CreateNewFile)(const char* name, const wchar16* wide) {
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = UseWideName(wide)
                      ? ::CreateFileW(AsWide(wide), access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr)
                      : ::CreateFileA(name ? name : "", access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  return FromHandle(handle);
}

FileHandle KEZ_SEAM_CALL(CreateExclusiveFile)(const char* name, const wchar16* wide) {
  // CREATE_NEW refuses any name that exists; opening the reparse point itself
  // keeps a dangling link from being followed.
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = UseWideName(wide)
                      ? ::CreateFileW(AsWide(wide), access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr)
                      : ::CreateFileA(name ? name : "", access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
  return FromHandle(handle);
}

// Returns the bytes read, 0 at the end of the data and -1 on failure. The count may be smaller
// than asked, for example near the end of a file.
int32_t KEZ_SEAM_CALL(ReadFile)(FileHandle file, void* buffer, int32_t size) {
  // A negative size would become a huge unsigned count in the cast below.
  if (size < 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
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

bool KEZ_SEAM_CALL(WriteFile)(FileHandle file, const void* buffer, uint32_t size, uint32_t* written) {
  DWORD done = 0;
  BOOL ok = ::WriteFile(AsHandle(file), buffer, size, &done, nullptr);
  // The count is stored on failure too, so the caller can learn how much went out.
  if (written) *written = done;
  // A write that stops short counts as failure even when the call itself succeeds.
  return ok && done == size;
}

bool KEZ_SEAM_CALL(Seek)(FileHandle file, int64_t offset, SeekOrigin origin, uint64_t* newPosition) {
  DWORD method = origin == SeekOrigin::Begin ? FILE_BEGIN : origin == SeekOrigin::Current ? FILE_CURRENT : FILE_END;
  // The offset travels as two halves: 0x100000005 gives high 1 and low 5, and -1 gives -1 in both,
  // so backward moves work too.
  LONG high = static_cast<LONG>(offset >> 32);
  ::SetLastError(NO_ERROR);
  DWORD low = ::SetFilePointer(AsHandle(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high, method);
  // A low half of 0xFFFFFFFF is also a valid position, so only the last error tells it from
  // failure. That is why the error is cleared before the call.
  if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) return false;
  // SetFilePointer has replaced high with the upper half of the new position. It goes through
  // DWORD first so that a set top bit is not sign-extended.
  if (newPosition) *newPosition = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  return true;
}

// The file is cut or extended at the current position, so a Seek to the wanted size comes first.
bool SetEndOfFile(FileHandle file) { return ::SetEndOfFile(AsHandle(file)) != FALSE; }

HandleType TypeOfHandle(FileHandle file) {
  switch (::GetFileType(AsHandle(file))) {
    case FILE_TYPE_DISK: return HandleType::Disk;
    case FILE_TYPE_CHAR: return HandleType::Char;
    case FILE_TYPE_PIPE: return HandleType::Pipe;
    default: return HandleType::Unknown;
  }
}

// Handles carry no Unix mode here, so this fails, whereas SetUnixMode for a name reports success
// without doing anything.
bool SetUnixModeOfHandle(FileHandle, uint32_t) {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool CloseFile(FileHandle file) { return ::CloseHandle(AsHandle(file)) != FALSE; }

bool KEZ_SEAM_CALL(RemoveFile)(const char* name, const wchar16* wide) {
  if (UseWideName(wide)) return ::DeleteFileW(AsWide(wide)) != FALSE;
  return ::DeleteFileA(name ? name : "") != FALSE;
}

FileHandle StandardInput() { return FromHandle(::GetStdHandle(STD_INPUT_HANDLE)); }
FileHandle StandardOutput() { return FromHandle(::GetStdHandle(STD_OUTPUT_HANDLE)); }
FileHandle StandardError() { return FromHandle(::GetStdHandle(STD_ERROR_HANDLE)); }

bool IsTerminal(FileHandle file) {
  DWORD mode;
  // GetConsoleMode succeeds only on a console handle, so a stream redirected to a file or pipe
  // gives false.
  return file != kInvalidFile && ::GetConsoleMode(AsHandle(file), &mode) != FALSE;
}

}  // namespace kez::os
