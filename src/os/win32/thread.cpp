// Threads on Windows: CreateThread with the default stack size.
#include "os/thread.h"

#include <windows.h>

#include <cstdlib>

#include "os/seam_call.h"

namespace kez::os {

namespace {

// Heap-allocated because StartThread may return before the new thread reads it.
struct Start {
  void (*function)(void*);
  void* argument;
};

DWORD WINAPI Run(LPVOID start) {
  Start copy = *static_cast<Start*>(start);
  // Once CreateThread succeeds the new thread owns the block; the copy lets it go before the
  // function runs, however long that takes.
  free(start);
  copy.function(copy.argument);
  return 0;
}

}  // namespace

bool KEZ_SEAM_CALL(StartThread)(void (*function)(void*), void* argument, ThreadHandle* thread) {
  Start* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (start == nullptr) return false;
  start->function = function;
  start->argument = argument;
  HANDLE handle = CreateThread(nullptr, 0, Run, start, 0, nullptr);
  if (handle == nullptr) {
    // No thread started, so Run will not free it.
    free(start);
    return false;
  }
  thread->value = reinterpret_cast<uintptr_t>(handle);
  return true;
}

// Closes the handle too, so join a thread only once.
void JoinThread(ThreadHandle thread) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread.value);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

uint64_t CurrentThreadNumber() { return ::GetCurrentThreadId(); }

uint32_t UsableProcessorCount() {
  DWORD_PTR process = 0, system = 0;
  uint32_t count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    // Each step clears the lowest set bit: 1011, 1010, 1000, 0 counts 3.
    for (; process != 0; process &= process - 1) ++count;
  }
  // A failed query or an empty mask still yields 1.
  return count > 0 ? count : 1;
}

}  // namespace kez::os
