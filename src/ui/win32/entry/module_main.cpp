// Entry point of the self-extracting module.
#include <windows.h>

#include "run/startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { kez::RunModule(); }
