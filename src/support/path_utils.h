// Path and name utilities: taking archived names apart, making them safe to use
// below the destination folder, repairing names the file system refuses,
// deriving the names of further volumes, matching names against masks, and the
// file-system calls that take a name (attributes, folders, deletion, search).
//
// Names come as an 8-bit string in the ANSI code page and optionally a UTF-16
// twin. Routines that split names at separators or dots, or check and repair
// characters, step over double-byte characters as units (gCodePage), so that a
// trail byte equal to '\' or '.' is not taken for one; the safe-name cleaning,
// the wildcard matcher and the volume number increment work byte by byte.
//
// File-system calls use the wide name when the system is of the NT family and
// the wide name is given and not empty, else the 8-bit name. They report
// success or failure and show nothing.
//
// Sections: name parts; safe names, validation and repair; volumes; matching;
// comparison; file system; search; NameList. The implementations live in
// path_utils.cpp (names, matching), path_utils_fs.cpp (file system, search)
// and path_utils_list.cpp (NameList).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/filesystem.h"
#include "os/types.h"
#include "support/archive_time.h"
#include "support/growable_array.h"

namespace kez {

// ---- Name parts -----------------------------------------------------------

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }
inline bool IsSeparator(wchar16 c) { return c == u'\\' || c == u'/'; }

// The last component: after the last separator; without separator, after a
// leading "X:" (in the 8-bit form only when X is a single-byte character);
// else the whole string.
const char* NamePartOf(const char* path);
char* NamePartOf(char* path);
const wchar16* NamePartOf(const wchar16* path);
wchar16* NamePartOf(wchar16* path);

// The last character (double-byte aware); the string itself when it is empty.
const char* LastCharOf(const char* text);

// Everything before the name part, trailing separator included, cut to
// size - 1 characters.
void FolderPartOf(const char* path, char* buffer, size_t size);
void FolderPartOf(const wchar16* path, wchar16* buffer, size_t size);

// Cuts the last component and the separator before it, in place; a drive root
// ("C:\") and a lone leading separator keep their separator; a name without
// separator becomes empty.
void StripNamePart(char* path);

// The last '.' inside the name part, or null.
const char* ExtensionOf(const char* name);
char* ExtensionOf(char* name);
// `extension` without the dot; case is ignored.
bool HasExtension(const char* name, const char* extension);

// Whether the wide name (when given and not empty), else the 8-bit name,
// contains '*' or '?'.
bool HasWildcards(const char* name, const wchar16* wide = nullptr);

bool StartsWithDrive(const char* path);

// "X:\" for a drive path; "\\server\share\" for a network path (the whole path
// when nothing follows the share); else empty. `buffer` holds kMaxPath bytes.
void RootOfPath(const char* path, char* buffer);

// Replaces '/' by '\', in place, or into `buffer` of `size` bytes (a source
// that does not fit gives an empty buffer).
void ForwardToBackslashes(char* text);
void ForwardToBackslashes(const char* source, char* buffer, size_t size);

// The decimal number after the last ';' of the name (or of the wide name when
// the 8-bit one has none or gives 0); with `cut` the ';' ends the string.
int SplitVersionSuffix(char* name, wchar16* wide, bool cut);

// ---- Safe names, validation and repair -----------------------------------

// Where a safe relative path begins inside `name`: drive prefixes, network
// prefixes, leading separators and dot runs and everything up to the last
// parent-folder component are dropped, so the result cannot leave the folder
// it is taken relative to. `output`, when given, receives a copy (at most
// kMaxPath - 1 characters); it may be `name` itself.
const char* SafeRelativeName(const char* name, char* output = nullptr);
const wchar16* SafeRelativeName(const wchar16* name, wchar16* output = nullptr);

// Whether the name can be used unchanged for a new file.
bool IsCreatableName(const char* name);
// Replaces unusable characters by '_' in place.
void RepairName(char* name, bool thorough);

// ---- Volumes ---------------------------------------------------------------

// Turns a volume name (in a buffer of `capacity` bytes) into the name of the
// next volume. Returns false, leaving the name unchanged, when the result
// would not fit.
bool AdvanceVolumeName(char* name, bool oldNumbering, size_t capacity = kMaxPath);

// ---- Matching --------------------------------------------------------------

bool WildcardMatch(const char* mask, const char* name, bool caseSensitive);

// Bits of the `mode` of MatchesMask: the low 16 bits say how folders are
// treated (0 to 4), bit 31 asks for case-sensitive comparison.
constexpr uint32_t kMatchCaseSensitive = 0x80000000u;
constexpr uint32_t kMatchFolderModeMask = 0xFFFFu;
bool MatchesMask(const char* mask, const char* name, uint32_t mode);

// ---- Comparison ------------------------------------------------------------

// Locale-aware, case ignored; <0, 0 or >0. The second form compares at most
// the first n characters of each.
int CompareNoCase(const char* a, const char* b);
int CompareNoCase(const char* a, const char* b, size_t n);
// Upper-cases one OEM character ('i' gives 'I' without asking the system).
char UpperChar(char c);

// ---- File system -----------------------------------------------------------

// The attribute bits of the platform seam; kNoAttributes is what
// ReadAttributes gives for a missing name.
using os::kAttrDirectory;
using os::kAttrReadOnly;
using os::kNoAttributes;

bool PathExists(const char* name, const wchar16* wide = nullptr);
uint32_t ReadAttributes(const char* name, const wchar16* wide = nullptr);
bool WriteAttributes(const char* name, const wchar16* wide, uint32_t attributes);
inline bool IsFolderAttr(uint32_t attributes) {
  return attributes != kNoAttributes && (attributes & kAttrDirectory) != 0;
}
bool RemoveFile(const char* name, const wchar16* wide = nullptr);

// Results of CreateFolder.
enum CreateFolderResult : int {
  kFolderCreated = 0,
  kFolderFailed = 1,       // any other failure, an existing folder included
  kFolderPathMissing = 2,  // the system reports a missing file or path
};
// Creates one folder and, when created, sets `attributes` on it.
int CreateFolder(const char* name, const wchar16* wide, uint32_t attributes);
// Creates every folder named by a prefix of the name that ends at a separator,
// then, unless `skipLast` or the name ends with a separator, the whole name.
// False when any creation failed (existing folders included).
bool CreateParentFolders(const char* name, const wchar16* wide, bool skipLast);

// Full path of an 8-bit name into `out` (`size` bytes); on failure, or when it
// would not fit, the name is copied unchanged. `out` may be `name`.
void FullPathOf(const char* name, char* out, size_t size = kMaxPath);

// ---- Search ----------------------------------------------------------------

struct FoundFile {
  char name[kMaxPath];         // the mask's folder part and the found name
  wchar16 wideName[kMaxPath];  // empty when the name is plain ASCII (32 to 127)
  uint64_t size;
  uint32_t attributes;
  bool isFolder;
  uint32_t dosTime;  // modification time
  ArchiveTime modificationTime, creationTime, accessTime;
  char shortName[16];  // the 8.3 alternate name, empty when there is none
  uint64_t rawCreationTime, rawAccessTime, rawWriteTime;  // system file times (UTC)
  bool searchError;  // the search failed for another reason than a missing entry
};

class FileSearch {
 public:
  FileSearch();
  ~FileSearch();
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  // Sets the mask (ends a running search). Without a wide mask the wide mask
  // is the 8-bit one converted.
  void SetMask(const char* mask, const wchar16* wideMask = nullptr);
  // The next entry matching the mask, without "." and "..". False at the end
  // or on failure (then `found.searchError` tells which).
  bool NextMatch(FoundFile& found);
  void Close();

 private:
  char mask_[kMaxPath];
  wchar16 wideMask_[kMaxPath];
  bool firstCall_;
  intptr_t handle_;
};

// Looks up one name (no wildcards allowed; false without searching then).
bool FindSingle(const char* name, const wchar16* wide, FoundFile& found);

// ---- NameList --------------------------------------------------------------

// A list of 8-bit names with optional wide twins, in three growable arrays.
class NameList {
 public:
  void AddName(const char* name, const wchar16* wide = nullptr);
  // Copies the next name (cut to the buffer) and its wide twin (empty when it
  // has none; `wide` may be null). False after the last name.
  bool NextName(char* name, size_t nameSize, wchar16* wide = nullptr, size_t wideSize = 0);
  void Rewind();
  void Clear();
  size_t Count() const { return count_; }

 private:
  GrowableArray<char> names_;
  GrowableArray<size_t> wideOffsets_;  // offset in names_ of each name that has a twin
  GrowableArray<wchar16> wideNames_;
  size_t count_ = 0;
  size_t namePos_ = 0, offsetPos_ = 0, widePos_ = 0;
};

}  // namespace kez
