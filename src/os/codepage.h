// Code pages: the system's ANSI and OEM code pages and UTF-16. On POSIX the
// ANSI code page is UTF-8 and the OEM code page is 437 (a table of our own).
#pragma once

#include "os/types.h"

namespace kez::os {

// Maximum bytes per character of the ANSI code page (1 for single-byte pages).
int AnsiMaxCharSize();

// True when `byte` starts a multi-byte character in the ANSI code page.
bool IsAnsiLeadByte(unsigned char byte);

// Conversions of a zero-terminated string, terminator included. `capacity` is
// in units of the destination. They return false when the system conversion
// fails (including when the result does not fit); the destination then holds
// whatever the system wrote, always terminated when capacity > 0.
bool AnsiToWide(const char* source, wchar16* destination, int capacity);
bool WideToAnsi(const wchar16* source, char* destination, int capacity);
// Source and destination may be the same buffer.
bool OemToAnsiText(const char* source, char* destination, int capacity);
bool AnsiToOemText(const char* source, char* destination, int capacity);

// Upper-cases an 8-bit ANSI string in place.
void UpperCaseAnsi(char* text);
// Upper-cases a single UTF-16 unit.
wchar16 UpperCaseWide(wchar16 unit);

// Compares two ANSI strings by the user's locale, case-insensitively when
// asked; returns <0, 0 or >0.
int CompareAnsiLocale(const char* a, const char* b, bool ignoreCase);

}  // namespace kez::os
