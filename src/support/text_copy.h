// Bounded copies of zero-terminated 8-bit and UTF-16 texts into fixed buffers.
#pragma once

#include <cstddef>
#include <cstring>

namespace kez {

template <typename C>
size_t TextLength(const C* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

// Copies at most capacity - 1 units and terminates; source and destination
// may overlap.
template <typename C>
void CopyBounded(C* destination, const C* source, size_t capacity) {
  if (capacity == 0) return;
  size_t n = TextLength(source);
  if (n > capacity - 1) n = capacity - 1;
  memmove(destination, source, n * sizeof(C));
  destination[n] = 0;
}

}  // namespace kez
