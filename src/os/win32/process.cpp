/*
 * Serves the running process itself: ending it, console stop requests, time, environment, module
 * path, current folder and the Windows version. A handler given to OnStopRequest is kept in a
 * shared variable, and the console routine calls it on a thread that Windows starts. The version
 * is worked out once and then reused; 0 stands for systems outside the NT family.
 */
#include "os/process.h"

#include <cstring>

#include "os/win32/win_util.h"

namespace kez::os {

void ExitProcess(int code) { ::ExitProcess(static_cast<UINT>(code)); }

void ExitImmediately(int code) { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code)); __builtin_unreachable(); }

namespace {

void (*volatile gStopHandler)() = nullptr;

BOOL WINAPI OnConsoleStop(DWORD event) {
  // Other events, such as logoff and shutdown, are left to the next handler in the chain.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (gStopHandler) {
    gStopHandler();
    // It returns only when the stop has been put off: the thread that put it
    // off ends the process; this one waits for that.
    for (;;) ::Sleep(INFINITE);
  }
  ::TerminateProcess(::GetCurrentProcess(), 255);
  return TRUE;
}

}  // namespace

void OnStopRequest(void (*handler)()) {
  // The handler is stored before the routine is registered, so the first event already finds it. A
  // null handler unregisters the routine.
  gStopHandler = handler;
  ::SetConsoleCtrlHandler(OnConsoleStop, handler ? TRUE : FALSE);
}

uint32_t TickCount() { return ::GetTickCount(); }

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

const char* CommandLine() { return ::GetCommandLineA(); }

void SetCommandLineArguments(int, char**) {}

bool GetEnvironment(const char* name, char* value, int capacity) {
  DWORD n = ::GetEnvironmentVariableA(name, value, static_cast<DWORD>(capacity));
  if (n == 0) {
    if (capacity > 0) value[0] = 0;
    return ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  }
  // When the buffer is too small, n is the size needed with the terminator; otherwise it is the
  // length without it, which is below the capacity.
  if (n >= static_cast<DWORD>(capacity)) {
    // Too long for the buffer: take it whole, then cut.
    char* whole = static_cast<char*>(::HeapAlloc(::GetProcessHeap(), 0, n + 1));
    if (!whole) return false;
    ::GetEnvironmentVariableA(name, whole, n + 1);
    if (capacity > 0) {
      // With a capacity of 4 and the value "abcdef", three bytes are copied and the zero goes to
      // index 3. The cut value still counts as success.
      memcpy(value, whole, static_cast<size_t>(capacity) - 1);
      value[capacity - 1] = 0;
    }
    ::HeapFree(::GetProcessHeap(), 0, whole);
  }
  return true;
}

bool SetEnvironment(const char* name, const char* value) { return ::SetEnvironmentVariableA(name, value) != FALSE; }

bool ModuleFileName(char* path, int capacity) {
  if (capacity <= 0) return false;
  DWORD n = ::GetModuleFileNameA(nullptr, path, static_cast<DWORD>(capacity));
  // A path that is cut may come back without a terminator on older systems, so one is forced.
  path[capacity - 1] = 0;
  return n > 0;
}

bool ModuleFileNameWide(wchar16* path, int capacity) {
  if (capacity <= 0) return false;
  DWORD n = ::GetModuleFileNameW(nullptr, AsWide(path), static_cast<DWORD>(capacity));
  path[capacity - 1] = 0;
  return n > 0;
}

bool SetCurrentFolder(const char* path) { return ::SetCurrentDirectoryA(path) != FALSE; }

bool GetCurrentFolder(char* path, int capacity) {
  if (capacity <= 0) return false;
  DWORD n = ::GetCurrentDirectoryA(static_cast<DWORD>(capacity), path);
  // A result at or above the capacity is the size needed, not a length, and nothing usable was
  // stored.
  if (n == 0 || n >= static_cast<DWORD>(capacity)) {
    path[0] = 0;
    return false;
  }
  return true;
}

int WindowsNtMajorVersion() {
  // -1 means not asked yet, since 0 is a valid answer.
  static int major = -1;
  if (major < 0) {
    // GetVersion keeps working where GetVersionEx is deprecated; bit 31 is
    // clear on the NT platform.
    DWORD version = ::GetVersion();
    // The major version is the lowest byte: 0x0106 gives 6, while 0x80000004 gives 0 because bit
    // 31 is set.
    major = (version & 0x80000000u) ? 0 : static_cast<int>(version & 0xFF);
  }
  return major;
}

}  // namespace kez::os
