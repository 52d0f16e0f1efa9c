// Last-error value on POSIX: errno mapped to the Windows codes the core tests.
#include "os/error.h"

#include <cerrno>

#include "os/posix/posix_util.h"

namespace kez::os {

namespace {
// Keeps one last-error value per thread and fills it from errno, so that code testing Windows
// error codes can judge failed POSIX calls. SetLastErrorFromErrno has to run straight after the
// failed call, before another library call can change errno.
thread_local uint32_t gLastError = 0;
}

uint32_t MapErrno(int error) {
  switch (error) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EISDIR: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case ENOSYS:
    case ENOTSUP: return kErrorNotSupported;
    case EILSEQ: return kErrorInvalidName;
    // An errno without a counterpart keeps its number in the low bits: errno 5 becomes 0x20000005.
    default: return 0x20000000u | static_cast<uint32_t>(error);  // customer bit: unmapped
  }
}

void SetLastErrorFromErrno() { gLastError = MapErrno(errno); }

uint32_t LastError() { return gLastError; }
void SetLastError(uint32_t code) { gLastError = code; }

}  // namespace kez::os
