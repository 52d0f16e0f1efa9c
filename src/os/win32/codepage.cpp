// Code pages through the Windows API: the system's ANSI and OEM pages.
#include "os/codepage.h"

#include <cstring>

#include "os/win32/win_util.h"

namespace kez::os {

// The size is in bytes. A failed query counts as a single-byte page, so the result never drops to
// 0 because of it.
int AnsiMaxCharSize() {
  CPINFO info;
  if (!::GetCPInfo(CP_ACP, &info)) return 1;
  return static_cast<int>(info.MaxCharSize);
}

bool IsAnsiLeadByte(unsigned char byte) { return ::IsDBCSLeadByte(byte) != FALSE; }

// The source length of -1 makes the call convert the terminator too, so a result that fits is
// already ended. The capacity counts UTF-16 units, not bytes.
bool AnsiToWide(const char* source, wchar16* destination, int capacity) {
  if (capacity <= 0) return false;
  int n = ::MultiByteToWideChar(CP_ACP, 0, source, -1, AsWide(destination), capacity);
  if (n == 0) {
    // A text that does not fit makes the call return 0 and may leave no terminator, so the last
    // unit is forced to 0 before failure is reported.
    destination[capacity - 1] = 0;
    return false;
  }
  return true;
}

bool WideToAnsi(const wchar16* source, char* destination, int capacity) {
  if (capacity <= 0) return false;
  int n = ::WideCharToMultiByte(CP_ACP, 0, AsWide(source), -1, destination, capacity, nullptr, nullptr);
  if (n == 0) {
    destination[capacity - 1] = 0;
    return false;
  }
  return true;
}

bool OemToAnsiText(const char* source, char* destination, int capacity) {
  // OemToCharBuff works in place; copy first when the buffers differ.
  size_t length = strlen(source);
  if (capacity <= 0) return false;
  // One byte is kept for the terminator: 10 characters with a capacity of 8 give a length of 7,
  // and the zero goes to index 7.
  if (length + 1 > static_cast<size_t>(capacity)) length = static_cast<size_t>(capacity) - 1;
  if (destination != source) memmove(destination, source, length);
  destination[length] = 0;
  return ::OemToCharBuffA(destination, destination, static_cast<DWORD>(length)) != FALSE;
}

bool AnsiToOemText(const char* source, char* destination, int capacity) {
  size_t length = strlen(source);
  if (capacity <= 0) return false;
  if (length + 1 > static_cast<size_t>(capacity)) length = static_cast<size_t>(capacity) - 1;
  if (destination != source) memmove(destination, source, length);
  destination[length] = 0;
  return ::CharToOemBuffA(destination, destination, static_cast<DWORD>(length)) != FALSE;
}

void UpperCaseAnsi(char* text) { ::CharUpperA(text); }

// CharUpperW takes a single character instead of a pointer when the upper bits are zero, and hands
// the result back the same way; hence the casts through uintptr_t.
wchar16 UpperCaseWide(wchar16 unit) {
  return static_cast<wchar16>(reinterpret_cast<uintptr_t>(::CharUpperW(reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(unit)))));
}

int CompareAnsiLocale(const char* a, const char* b, bool ignoreCase) {
  int result = ::CompareStringA(LOCALE_USER_DEFAULT, ignoreCase ? NORM_IGNORECASE : 0, a, -1, b, -1);
  // CompareString answers 1, 2 or 3 for less, equal and greater; subtracting CSTR_EQUAL, which is
  // 2, gives -1, 0 or 1.
  return result - CSTR_EQUAL;
}

}  // namespace kez::os
