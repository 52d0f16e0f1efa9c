// Path utilities that touch the file system: attributes, folders, deletion,
// full path names and the search wrapper.
#include <cstring>

#include "os/error.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "os/process.h"
#include "support/charset.h"
#include "support/path_utils.h"
#include "support/text_copy.h"

namespace kez {

// Hands file names to the os layer and gives the outcome back as return values. Folder creation
// copies one prefix of a path after another into a local buffer and passes it to CreateFolder. A
// search keeps its state in FileSearch: SetMask stores the masks and arms firstCall_, the next
// NextMatch opens the handle, later ones advance it, and Close or the destructor releases it.
// FindSingle runs that cycle once for a single name.
static_assert(kNoAttributes == os::kNoAttributes, "one value for a missing name");

namespace {

bool IsNtFamily() { return os::WindowsNtMajorVersion() > 0; }

// destination := prefix + name, cut to capacity - 1 units.
template <typename C>
void JoinBounded(C* destination, size_t capacity, const C* prefix, const C* name) {
  // The prefix has first claim on the room: with capacity 8, "abc\" and "readme" give a = 4 and b
  // = 3, so "abc\rea". The capacity must be at least 1, because capacity - 1 is unsigned.
  size_t a = TextLength(prefix), b = TextLength(name);
  if (a > capacity - 1) a = capacity - 1;
  if (b > capacity - 1 - a) b = capacity - 1 - a;
  memmove(destination, prefix, a * sizeof(C));
  memmove(destination + a, name, b * sizeof(C));
  destination[a + b] = 0;
}

template <typename C>
bool IsDotEntry(const C* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// An empty text counts as plain, so NextMatch leaves an already empty wide name empty.
bool IsPlainAscii(const wchar16* text) {
  for (; *text; text++)
    if (*text < 32 || *text > 127) return false;
  return true;
}

}  // namespace

// ---- File system -----------------------------------------------------------

bool PathExists(const char* name, const wchar16* wide) {
  return ReadAttributes(name, wide) != kNoAttributes;
}

uint32_t ReadAttributes(const char* name, const wchar16* wide) { return os::GetAttributes(name, wide); }

bool WriteAttributes(const char* name, const wchar16* wide, uint32_t attributes) {
  return os::SetAttributes(name, wide, attributes);
}

bool RemoveFile(const char* name, const wchar16* wide) { return os::RemoveFile(name, wide); }

int CreateFolder(const char* name, const wchar16* wide, uint32_t attributes) {
  if (os::MakeFolder(name, wide)) {
    // The outcome of setting the attributes is dropped: the folder exists by then, and that is
    // what the result reports.
    WriteAttributes(name, wide, attributes);
    return kFolderCreated;
  }
  // The error code has to be fetched before another system call can replace it.
  uint32_t error = os::LastError();
  if (error == os::kErrorFileNotFound || error == os::kErrorPathNotFound) return kFolderPathMissing;
  return kFolderFailed;
}

// Both separators end a folder here: names from headers hold '\' only, and
// paths from elsewhere (a destination typed with '/', a POSIX current folder)
// need their folders created just the same.
bool CreateParentFolders(const char* name, const wchar16* wide, bool skipLast) {
  bool ok = true;
  if (wide && wide[0]) {
    wchar16 widePart[kMaxPath];
    char part[kMaxPath];
    size_t length = TextLength(wide);
    if (length > kMaxPath - 1) length = kMaxPath - 1;
    // For "a\b\c" this creates "a" and "a\b"; the whole name follows below unless skipLast is set.
    // A separator at index 0 is passed over because the part before it is empty. A failure clears
    // ok but does not stop the loop, since a parent that exists already counts as one.
    for (size_t i = 0; i < length; i++) {
      if (!IsSeparator(wide[i]) || i == 0) continue;
      memcpy(widePart, wide, i * sizeof(wchar16));
      widePart[i] = 0;
      if (!WideToAnsi(widePart, part, sizeof part)) part[0] = 0;
      if (CreateFolder(part, widePart, 0) != kFolderCreated) ok = false;
    }
    if (!skipLast && length > 0 && !IsSeparator(wide[length - 1])) {
      memcpy(widePart, wide, length * sizeof(wchar16));
      widePart[length] = 0;
      if (!WideToAnsi(widePart, part, sizeof part)) part[0] = 0;
      if (CreateFolder(part, widePart, 0) != kFolderCreated) ok = false;
    }
    return ok;
  }
  char part[kMaxPath];
  size_t length = strlen(name);
  if (length > kMaxPath - 1) length = kMaxPath - 1;
  const char* end = name + length;
  bool lastWasSeparator = false;
  for (const char* p = name; p < end && *p; p = NextCharPos(gCodePage, p)) {
    // Remembered during the walk, because testing the last byte by itself could mistake a
    // double-byte trail byte for a separator.
    lastWasSeparator = IsSeparator(*p);
    if (!lastWasSeparator || p == name) continue;
    size_t n = static_cast<size_t>(p - name);
    memcpy(part, name, n);
    part[n] = 0;
    if (CreateFolder(part, nullptr, 0) != kFolderCreated) ok = false;
  }
  if (!skipLast && length > 0 && !lastWasSeparator) {
    memcpy(part, name, length);
    part[length] = 0;
    if (CreateFolder(part, nullptr, 0) != kFolderCreated) ok = false;
  }
  return ok;
}

void FullPathOf(const char* name, char* out, size_t size) {
  if (size == 0) return;
  char full[kMaxPath];
  int capacity = static_cast<int>(size < kMaxPath ? size : kMaxPath);
  // The result is built in a local buffer, which lets `out` be `name`. The capacity is the smaller
  // of both buffers, so the copy fits either.
  if (os::FullPathName(name, full, capacity)) {
    memcpy(out, full, strlen(full) + 1);
    return;
  }
  if (out == name) return;
  size_t n = strlen(name);
  if (n > size - 1) n = size - 1;
  memmove(out, name, n);
  out[n] = 0;
}

// ---- Search ----------------------------------------------------------------

FileSearch::FileSearch() : firstCall_(true), handle_(os::kInvalidSearch) {
  mask_[0] = 0;
  wideMask_[0] = 0;
}

FileSearch::~FileSearch() { Close(); }

void FileSearch::Close() {
  if (handle_ != os::kInvalidSearch) os::FindClose(handle_);
  handle_ = os::kInvalidSearch;
}

void FileSearch::SetMask(const char* mask, const wchar16* wideMask) {
  Close();
  size_t n = strlen(mask);
  if (n > kMaxPath - 1) n = kMaxPath - 1;
  memcpy(mask_, mask, n);
  mask_[n] = 0;
  if (wideMask && wideMask[0]) {
    JoinBounded(wideMask_, kMaxPath, u"", wideMask);
  } else if (!AnsiToWide(mask_, wideMask_, kMaxPath)) {
    // An empty wide mask makes NextMatch fall back to the 8-bit search, even on the NT family.
    wideMask_[0] = 0;
  }
  firstCall_ = true;
}

bool FileSearch::NextMatch(FoundFile& found) {
  found.searchError = false;
  if (!mask_[0]) return false;
  const bool nt = IsNtFamily();
  const bool wide = nt && wideMask_[0] != 0;
  os::FindData data;
  for (;;) {
    if (firstCall_) {
      // Cleared before the search starts, so that after a failed start the next call meets the
      // invalid handle and returns false instead of searching again.
      firstCall_ = false;
      handle_ = wide ? os::FindFirstWide(wideMask_, &data) : os::FindFirst(mask_, &data);
      if (handle_ == os::kInvalidSearch) {
        uint32_t error = os::LastError();
        if (error != os::kErrorFileNotFound && error != os::kErrorPathNotFound &&
            !(nt && error == os::kErrorNoMoreFiles))
          found.searchError = true;
        return false;
      }
    } else {
      if (handle_ == os::kInvalidSearch) return false;
      if (!os::FindNext(handle_, &data)) {
        if (os::LastError() != os::kErrorNoMoreFiles) found.searchError = true;
        Close();
        return false;
      }
    }
    if (wide ? IsDotEntry(data.wideName) : IsDotEntry(data.name)) continue;
    break;
  }

  if (wide) {
    wchar16 folder[kMaxPath];
    // The system reports bare names, so the mask's folder is put in front: mask "docs\*.txt" and
    // entry "a.txt" give "docs\a.txt".
    FolderPartOf(wideMask_, folder, kMaxPath);
    JoinBounded(found.wideName, kMaxPath, folder, data.wideName);
    if (!WideToAnsi(found.wideName, found.name, kMaxPath)) found.name[kMaxPath - 1] = 0;
    if (!WideToAnsi(data.wideShortName, found.shortName, sizeof found.shortName))
      found.shortName[0] = 0;
  } else {
    char folder[kMaxPath];
    FolderPartOf(mask_, folder, kMaxPath);
    JoinBounded(found.name, kMaxPath, folder, data.name);
    if (!AnsiToWide(found.name, found.wideName, kMaxPath)) found.wideName[0] = 0;
    memcpy(found.shortName, data.shortName, sizeof found.shortName);
    found.shortName[sizeof found.shortName - 1] = 0;
  }
  // Comes after both branches, as either may have filled the wide name. Callers must therefore
  // take the 8-bit name when the wide one is empty.
  if (IsPlainAscii(found.wideName)) found.wideName[0] = 0;

  found.size = data.size;
  found.attributes = data.attributes;
  found.isFolder = (data.attributes & kAttrDirectory) != 0;
  found.rawCreationTime = data.creationTime;
  found.rawAccessTime = data.accessTime;
  found.rawWriteTime = data.writeTime;
  found.modificationTime.SetFromSystemFileTime(data.writeTime);
  found.creationTime.SetFromSystemFileTime(data.creationTime);
  found.accessTime.SetFromSystemFileTime(data.accessTime);
  // Derived from modificationTime, which must be set first.
  found.dosTime = found.modificationTime.ToDosTime();
  return true;
}

bool FindSingle(const char* name, const wchar16* wide, FoundFile& found) {
  // A wildcard would yield the first of possibly many entries, so it is refused before a search is
  // opened.
  if (HasWildcards(name, wide)) return false;
  FileSearch search;
  search.SetMask(name, wide);
  bool ok = search.NextMatch(found);
  search.Close();
  return ok;
}

}  // namespace kez
