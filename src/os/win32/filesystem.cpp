// Names and folders on Windows: the wide calls on the NT family when a wide
// name is given, the 8-bit calls otherwise.
#include "os/filesystem.h"

#include <windows.h>

#include <cstring>

#include "os/error.h"
#include "os/file.h"
#include "os/process.h"
#include "os/seam_call.h"

namespace kez::os {

namespace {

static_assert(sizeof(wchar_t) == sizeof(wchar16), "UTF-16 units have the layout of wchar_t");

const wchar_t* W(const wchar16* text) { return reinterpret_cast<const wchar_t*>(text); }

// Joins the two 32-bit halves: high 1 and low 2 give 0x100000002. ToFileTime is the exact reverse.
uint64_t FromFileTime(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME ToFileTime(uint64_t value) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(value);
  t.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return t;
}

bool IsNtFamily() { return WindowsNtMajorVersion() > 0; }

}  // namespace

// On failure the value is INVALID_FILE_ATTRIBUTES, which callers must test before looking at
// single bits, as IsLink does.
uint32_t GetAttributes(const char* name, const wchar16* wide) {
  DWORD attributes = UseWideName(wide) ? GetFileAttributesW(W(wide)) : GetFileAttributesA(name);
  return attributes;
}

bool SetAttributes(const char* name, const wchar16* wide, uint32_t attributes) {
  return (UseWideName(wide) ? SetFileAttributesW(W(wide), attributes)
                            : SetFileAttributesA(name, attributes)) != 0;
}

bool KEZ_SEAM_CALL(MakeFolder)(const char* name, const wchar16* wide) {
  return (UseWideName(wide) ? CreateDirectoryW(W(wide), nullptr)
                            : CreateDirectoryA(name, nullptr)) != 0;
}

bool KEZ_SEAM_CALL(RemoveFolder)(const char* name, const wchar16* wide) {
  return (UseWideName(wide) ? RemoveDirectoryW(W(wide)) : RemoveDirectoryA(name)) != 0;
}

// Both names must be usable as wide, since one call cannot mix the forms; otherwise both 8-bit
// names are used. MoveFile fails when the target exists; MovePathReplacing is the form that
// replaces it.
bool KEZ_SEAM_CALL(MovePath)(const char* from, const wchar16* fromWide, const char* to, const wchar16* toWide) {
  if (UseWideName(fromWide) && UseWideName(toWide))
    return MoveFileW(W(fromWide), W(toWide)) != 0;
  return MoveFileA(from, to) != 0;
}

bool InspectPath(const char* name, PathInfo* info, const wchar16* wide) {
  *info = PathInfo();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!(UseWideName(wide) ? GetFileAttributesExW(W(wide), GetFileExInfoStandard, &data)
                          : GetFileAttributesExA(name, GetFileExInfoStandard, &data)))
    return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A folder that is a reparse point, such as a junction, is reported as Other, so it is not
    // taken for a plain folder. A file that is a reparse point still counts as File, and the
    // attributes show the difference.
    info->kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::Other : PathKind::Folder;
  } else {
    info->kind = PathKind::File;
    // The size stays 0 for folders, from the reset above. A high half of 1 with a low half of 0
    // means 4294967296 bytes.
    info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  info->attributes = data.dwFileAttributes;
  info->writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  info->creationTime = (static_cast<uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
  return true;
}

bool BackslashSeparates() { return true; }

bool ReadLinkText(const char*, char*, int) {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool MakeSymbolicLink(const char*, const char*) {
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

// Succeeds without doing anything, so shared code that sets modes can go on here.
bool SetUnixMode(const char*, uint32_t) { return true; }

bool KEZ_SEAM_CALL(MovePathReplacing)(const char* from, const wchar16* fromWide, const char* to, const wchar16* toWide) {
  // Outside the NT family MoveFileEx does not exist: remove, then rename.
  if (!IsNtFamily()) {
    // The result is ignored because the target may not exist; the rename below decides whether the
    // whole call succeeds.
    DeleteFileA(to);
    return MoveFileA(from, to) != 0;
  }
  if (UseWideName(fromWide) && UseWideName(toWide))
    return MoveFileExW(W(fromWide), W(toWide), MOVEFILE_REPLACE_EXISTING) != 0;
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

bool IsLink(const char* name, const wchar16* wide) {
  DWORD attributes = GetAttributes(name, wide);
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing name would pass
  // for a link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// The volume serial number and the file index together name a file, so two paths that lead to the
// same file give equal pairs.
bool IdentityOfOpenHandle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

bool IdentityOfPath(const char* name, const wchar16* wide, FileIdentity* identity) {
  // With full sharing and an access of 0, only metadata is asked for, so the file can usually be
  // examined while others have it open.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a folder. The reparse-point flag is
  // absent, so a link is followed and the identity is that of its target.
  HANDLE handle = UseWideName(wide)
                      ? CreateFileW(W(wide), 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                      : CreateFileA(name, 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = IdentityOfOpenHandle(handle, identity);
  CloseHandle(handle);
  return ok;
}

bool IdentityOfHandle(FileHandle file, FileIdentity* identity) {
  return IdentityOfOpenHandle(reinterpret_cast<HANDLE>(file), identity);
}

// The move is only recorded now and carried out at the next restart. A null target asks for the
// source to be deleted then.
bool MovePathAtRestart(const char* from, const wchar16* fromWide, const char* to,
                       const wchar16* toWide) {
  if (!IsNtFamily()) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  // A null target does not stand in the way of the wide form; a target given without a usable wide
  // name does.
  bool wide = UseWideName(fromWide) && (to == nullptr || UseWideName(toWide));
  if (wide)
    return MoveFileExW(W(fromWide), to ? W(toWide) : nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
  return MoveFileExA(from, to, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

bool FullPathName(const char* name, char* out, int capacity) {
  if (!name || capacity <= 0) return false;
  // The larger of the two limits is taken, so the buffer holds at least MAX_PATH bytes whatever
  // kMaxPath is.
  char result[MAX_PATH > kMaxPath ? MAX_PATH : kMaxPath];
  char* filePart = nullptr;
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed, with the terminator.
  DWORD length = GetFullPathNameA(name, sizeof result, result, &filePart);
  if (length == 0) return false;
  // With a capacity of 10, a length of 9 passes and 10 is refused. The first test must come before
  // the copy, since the result holds no full path when it is true. The caller's buffer is left
  // alone on failure.
  if (length >= sizeof result || length + 1 > static_cast<DWORD>(capacity)) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  memcpy(out, result, length + 1);
  return true;
}

namespace {

// What both forms of a search entry share; the names are copied by the caller.
template <typename Found>
void FillCommon(const Found& found, FindData* data) {
  // Clearing the whole record also empties the names of the other form, so no name from an earlier
  // entry survives. It must run before CopyName.
  memset(data, 0, sizeof *data);
  data->attributes = found.dwFileAttributes;
  data->size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  data->creationTime = FromFileTime(found.ftCreationTime);
  data->accessTime = FromFileTime(found.ftLastAccessTime);
  data->writeTime = FromFileTime(found.ftLastWriteTime);
}

// Copies a terminated name of a fixed-size field; the last unit is forced to 0.
template <typename To, typename From, size_t kTo, size_t kFrom>
void CopyName(To (&to)[kTo], const From (&from)[kFrom]) {
  // The target may be longer than the source field; the units beyond it keep the zeros that
  // FillCommon put there.
  static_assert(sizeof(To) == sizeof(From) && kFrom <= kTo, "the entry's name fits");
  memcpy(to, from, sizeof from);
  to[kFrom - 1] = 0;
}

void FillNarrow(const WIN32_FIND_DATAA& found, FindData* data) {
  FillCommon(found, data);
  CopyName(data->name, found.cFileName);
  CopyName(data->shortName, found.cAlternateFileName);
}

void FillWide(const WIN32_FIND_DATAW& found, FindData* data) {
  FillCommon(found, data);
  CopyName(data->wideName, found.cFileName);
  CopyName(data->wideShortName, found.cAlternateFileName);
}

// A search handle remembers which form it was started in, so that FindNext
// continues in the same form.
struct Win32Search {
  // The system's own search handle; the record owns it until FindClose.
  HANDLE handle;
  bool wide;
};

// Takes over the search handle. When no memory is left for the record, the handle is closed here,
// because the caller gets nothing to close it with.
SearchHandle Wrap(HANDLE handle, bool wide) {
  Win32Search* search =
      static_cast<Win32Search*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Win32Search)));
  if (!search) {
    ::FindClose(handle);
    SetLastError(kErrorNotEnoughMemory);
    return kInvalidSearch;
  }
  search->handle = handle;
  search->wide = wide;
  return reinterpret_cast<SearchHandle>(search);
}

}  // namespace

SearchHandle FindFirst(const char* mask, FindData* data) {
  WIN32_FIND_DATAA found;
  HANDLE handle = FindFirstFileA(mask, &found);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidSearch;
  // The first entry is delivered together with the handle, so a caller must use it before asking
  // FindNext for the second.
  FillNarrow(found, data);
  return Wrap(handle, false);
}

// Refused outside the NT family, so a wide record exists only where the wide calls work.
SearchHandle FindFirstWide(const wchar16* mask, FindData* data) {
  if (!IsNtFamily()) {
    SetLastError(kErrorNotSupported);
    return kInvalidSearch;
  }
  WIN32_FIND_DATAW found;
  HANDLE handle = FindFirstFileW(W(mask), &found);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidSearch;
  FillWide(found, data);
  return Wrap(handle, true);
}

// Also returns false when the entries run out; the last error is then ERROR_NO_MORE_FILES, which
// tells the end from a real failure.
bool FindNext(SearchHandle handle, FindData* data) {
  if (handle == kInvalidSearch) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  Win32Search* search = reinterpret_cast<Win32Search*>(handle);
  if (search->wide) {
    WIN32_FIND_DATAW found;
    // The system fills a local entry first, so the caller's data keeps the previous entry when
    // there is no next one.
    if (!FindNextFileW(search->handle, &found)) return false;
    FillWide(found, data);
  } else {
    WIN32_FIND_DATAA found;
    if (!FindNextFileA(search->handle, &found)) return false;
    FillNarrow(found, data);
  }
  return true;
}

// Ends the search and frees its record, so the handle must not be used again. An invalid handle is
// ignored, which allows a call after a failed FindFirst.
void FindClose(SearchHandle handle) {
  if (handle == kInvalidSearch) return;
  Win32Search* search = reinterpret_cast<Win32Search*>(handle);
  ::FindClose(search->handle);
  HeapFree(GetProcessHeap(), 0, search);
}

// A null pointer leaves that time as it is on the file. The handle needs write access to
// attributes, which OpenForTimes provides.
bool SetFileTimes(FileHandle file, const uint64_t* creation, const uint64_t* access,
                  const uint64_t* write) {
  FILETIME c, a, w;
  if (creation) c = ToFileTime(*creation);
  if (access) a = ToFileTime(*access);
  if (write) w = ToFileTime(*write);
  return SetFileTime(reinterpret_cast<HANDLE>(file), creation ? &c : nullptr,
                     access ? &a : nullptr, write ? &w : nullptr) != 0;
}

FileHandle OpenForTimes(const char* name, const wchar16* wide) {
  if (!IsNtFamily()) {
    SetLastError(kErrorNotSupported);
    return kInvalidFile;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // GENERIC_WRITE includes the right to change attributes that SetFileTime needs, and the backup
  // flag allows folders to be opened as well. The caller owns the handle and closes it.
  HANDLE handle =
      UseWideName(wide)
          ? CreateFileW(W(wide), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr)
          : CreateFileA(name, GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kInvalidFile;
  return reinterpret_cast<FileHandle>(handle);
}

}  // namespace kez::os
