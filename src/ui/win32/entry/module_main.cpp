// Entry point of the self-extracting module.
#include <windows.h>

#include "run/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { kez::RunModule(); }

// The module has no exceptions and never calls a pure virtual function; this
// keeps the run-time library's verbose termination handler (and its symbol
// demangler) out of the executable.
extern "C" void __cxa_pure_virtual() { ::ExitProcess(255); }
