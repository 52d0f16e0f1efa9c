// Threads on POSIX: pthreads with the default attributes.
#include "os/thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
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
  // Stop requests (SIGINT, SIGTERM, SIGHUP) go to the threads that were
  // there before, never to a new one: their handler cleans up while the
  // thread it interrupted stands still, and no other thread creates files
  // meanwhile.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  pthread_t id;
  int started = pthread_create(&id, nullptr, Run, start);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started != 0) {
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

uint32_t UsableProcessorCount() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<uint32_t>(count);
  }
#endif
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

}  // namespace kez::os
