// Files and handles. Names come in two forms: an 8-bit name in the ANSI code
// page and an optional UTF-16 name. Each call uses the wide name when the
// system is of the NT family and the wide name is given and not empty, and the
// 8-bit name otherwise (see UseWideName). '\' in names is a separator on every
// platform; POSIX turns it into '/' at the system call.
#pragma once

#include "os/types.h"

namespace kez::os {

// True when a call should use `wide` rather than the 8-bit name.
bool UseWideName(const wchar16* wide);

enum class SeekOrigin { Begin, Current, End };

enum class HandleType { Unknown, Disk, Char, Pipe };

struct OpenMode {
  bool write = false;          // open for reading and writing
  bool shareWrite = false;     // others may write while it is open
  bool sequentialScan = true;  // access pattern hint
};

// Opens an existing file. Returns kInvalidFile and sets the last error on
// failure.
FileHandle OpenFile(const char* name, const wchar16* wide, OpenMode mode);

// Creates a file for reading and writing, replacing and truncating an existing
// one; others may read it.
FileHandle CreateNewFile(const char* name, const wchar16* wide);

// Creates a new file for reading and writing. Fails (kErrorAlreadyExists or
// kErrorFileExists) when anything stands under the name; a link there is never
// followed, not even a dangling one.
FileHandle CreateExclusiveFile(const char* name, const wchar16* wide);

// Returns the bytes read (0 at end of file) or -1.
int32_t ReadFile(FileHandle file, void* buffer, int32_t size);

// Writes up to `size` bytes in one system call. Returns true when all bytes
// were written; `written` receives the count actually written either way.
bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* written);

// Moves the file pointer; `newPosition` (optional) receives the resulting
// position. Returns false on failure.
bool Seek(FileHandle file, int64_t offset, SeekOrigin origin, uint64_t* newPosition);

// Sets the end of the file at the current position.
bool SetEndOfFile(FileHandle file);

HandleType TypeOfHandle(FileHandle file);

// Sets the permission bits of an open file (systems with Unix modes;
// elsewhere false with kErrorNotSupported).
bool SetUnixModeOfHandle(FileHandle file, uint32_t mode);

bool CloseFile(FileHandle file);

bool RemoveFile(const char* name, const wchar16* wide);

// The standard handles of the process (used by the console front end).
FileHandle StandardInput();
FileHandle StandardOutput();
FileHandle StandardError();
bool IsTerminal(FileHandle file);

}  // namespace kez::os
