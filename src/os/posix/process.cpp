// Process and system services on POSIX.
#include "os/process.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/error.h"
#include "os/posix/posix_util.h"

namespace kez::os {

namespace {
// The rebuilt command line; POSIX has no single command-line string.
char* gCommandLine = nullptr;

// Shared between normal code and the signal handler; volatile makes each use read it from memory
// again.
void (*volatile gStopHandler)() = nullptr;

void OnStopSignal(int) {
  // A handler that returns has put the stop off; the process goes on.
  if (gStopHandler) {
    gStopHandler();
    return;
  }
  // With no handler set, the process ends with status 255. _exit may be called from a signal
  // handler, while exit may not, as it runs atexit handlers and flushes stdio.
  _exit(255);
}
}  // namespace

void ExitImmediately(int code) { _exit(code); }

void OnStopRequest(void (*handler)()) {
  // Stored before the signals are hooked, so a first signal arriving right after sigaction already
  // finds the handler.
  gStopHandler = handler;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler ? OnStopSignal : SIG_DFL;
  // The other stop signals wait while the handler runs.
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
  // sa_flags stays zero, so without SA_RESTART a blocking call can fail with EINTR when one of
  // these signals arrives; callers have to retry.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void ExitProcess(int code) {
  // _exit skips the stdio flush, so buffered output is written here first. Atexit handlers and
  // static destructors do not run.
  fflush(nullptr);
  _exit(code);
}

uint32_t TickCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned
  // subtraction still gives the right span across one wrap.
  return static_cast<uint32_t>(ms);
}

void Sleep(uint32_t milliseconds) {
  struct timespec span;
  span.tv_sec = milliseconds / 1000;
  span.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // When a signal interrupts the sleep, nanosleep stores the time left in span, and the loop
  // sleeps just that remainder.
  while (nanosleep(&span, &span) != 0) {
  }
}

void SetCommandLineArguments(int argc, char** argv) {
  // Arguments with spaces, tabs or nothing at all are quoted, as a Windows
  // shell would have passed them.
  size_t size = 1;
  // Each argument may need a separating space and two quotes, hence 3; the initial 1 is for the
  // final NUL.
  for (int i = 0; i < argc; i++) size += strlen(argv[i]) + 3;
  char* line = static_cast<char*>(malloc(size));
  if (!line) return;
  char* out = line;
  for (int i = 0; i < argc; i++) {
    if (i > 0) *out++ = ' ';
    bool quote = argv[i][0] == 0 || strpbrk(argv[i], " \t") != nullptr;
    if (quote) *out++ = '"';
    size_t n = strlen(argv[i]);
    memcpy(out, argv[i], n);
    out += n;
    if (quote) *out++ = '"';
  }
  *out = 0;
  // Pointers obtained earlier from CommandLine() dangle from here on.
  free(gCommandLine);
  gCommandLine = line;
}

const char* CommandLine() { return gCommandLine ? gCommandLine : ""; }

bool GetEnvironment(const char* name, char* value, int capacity) {
  const char* found = getenv(name);
  if (!found) {
    SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
    if (capacity > 0) value[0] = 0;
    return false;
  }
  if (capacity > 0) {
    // A value that does not fit is cut to capacity - 1 characters, and the result is still true.
    strncpy(value, found, static_cast<size_t>(capacity) - 1);
    value[capacity - 1] = 0;
  }
  return true;
}

bool SetEnvironment(const char* name, const char* value) {
  // A null value removes the variable.
  int result = value ? setenv(name, value, 1) : unsetenv(name);
  if (result != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool ModuleFileName(char* path, int capacity) {
  if (capacity <= 0) return false;
  char buffer[4 * kMaxPath];
  // readlink adds no NUL, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) {
    SetLastErrorFromErrno();
    path[0] = 0;
    return false;
  }
  buffer[n] = 0;
  strncpy(path, buffer, static_cast<size_t>(capacity) - 1);
  path[capacity - 1] = 0;
  return true;
}

bool ModuleFileNameWide(wchar16* path, int capacity) {
  if (capacity > 0) path[0] = 0;
  return false;
}

bool SetCurrentFolder(const char* path) {
  char system[4 * kMaxPath];
  if (!ToSystemPath(path, system, sizeof system)) return false;
  if (chdir(system) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool GetCurrentFolder(char* path, int capacity) {
  if (capacity <= 0 || getcwd(path, static_cast<size_t>(capacity)) == nullptr) {
    if (capacity > 0) path[0] = 0;
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

int WindowsNtMajorVersion() { return 0; }

}  // namespace kez::os
