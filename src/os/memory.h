// Heap memory from the system. support/memory.h builds the core's allocation
// rules on these; nothing else calls them.
#pragma once

#include <cstddef>

namespace kez::os {

// Null when the system refuses; never ends the run.
void* AllocateMemory(size_t size);
void* ResizeMemory(void* block, size_t size);
void FreeMemory(void* block);

}  // namespace kez::os
