// Files and handles on POSIX. The 8-bit name is always used (POSIX is outside
// the NT family); '\' is a separator and becomes '/' at the system call.
#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/error.h"
#include "os/filesystem.h"
#include "os/seam_call.h"
#include "os/posix/folder_walk.h"
#include "os/posix/posix_util.h"
#include "os/process.h"

namespace kez::os {

// Gives the core file handles that are plain POSIX descriptors. A name first passes through
// ToSystemPath; the three opening calls then share OpenWithFlags, which resolves names to be
// written or created through the folder walk and hands names that are only read to the system as
// whole paths. Later calls work on the descriptor alone. ToSystemPath also serves the calls in
// filesystem.cpp, so a change to its rules reaches both.
bool ToSystemPath(const char* name, char* out, size_t capacity) {
  // A verbatim name is the system's path as it is after the prefix.
  constexpr size_t kPrefix = sizeof kVerbatimPrefix - 1;
  bool verbatim = name && strncmp(name, kVerbatimPrefix, kPrefix) == 0;
  if (verbatim) name += kPrefix;
  size_t length = name ? strlen(name) : 0;
  // The terminator counts: with a capacity of 8, seven characters fit and eight fail. A null name
  // passes and gives an empty path, so callers that need a name must test for it.
  if (length + 1 > capacity) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  for (size_t i = 0; i < length; i++) out[i] = name[i] == '\\' && !verbatim ? '/' : name[i];
  out[length] = 0;
  return true;
}

bool UseWideName(const wchar16* wide) {
  return WindowsNtMajorVersion() > 0 && wide != nullptr && wide[0] != 0;
}

namespace {

constexpr size_t kSystemPathCapacity = 4 * kMaxPath;

// `walked`: resolved through the folder walk when one is active (every name
// that is written, created or changed; reading follows the name as given).
FileHandle OpenWithFlags(const char* name, int flags, mode_t mode, bool walked) {
  char path[kSystemPathCapacity];
  if (!name || !name[0]) {
    SetLastError(kErrorFileNotFound);
    return kInvalidFile;
  }
  if (!ToSystemPath(name, path, sizeof path)) return kInvalidFile;
  walk::AtName at;
  if (walked && !walk::Resolve(path, &at)) {
    SetWalkError();
    return kInvalidFile;
  }
  int fd;
  // A signal can interrupt the call before anything is opened, so EINTR means try again.
  do {
    fd = ::openat(at.folder(), walked ? at.last() : path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return kInvalidFile;
  }
  // A folder cannot be opened as a file, as on Windows. A file this call
  // created is none.
  struct stat info;
  // In practice a read-only open is what lets a folder get this far; a writable one already fails
  // with EISDIR, which maps to the same code.
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  SetLastError(kErrorSuccess);
  return fd;
}

}  // namespace

FileHandle KEZ_SEAM_CALL(OpenFile)(const char* name, const wchar16*, OpenMode mode) {
  FileHandle file = OpenWithFlags(name, mode.write ? O_RDWR : O_RDONLY, 0, mode.write);
#ifdef POSIX_FADV_SEQUENTIAL
  if (file != kInvalidFile && mode.sequentialScan)
    posix_fadvise(static_cast<int>(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return file;
}

FileHandle KEZ_SEAM_CALL(CreateNewFile)(const char* name, const wchar16*) {
  return OpenWithFlags(name, O_RDWR | O_CREAT | O_TRUNC, 0666, true);
}

FileHandle KEZ_SEAM_CALL(CreateExclusiveFile)(const char* name, const wchar16*) {
  // O_EXCL fails on a name that exists, even if it is a dangling link.
  return OpenWithFlags(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, true);
}

int32_t KEZ_SEAM_CALL(ReadFile)(FileHandle file, void* buffer, int32_t size) {
  // The cast to size_t below would turn a negative size into a huge one.
  if (size < 0) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  ssize_t n;
  do {
    n = ::read(static_cast<int>(file), buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  // Zero means end of file. Fewer bytes than asked for are no error, so the caller has to read on.
  return static_cast<int32_t>(n);
}

bool KEZ_SEAM_CALL(WriteFile)(FileHandle file, const void* buffer, uint32_t size, uint32_t* written) {
  // One system call as far as the system allows; a short write of a regular
  // file is continued, as the Windows call does.
  const char* data = static_cast<const char*>(buffer);
  // Counts the bytes taken over all rounds. If 10 are asked for, 6 are taken and the next call
  // fails, the result is false with `written` at 6. A size of 0 succeeds without a system call.
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = ::write(static_cast<int>(file), data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      if (written) *written = done;
      return false;
    }
    // Without this exit a write that makes no progress would repeat for ever.
    if (n == 0) {
      SetLastError(kErrorDiskFull);
      if (written) *written = done;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  if (written) *written = done;
  return true;
}

bool KEZ_SEAM_CALL(Seek)(FileHandle file, int64_t offset, SeekOrigin origin, uint64_t* newPosition) {
  int whence = origin == SeekOrigin::Begin ? SEEK_SET
               : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t result = ::lseek(static_cast<int>(file), static_cast<off_t>(offset), whence);
  if (result < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (newPosition) *newPosition = static_cast<uint64_t>(result);
  return true;
}

bool SetEndOfFile(FileHandle file) {
  off_t position = ::lseek(static_cast<int>(file), 0, SEEK_CUR);
  // The current position becomes the end, so seeking past the old end first lengthens the file
  // with zeros.
  if (position < 0 || ::ftruncate(static_cast<int>(file), position) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

HandleType TypeOfHandle(FileHandle file) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) return HandleType::Unknown;
  if (S_ISCHR(info.st_mode)) return HandleType::Char;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return HandleType::Pipe;
  return HandleType::Disk;
}

bool SetUnixModeOfHandle(FileHandle file, uint32_t mode) {
  // The mask drops the file type bits: 0100644 is applied as 0644.
  if (::fchmod(static_cast<int>(file), static_cast<mode_t>(mode & 07777)) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool CloseFile(FileHandle file) {
  // An interrupted close counts as done and must not be repeated: on Linux the descriptor is
  // already released, and its number may belong to another file by then.
  if (::close(static_cast<int>(file)) != 0 && errno != EINTR) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool KEZ_SEAM_CALL(RemoveFile)(const char* name, const wchar16*) {
  char path[kSystemPathCapacity];
  if (!name || !ToSystemPath(name, path, sizeof path)) return false;
  walk::AtName at;
  if (!walk::Resolve(path, &at)) {
    SetWalkError();
    return false;
  }
  // With flag 0 a link is removed itself and its target stays.
  if (::unlinkat(at.folder(), at.last(), 0) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

FileHandle StandardInput() { return 0; }
FileHandle StandardOutput() { return 1; }
FileHandle StandardError() { return 2; }
bool IsTerminal(FileHandle file) { return ::isatty(static_cast<int>(file)) == 1; }

}  // namespace kez::os
