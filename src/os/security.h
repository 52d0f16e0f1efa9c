// Security descriptors and token privileges. Only the NT family has them;
// elsewhere every call fails with kErrorNotSupported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/types.h"

namespace kez::os {

using TokenHandle = intptr_t;
constexpr TokenHandle kInvalidToken = -1;

// Security information bits of ApplyFileSecurity.
enum : uint32_t {
  kOwnerSecurityInformation = 0x1,
  kGroupSecurityInformation = 0x2,
  kDaclSecurityInformation = 0x4,
  kSaclSecurityInformation = 0x8,
};

// Opens the process token with the right to adjust privileges.
TokenHandle OpenProcessTokenForPrivileges();
// Looks up `privilege` (for example "SeRestorePrivilege") and enables it.
// True only when the adjustment succeeded and the privilege was assigned.
bool EnableTokenPrivilege(TokenHandle token, const char* privilege);
void CloseToken(TokenHandle token);

// Sets the parts of a file's security named by `information` from a
// self-relative security descriptor of `size` bytes. The caller has checked
// that the descriptor's parts lie inside the buffer.
bool ApplyFileSecurity(const char* name, const wchar16* wide, uint32_t information,
                     const void* descriptor, size_t size);

}  // namespace kez::os
