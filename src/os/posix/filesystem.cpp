// Names and folders on POSIX. The 8-bit name is always used (POSIX is outside
// the NT family); '\' becomes '/' at the system call. Attributes are mapped onto
// the file type and the write permission bits; there are no short names, no
// folder times and no renames at restart.
#include "os/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/error.h"
#include "os/glob_match.h"
#include "os/posix/folder_walk.h"
#include "os/posix/posix_util.h"
#include "os/seam_call.h"

namespace kez::os {

namespace {

// Carries out the name-based calls by turning each name into a system path, resolving that to an
// open folder plus a last component, and running the matching *at call on the pair. SystemPath and
// ResolveOrFail do the first two steps and set the last error themselves, so callers just return;
// after a failed system call SetAtError or SetLastErrorFromErrno translates errno. Calls that
// remove or rename first pass their paths to walk::Forget. Searches work differently: they use
// whole paths, and their state lives in a heap block from FindFirst until FindClose.
constexpr size_t kSystemPathCapacity = 4 * kMaxPath;
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// Converts a name for the system; an empty or missing name is "not found", as
// the Windows calls report it.
bool SystemPath(const char* name, char* path) {
  if (!name || !name[0]) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  return ToSystemPath(name, path, kSystemPathCapacity);
}

// Shifts the epoch and counts in 100 ns units, dropping the remainder. One second and 500 ns after
// the start of 1970 gives (1 + 11644473600) * 10000000 + 5 = 116444736010000005.
uint64_t ToFileTime(const struct timespec& t) {
  return static_cast<uint64_t>((static_cast<int64_t>(t.tv_sec) + kSecondsFrom1601To1970) *
                                   kUnitsPerSecond +
                               t.tv_nsec / 100);
}

// The reverse of ToFileTime: 116444736010000005 splits into 11644473601 seconds, which is 1 after
// the shift, and a rest of 5 units, which is 500 ns. A time between 1601 and 1970 gives negative
// seconds with a nanosecond part that is still not negative, the form a timespec needs.
struct timespec FromFileTime(uint64_t fileTime) {
  int64_t units = static_cast<int64_t>(fileTime);
  int64_t seconds = units / kUnitsPerSecond - kSecondsFrom1601To1970;
  int64_t rest = units % kUnitsPerSecond;
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

uint32_t AttributesOf(const struct stat& info) {
  // Returns before the write bits are looked at, so a folder is never reported as read-only.
  if (S_ISDIR(info.st_mode)) return kAttrDirectory;
  uint32_t attributes = kAttrArchive;
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

// Sets errno-based errors the way Windows reports a missing parent: a name
// whose folder does not exist gives kErrorPathNotFound, a missing last
// component kErrorFileNotFound.
void SetMissingError(const char* path) {
  // The stat of the parent below may overwrite errno, so the original value is kept and put back
  // before it is translated.
  int saved = errno;
  if (saved == ENOENT) {
    const char* slash = strrchr(path, '/');
    // A name without a folder part, or directly below the root, has a parent that needs no test.
    // For "a/b" the folder "a" is tested: if stat fails on it the result is kErrorPathNotFound,
    // otherwise kErrorFileNotFound.
    if (slash && slash != path) {
      char parent[kSystemPathCapacity];
      size_t length = static_cast<size_t>(slash - path);
      memcpy(parent, path, length);
      parent[length] = 0;
      struct stat info;
      if (stat(parent, &info) != 0) {
        SetLastError(kErrorPathNotFound);
        return;
      }
    }
  }
  errno = saved;
  SetLastErrorFromErrno();
}

// Resolves a system path for an *at call; false with the last error set.
bool ResolveOrFail(const char* path, walk::AtName* at) {
  if (walk::Resolve(path, at)) return true;
  SetWalkError();
  return false;
}

// The last error after a failed *at call: behind a walk the folders are
// known to exist, so a missing entry is the entry itself.
void SetAtError(const walk::AtName& at, const char* path) {
  // Must be called while errno still holds the failure, since both branches read it.
  if (at.walked())
    SetLastErrorFromErrno();
  else
    SetMissingError(path);
}

}  // namespace

uint32_t GetAttributes(const char* name, const wchar16*) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return kNoAttributes;
  struct stat info;
  // Flag 0 follows a link in the last component, so the attributes are the target's and a dangling
  // link counts as missing.
  if (fstatat(at.folder(), at.last(), &info, 0) != 0) {
    SetAtError(at, path);
    return kNoAttributes;
  }
  return AttributesOf(info);
}

bool SetAttributes(const char* name, const wchar16*, uint32_t attributes) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  struct stat info;
  if (fstatat(at.folder(), at.last(), &info, 0) != 0) {
    SetAtError(at, path);
    return false;
  }
  if (S_ISDIR(info.st_mode)) return true;
  // Setting read-only turns 0644 into 0444. Clearing it turns 0444 into 0644, because just the
  // owner's write bit comes back; a file its owner can already write keeps its mode.
  mode_t mode = info.st_mode & 07777;
  mode_t wanted = mode;
  if (attributes & kAttrReadOnly) {
    wanted &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else if ((mode & S_IWUSR) == 0) {
    wanted |= S_IWUSR;
  }
  // Skipping the call when nothing changes lets the request succeed even on a file whose mode this
  // user may not change.
  if (wanted == mode) return true;
  if (fchmodat(at.folder(), at.last(), wanted, 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool KEZ_SEAM_CALL(MakeFolder)(const char* name, const wchar16*) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  // The process umask narrows 0777.
  if (mkdirat(at.folder(), at.last(), 0777) != 0) {
    // EEXIST is also the answer when a file or a link has the name, so kErrorAlreadyExists does
    // not prove that a folder is there.
    if (errno == EEXIST)
      SetLastError(kErrorAlreadyExists);
    else
      SetAtError(at, path);
    return false;
  }
  return true;
}

bool KEZ_SEAM_CALL(RemoveFolder)(const char* name, const wchar16*) {
  char path[kSystemPathCapacity];
  if (!SystemPath(name, path)) return false;
  // A walk keeps folders open between calls, and an open descriptor outlives the folder's name.
  // Forget therefore comes before the path is resolved and the folder removed.
  walk::Forget(path);
  walk::AtName at;
  if (!ResolveOrFail(path, &at)) return false;
  if (unlinkat(at.folder(), at.last(), AT_REMOVEDIR) != 0) {
    SetAtError(at, path);
    return false;
  }
  return true;
}

bool KEZ_SEAM_CALL(MovePath)(const char* from, const wchar16*, const char* to, const wchar16*) {
  char source[kSystemPathCapacity], target[kSystemPathCapacity];
  if (!SystemPath(from, source) || !SystemPath(to, target)) return false;
  // Both paths are forgotten before either is resolved: Forget run after a Resolve could affect
  // folders that the resolved pair still relies on.
  walk::Forget(source);
  walk::Forget(target);
  walk::AtName sourceAt, targetAt;
  if (!ResolveOrFail(source, &sourceAt) || !ResolveOrFail(target, &targetAt)) return false;
  // The Windows call refuses an existing target; rename() would replace it.
  struct stat info;
  // The target's own entry is tested without following it, so a dangling link also counts as
  // existing.
  if (fstatat(targetAt.folder(), targetAt.last(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    SetLastError(kErrorAlreadyExists);
    return false;
  }
  if (renameat(sourceAt.folder(), sourceAt.last(), targetAt.folder(), targetAt.last()) != 0) {
    // The error is worked out from the source path, even if the target's folder was the cause.
    SetAtError(sourceAt, source);
    return false;
  }
  return true;
}

bool InspectPath(const char* name, PathInfo* info, const wchar16*) {
  *info = PathInfo();
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  struct stat st;
  // The entry itself is described, never what a link leads to. Outside a walk a missing parent is
  // reported as kErrorFileNotFound here, because errno is translated without the parent test of
  // GetAttributes.
  if (fstatat(at.folder(), at.last(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // The type and permission bits fit in 16 bits: a regular file with 0644 gives 0100644, which is
  // 0x81A4.
  info->unixMode = static_cast<uint32_t>(st.st_mode) & 0xFFFFu;
  info->attributes = AttributesOf(st);
  info->writeTime = info->creationTime = ToFileTime(st.st_mtim);
  if (S_ISREG(st.st_mode)) {
    info->kind = PathKind::File;
    info->size = static_cast<uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = PathKind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    info->kind = PathKind::Link;
    // For a link the size is the length of its target text, which tells a caller how much room
    // ReadLinkText needs besides the terminator.
    info->size = static_cast<uint64_t>(st.st_size);
  } else {
    info->kind = PathKind::Other;
  }
  return true;
}

bool BackslashSeparates() { return false; }

bool ReadLinkText(const char* name, char* out, int capacity) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (capacity <= 0 || !SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  ssize_t n = readlinkat(at.folder(), at.last(), out, static_cast<size_t>(capacity));
  if (n < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // readlinkat adds no terminator and cuts a long target without an error, so a full buffer means
  // there is no room left for the zero. With a capacity of 8, a target of 7 characters fits and
  // one of 8 fails. `out` may then hold unterminated text.
  if (n >= capacity) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  out[n] = 0;
  return true;
}

bool MakeSymbolicLink(const char* name, const char* target) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  // The target is stored without the separator conversion that the name gets, and it need not
  // exist. An existing `name` is not replaced.
  if (symlinkat(target, at.folder(), at.last()) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool SetUnixMode(const char* name, uint32_t mode) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  // Type bits in `mode` are masked off, and a link in the last component is followed, so the mode
  // of its target changes.
  if (fchmodat(at.folder(), at.last(), static_cast<mode_t>(mode & 07777), 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool KEZ_SEAM_CALL(MovePathReplacing)(const char* from, const wchar16*, const char* to, const wchar16*) {
  char source[kSystemPathCapacity], target[kSystemPathCapacity];
  if (!SystemPath(from, source) || !SystemPath(to, target)) return false;
  walk::Forget(source);
  walk::Forget(target);
  walk::AtName sourceAt, targetAt;
  if (!ResolveOrFail(source, &sourceAt) || !ResolveOrFail(target, &targetAt)) return false;
  // renameat swaps the target in one step, which is why there is no test for an existing one. It
  // cannot cross file systems: that fails with EXDEV, which MapErrno passes on as an unmapped
  // code.
  if (renameat(sourceAt.folder(), sourceAt.last(), targetAt.folder(), targetAt.last()) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool IsLink(const char* name, const wchar16*) {
  char path[kSystemPathCapacity];
  if (!SystemPath(name, path)) return false;
  // "link/" would name the link's target; the link is the name without it.
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/') path[--length] = 0;
  // Just relative names belong to the walk; an absolute one goes directly to the fstatat test
  // below.
  if (walk::Active() && path[0] != '/') {
    // A folder the walk holds was opened as no link; any other name is
    // taken into the walk when it is a folder, since the next item most
    // likely goes into it.
    if (walk::IsHeldFolder(path)) return false;
    int held = walk::HoldFolder(path);
    // A result of 0 means the name is a link, a positive one that it is not. A negative result
    // with ENOTDIR leaves the question open for fstatat; other errors, such as a missing name,
    // answer false.
    if (held >= 0) return held == 0;
    if (errno != ENOTDIR) return false;
  }
  walk::AtName at;
  if (!walk::Resolve(path, &at)) return false;
  struct stat info;
  return fstatat(at.folder(), at.last(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

bool IdentityOfPath(const char* name, const wchar16*, FileIdentity* identity) {
  char path[kSystemPathCapacity];
  walk::AtName at;
  if (!SystemPath(name, path) || !ResolveOrFail(path, &at)) return false;
  struct stat info;
  // Links are followed, so a link and its target give the same identity, as do two hard links to
  // one file.
  if (fstatat(at.folder(), at.last(), &info, 0) != 0) {
    SetAtError(at, path);
    return false;
  }
  identity->volume = static_cast<uint64_t>(info.st_dev);
  identity->index = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool IdentityOfHandle(FileHandle file, FileIdentity* identity) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  identity->volume = static_cast<uint64_t>(info.st_dev);
  identity->index = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool MovePathAtRestart(const char*, const wchar16*, const char*, const wchar16*) {
  SetLastError(kErrorNotSupported);
  return false;
}

bool FullPathName(const char* name, char* out, int capacity) {
  char path[kSystemPathCapacity];
  if (!SystemPath(name, path) || capacity <= 0) return false;
  // Start from the current folder for a relative name, then resolve "." and
  // ".." as text; the result need not exist.
  char joined[2 * kSystemPathCapacity];
  // The buffer holds the longest case: the current folder and the name each take at most
  // kSystemPathCapacity - 1 characters, and the '/' and the terminator fill the remaining two.
  if (path[0] == '/') {
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    char current[kSystemPathCapacity];
    if (!getcwd(current, sizeof current)) {
      SetLastErrorFromErrno();
      return false;
    }
    // With the current folder "/home/u", the name "../x/./y/" becomes "/home/u/../x/./y/" here and
    // "/home/x/y/" at the end.
    snprintf(joined, sizeof joined, "%s/%s", current, path);
  }
  char result[2 * kSystemPathCapacity];
  size_t length = 0;
  const char* p = joined;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != '/') end++;
    size_t part = static_cast<size_t>(end - p);
    if (part == 1 && p[0] == '.') {
      // stays in this folder
    } else if (part == 2 && p[0] == '.' && p[1] == '.') {
      while (length > 0 && result[length - 1] != '/') length--;
      // The loop above stops after the last '/', and this drops the '/' too: "/a/b" shrinks to
      // "/a/" and then to "/a". At the root nothing is left to remove, so ".." stays there.
      if (length > 0) length--;
    } else {
      // Each part is written with one '/' before it, so runs of separators collapse and the result
      // cannot outgrow `joined`.
      result[length++] = '/';
      memcpy(result + length, p, part);
      length += part;
    }
    p = end;
  }
  // When every part was resolved away, the path is the root.
  if (length == 0) result[length++] = '/';
  // A trailing separator of the name is kept, as Windows keeps it.
  size_t nameLength = strlen(path);
  if (nameLength > 0 && path[nameLength - 1] == '/' && result[length - 1] != '/')
    result[length++] = '/';
  result[length] = 0;
  // The length is checked before copying, so `out` is untouched when the result does not fit.
  if (length + 1 > static_cast<size_t>(capacity)) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  memcpy(out, result, length + 1);
  return true;
}

namespace {

// The state behind a SearchHandle, which is the address of this block. It comes from calloc and
// goes back through free, so its members must not need constructors or destructors.
struct PosixSearch {
  DIR* folder;                          // null for a single-entry search
  char folderPath[kSystemPathCapacity];  // with a trailing '/', or empty
  char pattern[kMaxPath];
};

bool HasWildcard(const char* text) { return strpbrk(text, "*?") != nullptr; }

// "*.*" matches every name, as on Windows.
bool EntryMatches(const char* pattern, const char* name) {
  // GlobMatch alone would demand a dot for "*.*" and pass over a name such as "README".
  return strcmp(pattern, "*.*") == 0 || GlobMatch(pattern, name);
}

bool FillFromPath(const char* path, const char* entryName, FindData* data) {
  struct stat info;
  // Links are followed first, so a link to a folder is listed as a folder with the target's times.
  if (stat(path, &info) != 0) {
    // A dangling link still shows up in a listing, with no data.
    if (lstat(path, &info) != 0) return false;
  }
  // Clearing the whole record leaves the short name and both wide names empty. It happens after
  // the last possible failure, so a failed call does not touch `data`.
  memset(data, 0, sizeof *data);
  data->attributes = AttributesOf(info);
  data->size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
  data->writeTime = ToFileTime(info.st_mtim);
  data->accessTime = ToFileTime(info.st_atim);
  data->creationTime = data->writeTime;
  snprintf(data->name, sizeof data->name, "%s", entryName);
  return true;
}

bool ReadNextEntry(PosixSearch* search, FindData* data) {
  for (;;) {
    // readdir returns null both at the end and on an error and sets errno only for the error, so
    // errno has to be zero beforehand.
    errno = 0;
    struct dirent* entry = readdir(search->folder);
    if (!entry) {
      if (errno != 0)
        SetLastErrorFromErrno();
      else
        SetLastError(kErrorNoMoreFiles);
      return false;
    }
    // "." and ".." are not filtered out: a pattern such as "*" returns them, and callers must
    // expect them.
    if (!EntryMatches(search->pattern, entry->d_name)) continue;
    char path[2 * kSystemPathCapacity];
    snprintf(path, sizeof path, "%s%s", search->folderPath, entry->d_name);
    // A name too long for the field is passed over; a cut one would lead to no entry or to a
    // different one.
    if (strlen(entry->d_name) >= sizeof data->name) continue;
    // An entry that can no longer be inspected, for instance because it was deleted after readdir
    // returned it, is skipped and the search goes on.
    if (FillFromPath(path, entry->d_name, data)) return true;
  }
}

}  // namespace

SearchHandle FindFirst(const char* mask, FindData* data) {
  char path[kSystemPathCapacity];
  if (!SystemPath(mask, path)) return kInvalidSearch;
  const char* slash = strrchr(path, '/');
  const char* pattern = slash ? slash + 1 : path;
  if (!pattern[0]) {
    SetLastError(kErrorFileNotFound);
    return kInvalidSearch;
  }
  if (!HasWildcard(pattern)) {
    if (!FillFromPath(path, pattern, data)) {
      SetMissingError(path);
      return kInvalidSearch;
    }
    // The block stays zeroed, and its null `folder` makes FindNext report the end at once.
    PosixSearch* search = static_cast<PosixSearch*>(calloc(1, sizeof(PosixSearch)));
    if (!search) {
      SetLastError(kErrorNotEnoughMemory);
      return kInvalidSearch;
    }
    return reinterpret_cast<SearchHandle>(search);
  }
  PosixSearch* search = static_cast<PosixSearch*>(calloc(1, sizeof(PosixSearch)));
  if (!search) {
    SetLastError(kErrorNotEnoughMemory);
    return kInvalidSearch;
  }
  // The length includes the '/', so entry names can be appended directly, and "/x*" keeps "/" as
  // its folder.
  size_t folderLength = slash ? static_cast<size_t>(pattern - path) : 0;
  memcpy(search->folderPath, path, folderLength);
  search->folderPath[folderLength] = 0;
  snprintf(search->pattern, sizeof search->pattern, "%s", pattern);
  search->folder = opendir(folderLength ? search->folderPath : ".");
  if (!search->folder) {
    // free may change errno, so it is saved first.
    int saved = errno;
    free(search);
    SetLastError(saved == ENOENT || saved == ENOTDIR ? kErrorPathNotFound : MapErrno(saved));
    return kInvalidSearch;
  }
  // The first match is fetched now, so a pattern without one fails here. The end of the listing
  // then becomes kErrorFileNotFound, while a real read error keeps its code.
  if (!ReadNextEntry(search, data)) {
    uint32_t error = LastError() == kErrorNoMoreFiles ? kErrorFileNotFound : LastError();
    closedir(search->folder);
    free(search);
    SetLastError(error);
    return kInvalidSearch;
  }
  return reinterpret_cast<SearchHandle>(search);
}

SearchHandle FindFirstWide(const wchar16*, FindData*) {
  SetLastError(kErrorNotSupported);
  return kInvalidSearch;
}

bool FindNext(SearchHandle handle, FindData* data) {
  if (handle == kInvalidSearch) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  PosixSearch* search = reinterpret_cast<PosixSearch*>(handle);
  if (!search->folder) {
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  return ReadNextEntry(search, data);
}

// Each handle from a successful FindFirst has to come here exactly once, single-entry searches
// included; kInvalidSearch is ignored.
void FindClose(SearchHandle handle) {
  if (handle == kInvalidSearch) return;
  PosixSearch* search = reinterpret_cast<PosixSearch*>(handle);
  if (search->folder) closedir(search->folder);
  free(search);
}

bool SetFileTimes(FileHandle file, const uint64_t*, const uint64_t* access,
                  const uint64_t* write) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // futimens takes the access time in slot 0 and the modification time in slot 1. UTIME_OMIT
  // leaves a slot's time as it is, so a null argument changes nothing.
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = times[0];
  if (access) times[0] = FromFileTime(*access);
  if (write) times[1] = FromFileTime(*write);
  if (!access && !write) return true;
  if (futimens(static_cast<int>(file), times) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

FileHandle OpenForTimes(const char*, const wchar16*) {
  SetLastError(kErrorNotSupported);
  return kInvalidFile;
}

}  // namespace kez::os
