// Registry text values on Windows (8-bit calls: the names come from the
// script).
#include "os/registry.h"

#include <cstring>

#include "os/win32/win_util.h"

namespace kez::os {

namespace {
HKEY HiveKey(RegistryHive hive) {
  return hive == RegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}
}  // namespace

bool ReadRegistryText(RegistryHive hive, const char* key, const char* name, char* out,
                      int capacity) {
  if (capacity <= 0) return false;
  // Emptied first, so a key that cannot be opened leaves an empty text.
  out[0] = 0;
  HKEY opened;
  // Registry calls return their error instead of setting the last error, so each failure here is
  // copied there for the caller.
  LONG result = ::RegOpenKeyExA(HiveKey(hive), key, 0, KEY_QUERY_VALUE, &opened);
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    return false;
  }
  DWORD size = static_cast<DWORD>(capacity);
  // The size goes in as the capacity and comes back as the bytes stored. With a capacity of 8,
  // three bytes put the zero at index 3; eight bytes put it at index 7, over the last one.
  result = ::RegQueryValueExA(opened, name, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
  ::RegCloseKey(opened);
  if (result != ERROR_SUCCESS) {
    out[0] = 0;
    ::SetLastError(static_cast<DWORD>(result));
    return false;
  }
  // The stored data need not end with a zero.
  out[size < static_cast<DWORD>(capacity) ? size : static_cast<DWORD>(capacity) - 1] = 0;
  return true;
}

bool WriteRegistryText(RegistryHive hive, const char* key, const char* name, const char* text) {
  HKEY opened;
  // Opens the key if it exists and otherwise creates it, with any missing parents.
  LONG result = ::RegCreateKeyExA(HiveKey(hive), key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &opened, nullptr);
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    return false;
  }
  // The size of a REG_SZ value includes the terminator, so "abc" is stored as 4 bytes.
  result = ::RegSetValueExA(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>(strlen(text) + 1));
  ::RegCloseKey(opened);
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    return false;
  }
  return true;
}

}  // namespace kez::os
