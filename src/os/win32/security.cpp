// Security descriptors and token privileges on the NT family.
#include "os/security.h"

#include <windows.h>


#include "os/error.h"
#include "os/file.h"
#include "os/process.h"

namespace kez::os {

// The token is opened with just the right to adjust privileges, which is what EnableTokenPrivilege
// needs. The caller closes it with CloseToken.
TokenHandle OpenProcessTokenForPrivileges() {
  if (WindowsNtMajorVersion() == 0) {
    SetLastError(kErrorNotSupported);
    return kInvalidToken;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return kInvalidToken;
  return reinterpret_cast<TokenHandle>(token);
}

bool EnableTokenPrivilege(TokenHandle token, const char* privilege) {
  if (token == kInvalidToken) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  TOKEN_PRIVILEGES privileges;
  // The structure has room for exactly one entry, so privileges are enabled one per call.
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Privileges are adjusted by a local identifier that can differ between systems, so the name is
  // looked up here.
  if (!LookupPrivilegeValueA(nullptr, privilege, &privileges.Privileges[0].Luid)) return false;
  if (!AdjustTokenPrivileges(reinterpret_cast<HANDLE>(token), FALSE, &privileges, sizeof privileges,
                             nullptr, nullptr))
    return false;
  // The call succeeds with ERROR_NOT_ALL_ASSIGNED when the token lacks it.
  return ::GetLastError() == ERROR_SUCCESS;
}

void CloseToken(TokenHandle token) {
  if (token != kInvalidToken) CloseHandle(reinterpret_cast<HANDLE>(token));
}

bool ApplyFileSecurity(const char* name, const wchar16* wide, uint32_t information,
                     const void* descriptor, size_t size) {
  if (WindowsNtMajorVersion() == 0) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  PSECURITY_DESCRIPTOR sd = const_cast<void*>(descriptor);
  // The order matters: the size must cover the fixed header before it is read, and the length is
  // meaningful only for a valid descriptor. A descriptor longer than the given buffer is refused.
  if (size < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !IsValidSecurityDescriptor(sd) ||
      GetSecurityDescriptorLength(sd) > size) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // The information bits choose which parts of the descriptor, such as owner or access list, are
  // applied.
  if (UseWideName(wide))
    return SetFileSecurityW(reinterpret_cast<const wchar_t*>(wide), information, sd) != 0;
  return SetFileSecurityA(name, information, sd) != 0;
}

}  // namespace kez::os
