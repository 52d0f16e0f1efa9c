/*
 * Looks up strings and dialogs in the program's own executable; a string that is missing gives
 * length 0 and an empty buffer.
 */
#include "os/resources.h"

#include <windows.h>

namespace kez::os {

int LoadStringResource(int id, char* buffer, int capacity) {
  if (capacity <= 0) return 0;
  buffer[0] = 0;
  int n = ::LoadStringA(::GetModuleHandleA(nullptr), static_cast<UINT>(id), buffer, capacity);
  if (n <= 0) buffer[0] = 0;
  return n > 0 ? n : 0;
}

bool HasDialogResource(const char* name) {
  return ::FindResourceA(::GetModuleHandleA(nullptr), name, MAKEINTRESOURCEA(5)) != nullptr;  // RT_DIALOG
}

}  // namespace kez::os
