// Names and folders: attributes, folder creation, search, rename, full path
// names and file times. Calls that take a name follow the rule of file.h: the
// wide name when the system is of the NT family and the wide name is given and
// not empty, else the 8-bit name. POSIX is outside the NT family; there '\' is
// a separator that becomes '/' at the system call.
//
// Failures return false (or the invalid value) and set the last error
// (os/error.h); nothing is shown.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace kez::os {

// Attribute bits, with the values of the Windows file system.
enum : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrSystem = 0x4,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
};
// What GetAttributes returns for a name that does not exist.
constexpr uint32_t kNoAttributes = 0xFFFFFFFFu;

// POSIX: a regular file is reported as archive (0x20), plus read-only when no
// write permission bit is set; a directory as 0x10. Setting read-only on a file
// clears its write bits, clearing it gives the owner write permission back;
// folders keep their permissions (a read-only folder would refuse the files
// extracted into it), and the folder bit itself cannot be changed.
uint32_t GetAttributes(const char* name, const wchar16* wide);
bool SetAttributes(const char* name, const wchar16* wide, uint32_t attributes);

// Creates one folder; its parent must exist. An existing folder is a failure
// (kErrorAlreadyExists).
bool MakeFolder(const char* name, const wchar16* wide);
// Removes an empty folder.
bool RemoveFolder(const char* name, const wchar16* wide);

// The folder walk of extraction. From BeginFolderWalk to EndFolderWalk every
// relative name given to a call that creates, removes, renames, inspects or
// changes something (here and in file.h; OpenFile only when writing) is
// resolved from the folder that was current at BeginFolderWalk, one folder at
// a time, and never through a link: a folder part that is a link, a file or
// missing fails the call (kErrorPathNotFound), and ".." fails it too
// (kErrorAccessDenied). Folders stay open between calls, so a name in the
// folder used last costs no walk. The walk belongs to the one thread that
// extracts. Windows: nothing changes (links in a folder part are found by
// IsLink on each part there, which the caller does).
bool BeginFolderWalk();
void EndFolderWalk();

// Renames a file or folder; the target must not exist.
bool MovePath(const char* from, const wchar16* fromWide, const char* to, const wchar16* toWide);
// Renames a file over an existing one in one step (the target is replaced,
// never missing in between); a missing target is simply created.
bool MovePathReplacing(const char* from, const wchar16* fromWide, const char* to, const wchar16* toWide);

// True when the name itself is a symbolic link, a junction or another reparse
// point; the last component is not followed. False when nothing is there.
bool IsLink(const char* name, const wchar16* wide);

// What tells two names of one file apart from two files: the volume and the
// file's number on it.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file a name leads to (links followed), or of an open
// handle. False when it cannot be had.
bool IdentityOfPath(const char* name, const wchar16* wide, FileIdentity* identity);
bool IdentityOfHandle(FileHandle file, FileIdentity* identity);

// Registers a rename (or, with `to` null, a deletion) for the next restart of
// the system. Not supported outside the NT family.
bool MovePathAtRestart(const char* from, const wchar16* fromWide, const char* to,
                       const wchar16* toWide);

// What stands at a name, without following a link there (the creating side
// archives files, folders and links as links, and nothing else).
enum class PathKind { Missing, File, Folder, Link, Other };
struct PathInfo {
  PathKind kind = PathKind::Missing;
  uint32_t unixMode = 0;  // type and permission bits; 0 where the system has none
  uint64_t size = 0;
  uint32_t attributes = 0;  // as GetAttributes gives them
  // 100 ns since 1601 in UTC; POSIX has no creation time and gives the
  // modification time. A link's own times, not its target's.
  uint64_t writeTime = 0, creationTime = 0;
};
// False (kind Missing) with the last error when nothing can be found there.
// Windows: a folder that is a reparse point (junction, mount) is Other. The
// wide name is taken by the rule of file.h.
bool InspectPath(const char* name, PathInfo* info, const wchar16* wide = nullptr);

// Whether '\' separates folders in the system's own names (Windows). On
// POSIX it is an ordinary character of names; the seam still turns every '\'
// into '/' (the separator of names from archives and of the core's own
// paths), except in a name that starts with kVerbatimPrefix: the rest of it
// is the system's path exactly, as a name read from the file system is.
bool BackslashSeparates();
constexpr char kVerbatimPrefix[] = "\\\\?\\";
// The target text of a symbolic link; false when `name` is none, or the
// target does not fit `capacity` (terminator included). Windows: always false.
bool ReadLinkText(const char* name, char* out, int capacity);

// Creates a symbolic link `name` holding `target` as it is. Windows: not
// supported (false).
bool MakeSymbolicLink(const char* name, const char* target);
// Sets the permission bits of a file (systems with Unix modes; elsewhere it
// does nothing and succeeds).
bool SetUnixMode(const char* name, uint32_t mode);

// Full path name of an 8-bit name, relative to the current folder. False when
// the system cannot tell or the result does not fit `capacity` (terminator
// included). On POSIX "." and ".." components are resolved as text, the way
// Windows does it, and the result uses '/'.
bool FullPathName(const char* name, char* out, int capacity);

// One directory entry as a search returns it. A search started by FindFirst
// fills the 8-bit fields, one started by FindFirstWide the wide ones; the rest
// is filled by both. File times count 100 ns since 1601 in UTC (os/time.h).
struct FindData {
  uint32_t attributes;
  uint64_t size;
  uint64_t creationTime;
  uint64_t accessTime;
  uint64_t writeTime;
  char name[kMaxPath];       // name inside its folder (no folder part)
  char shortName[16];        // 8.3 alternate name, empty when there is none
  wchar16 wideName[kMaxPath];
  wchar16 wideShortName[16];
};

using SearchHandle = intptr_t;
constexpr SearchHandle kInvalidSearch = -1;

// Starts a search over `mask` (a folder part, then a name that may hold '*' and
// '?'). Returns kInvalidSearch when nothing matches (kErrorFileNotFound,
// kErrorPathNotFound or, on some systems, kErrorNoMoreFiles) or the search
// failed. FindFirstWide exists on the NT family only; elsewhere it fails with
// kErrorNotSupported.
//
// POSIX: '*' and '?' match case-sensitively like the native file system, and
// "*.*" matches every name; a mask without wildcards names one entry. There are
// no short names, and the creation time is the modification time.
SearchHandle FindFirst(const char* mask, FindData* data);
SearchHandle FindFirstWide(const wchar16* mask, FindData* data);
// Next entry of the search, in the same form as the first. At the end false
// with kErrorNoMoreFiles.
bool FindNext(SearchHandle search, FindData* data);
void FindClose(SearchHandle search);

// Sets the times of an open handle; a null time is left unchanged. POSIX has no
// creation time to set and ignores it.
bool SetFileTimes(FileHandle file, const uint64_t* creation, const uint64_t* access,
                  const uint64_t* write);

// Opens an existing file or folder for writing its times (backup semantics,
// shared read and write). Close it with os::CloseFile. Not supported outside
// the NT family: folder times are not kept there.
FileHandle OpenForTimes(const char* name, const wchar16* wide);

}  // namespace kez::os
