// Threads beside the main one, for work that may run in parallel (the
// archive writer's item compressors). Starting one is allowed to fail: the
// caller then does the work itself.
#pragma once

#include <cstdint>

namespace kez::os {

// A started thread, until JoinThread.
struct ThreadHandle {
  uintptr_t value = 0;
};

// Runs function(argument) on a new thread; POSIX: stop requests (signals) are
// never delivered to it. False, with nothing started, when
// the system refuses one (no memory or address space for its stack, a limit
// on threads); never ends the run.
bool StartThread(void (*function)(void*), void* argument, ThreadHandle* thread);

// Waits until the thread's function has returned, then releases the thread.
void JoinThread(ThreadHandle thread);

// A number that tells the calling thread from every other running one; never
// 0.
uint64_t CurrentThreadNumber();

// The processors this process may run on (its affinity, as taskset or a
// container sets it), at least 1.
uint32_t UsableProcessorCount();

}  // namespace kez::os
