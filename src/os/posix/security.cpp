// Security descriptors and privileges do not exist on POSIX.
#include "os/security.h"

#include "os/error.h"

namespace kez::os {

TokenHandle OpenProcessTokenForPrivileges() {
  SetLastError(kErrorNotSupported);
  return kInvalidToken;
}

bool EnableTokenPrivilege(TokenHandle, const char*) {
  SetLastError(kErrorNotSupported);
  return false;
}

void CloseToken(TokenHandle) {}

bool ApplyFileSecurity(const char*, const wchar16*, uint32_t, const void*, size_t) {
  SetLastError(kErrorNotSupported);
  return false;
}

}  // namespace kez::os
