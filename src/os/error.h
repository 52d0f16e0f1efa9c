// The last-error value, in Windows error codes on every platform.
#pragma once

#include <cstdint>

namespace kez::os {

// The codes the core tests for. POSIX maps errno onto these.
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorAlreadyExists = 183,
  kErrorFilenameTooLong = 206,
  kErrorNoMoreFiles = 18,
  kErrorBadPathname = 161,
  kErrorDirectory = 267,
};

uint32_t LastError();
void SetLastError(uint32_t code);

}  // namespace kez::os
