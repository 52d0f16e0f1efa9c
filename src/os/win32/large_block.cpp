// Large blocks on Windows: committed pages of VirtualAlloc, which are zero
// and start on a 64 KB boundary. Large pages would need the lock-memory
// privilege, which an installer does not have, so plain pages serve.
#include "os/large_block.h"

#include <windows.h>

#include "os/seam_call.h"

namespace kez::os {

void* KEZ_SEAM_CALL(AllocateLargeBlock)(size_t size) {
  return VirtualAlloc(nullptr, size ? size : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeLargeBlock(void* block, size_t) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace kez::os
