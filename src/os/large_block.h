// Large zeroed blocks straight from the system, for memory that one decoder
// reads at random over many megabytes (the PPM model's pool). Such a block
// starts on a 2 MB boundary and, where the system offers it without special
// rights, is backed by large pages: a random access then rarely misses the
// TLB, which is expensive, especially in a virtual machine.
#pragma once

#include <cstddef>

namespace kez::os {

// `size` bytes, all zero, or null when the system refuses. Never ends the
// run: the caller decides how a refusal is reported.
void* AllocateLargeBlock(size_t size);
// Returns a block of AllocateLargeBlock; `size` is the size it was asked for.
// Null is ignored.
void FreeLargeBlock(void* block, size_t size);

}  // namespace kez::os
