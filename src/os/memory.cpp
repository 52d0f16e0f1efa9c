// Heap memory: the C library serves every platform alike.
#include "os/memory.h"

#include <cstdlib>

#include "os/seam_call.h"

namespace kez::os {

void* KEZ_SEAM_CALL(AllocateMemory)(size_t size) { return malloc(size); }

void* KEZ_SEAM_CALL(ResizeMemory)(void* block, size_t size) { return realloc(block, size); }

void FreeMemory(void* block) { free(block); }

}  // namespace kez::os
