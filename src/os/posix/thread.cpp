// Threads on POSIX: pthreads with the default attributes.
#include "os/thread.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "os/seam_call.h"

namespace kez::os {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread id must fit the handle");

struct Start {
  void (*function)(void*);
  void* argument;
};

void* Run(void* start) {
  Start copy = *static_cast<Start*>(start);
  free(start);
  copy.function(copy.argument);
  return nullptr;
}

}  // namespace

bool KEZ_SEAM_CALL(StartThread)(void (*function)(void*), void* argument, ThreadHandle* thread) {
  Start* start = static_cast<Start*>(malloc(sizeof(Start)));
  if (start == nullptr) return false;
  start->function = function;
  start->argument = argument;
  pthread_t id;
  if (pthread_create(&id, nullptr, Run, start) != 0) {
    free(start);
    return false;
  }
  thread->value = 0;
  memcpy(&thread->value, &id, sizeof id);
  return true;
}

void JoinThread(ThreadHandle thread) {
  pthread_t id;
  memcpy(&id, &thread.value, sizeof id);
  pthread_join(id, nullptr);
}

uint64_t CurrentThreadNumber() {
  // pthread_t is the address of the thread's control block here; never 0.
  return static_cast<uint64_t>(pthread_self());
}

}  // namespace kez::os
