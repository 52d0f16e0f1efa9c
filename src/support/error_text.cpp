/*
 * Maps system error codes to short phrases worded to follow a colon in a message. The suffix
 * function takes the last-error value and looks it up here, so it has to be called before another
 * system call replaces that value.
 */
#include "support/error_text.h"

#include "os/error.h"

namespace kez {

std::string SystemErrorText(uint32_t code) {
  switch (code) {
    case os::kErrorFileNotFound: return "no such file or folder";
    case os::kErrorPathNotFound: return "a folder of the path does not exist";
    case os::kErrorTooManyOpenFiles: return "too many open files";
    case os::kErrorAccessDenied: return "permission denied";
    case os::kErrorInvalidHandle: return "invalid handle";
    case os::kErrorNotEnoughMemory: return "not enough memory";
    case os::kErrorWriteProtect: return "the medium is write-protected";
    case os::kErrorSharingViolation: return "the file is in use";
    case os::kErrorHandleEof: return "unexpected end of file";
    case os::kErrorNotSupported: return "not supported";
    case os::kErrorFileExists:
    case os::kErrorAlreadyExists: return "it already exists";
    case os::kErrorInvalidParameter: return "invalid argument";
    case os::kErrorDiskFull: return "no space left on the device";
    case os::kErrorInvalidName:
    case os::kErrorBadPathname: return "the name is not valid here";
    case os::kErrorDirNotEmpty: return "the folder is not empty";
    case os::kErrorFilenameTooLong: return "the name is too long";
    case os::kErrorDirectory: return "it is a folder";
  }
  // The switch compares the full code; only the printed number loses its top three bits, so
  // 0x80001234 without a phrase of its own reads "error 4660".
  return "error " + std::to_string(code & 0x1FFFFFFFu);
}

std::string LastErrorSuffix() {
  // Read once, so that the test for 0 and the phrase refer to the same value.
  uint32_t code = os::LastError();
  return code == 0 ? std::string() : ": " + SystemErrorText(code);
}

}  // namespace kez
