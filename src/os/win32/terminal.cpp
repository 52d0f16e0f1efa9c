// Terminal prompts on Windows through the console itself (CONIN$ and
// CONOUT$), so that redirected standard input never answers a prompt.
#include "os/terminal.h"

#include <cstring>

#include "os/win32/win_util.h"

namespace kez::os {

namespace {

void WriteConsoleText(HANDLE output, const char* text) {
  int units = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  // The count includes the terminator, so 1 means an empty text and 0 a failed conversion.
  if (units <= 1) return;
  wchar_t stackBuffer[512];
  // Longer texts go to the heap, which is freed below only in that case.
  wchar_t* wide = units <= 512 ? stackBuffer : new wchar_t[units];
  ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units);
  DWORD written = 0;
  ::WriteConsoleW(output, wide, static_cast<DWORD>(units - 1), &written, nullptr);
  if (wide != stackBuffer) delete[] wide;
}

}  // namespace

bool ReadTerminalLine(const char* prompt, char* buffer, int capacity, bool echo) {
  if (capacity <= 0) return false;
  buffer[0] = 0;
  HANDLE input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (input == INVALID_HANDLE_VALUE) return false;
  HANDLE output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  // The output is optional: without it the prompt is not shown, but the line is still read.
  if (output != INVALID_HANDLE_VALUE && prompt != nullptr) WriteConsoleText(output, prompt);

  DWORD savedMode = 0;
  bool haveMode = ::GetConsoleMode(input, &savedMode) != FALSE;
  if (haveMode) {
    // Echo works only together with line input, so line input is switched on in both cases.
    DWORD mode = savedMode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    if (echo) {
      mode |= ENABLE_ECHO_INPUT;
    } else {
      mode &= ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    }
    ::SetConsoleMode(input, mode);
  }

  // The line as typed, in UTF-16; wiped after conversion.
  constexpr int kUnits = 1024;
  wchar_t line[kUnits];
  int length = 0;
  bool ended = false;
  for (;;) {
    wchar_t unit;
    DWORD read = 0;
    // A failed or empty read leaves ended false, so an unfinished line is not taken as an answer.
    if (!::ReadConsoleW(input, &unit, 1, &read, nullptr) || read == 0) break;
    if (unit == L'\n') {
      ended = true;
      break;
    }
    if (unit == L'\r') continue;
    // Units beyond 1023 are dropped, but reading goes on to the end of the line, so the rest does
    // not answer the next prompt.
    if (length < kUnits - 1) line[length++] = unit;
  }
  line[length] = 0;

  // No path returns between the mode change and this line, so the console gets its old mode back
  // even after a failed read.
  if (haveMode) ::SetConsoleMode(input, savedMode);
  // Without echo the Enter key did not move the cursor either, so the line break is written here.
  if (!echo && output != INVALID_HANDLE_VALUE) WriteConsoleText(output, "\r\n");

  bool ok = ended;
  if (ok) {
    // The terminator is converted too, so the capacity must cover it.
    int bytes = ::WideCharToMultiByte(CP_ACP, 0, line, -1, buffer, capacity, nullptr, nullptr);
    if (bytes == 0) {
      // Too long for the buffer: keep what fits, as the POSIX side does.
      buffer[capacity - 1] = 0;
      ok = buffer[0] != 0 || length == 0;
    }
  }
  ::SecureZeroMemory(line, sizeof line);
  // On failure the whole buffer is cleared, so no part of a password stays behind.
  if (!ok) ::SecureZeroMemory(buffer, static_cast<SIZE_T>(capacity));
  if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  ::CloseHandle(input);
  return ok;
}

}  // namespace kez::os
