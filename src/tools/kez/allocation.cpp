// A refused heap request in kez ends the run like any other refused
// allocation: "Not enough memory", code 8, the unfinished archive removed.
// The code is built without exceptions, so the standard operator new's
// std::bad_alloc would otherwise end the process with abort.
#include <cstdlib>
#include <new>

#include "ui/error_reporter.h"

void* operator new(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) kez::gErrors.ReportOutOfMemory();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
