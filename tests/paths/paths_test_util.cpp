/*
 * Tells Wine from Windows by a function that Wine's ntdll exports; elsewhere the answer is false.
 */
#include "paths/paths_test_util.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kez::test {

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kez::test
