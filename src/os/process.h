// Process and system services.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace kez::os {

[[noreturn]] void ExitProcess(int code);
// Ends the process at once: no buffers flushed, no exit handlers run. Safe in
// a stop-request handler.
[[noreturn]] void ExitImmediately(int code);

// Calls `handler` when the process is asked to stop from outside: SIGINT,
// SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break and closing the console on
// Windows (there from another thread). The handler may only close and delete
// files, write to a handle and end with ExitImmediately, or return when the
// stop is put off: the process then goes on, and whoever put it off ends it.
void OnStopRequest(void (*handler)());

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t TickCount();

void Sleep(uint32_t milliseconds);

// The process command line as the system returns it (8-bit, ANSI). On POSIX it
// is rebuilt from the arguments given to SetCommandLineArguments, quoting
// arguments that contain spaces.
const char* CommandLine();
void SetCommandLineArguments(int argc, char** argv);

// Environment variables in the ANSI code page. GetEnvironment returns false when
// the variable is not set; the value is cut to fit `capacity`.
bool GetEnvironment(const char* name, char* value, int capacity);
bool SetEnvironment(const char* name, const char* value);

// Full path of the running executable, cut to fit `capacity`. Returns false
// when the system cannot tell.
bool ModuleFileName(char* path, int capacity);
bool ModuleFileNameWide(wchar16* path, int capacity);

// The process's current folder, in which the extraction writes.
bool SetCurrentFolder(const char* path);
bool GetCurrentFolder(char* path, int capacity);

// Major version of the operating system on the Windows NT platform, 0 on any
// other platform. Asked once, then kept.
int WindowsNtMajorVersion();

}  // namespace kez::os
