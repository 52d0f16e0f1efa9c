/*
 * Passes heap requests on to the system layer, raising a size of zero to one byte so that a null
 * result can be taken as refusal.
 */
#include "support/memory.h"

#include "os/memory.h"
#include "support/failure_handler.h"

namespace kez {

void* HeapAllocate(size_t size) {
  void* block = os::AllocateMemory(size ? size : 1);
  if (!block) Failures().OutOfMemory();
  return block;
}

void* HeapReallocate(void* block, size_t size) {
  // The first growth of a GrowableArray arrives here with a null block.
  void* grown = os::ResizeMemory(block, size ? size : 1);
  if (!grown) Failures().OutOfMemory();
  return grown;
}

void HeapFree(void* block) { os::FreeMemory(block); }

void* HeapTryAllocate(size_t size) { return os::AllocateMemory(size ? size : 1); }

void WipeMemory(void* block, size_t size) {
  // Volatile writes count as observable, so they stay even if the block is freed next.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(block);
  while (size--) *p++ = 0;
}

}  // namespace kez
