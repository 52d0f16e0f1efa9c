// Code pages on POSIX: the ANSI code page is UTF-8, the OEM code page is
// 437. UTF-8 needs no double-byte stepping: no byte of a multi-byte sequence is
// below 0x80, so separators, dots and wildcards can never appear inside one.
#include "os/codepage.h"

#include <cstring>

#include "os/error.h"
#include "os/utf8.h"

namespace kez::os {

namespace {

#include "os/posix/cp437_table.inc"

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at *p (advancing it); invalid sequences give
// U+FFFD and consume one byte, as the Windows conversion does.
char32_t NextUtf8(const unsigned char*& p) {
  int length;
  char32_t c = Utf8SequenceAt(p, &length);
  if (length == 0) {
    p++;
    return kReplacement;
  }
  p += length;
  return c;
}

// Next code point of a UTF-16 string; unpaired surrogates give U+FFFD.
char32_t NextUtf16(const wchar16*& p) {
  char32_t unit = *p++;
  if (unit >= 0xD800 && unit <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
    char32_t low = *p++;
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return kReplacement;
  return unit;
}

bool Overflow(char* destination, int capacity) {
  if (capacity > 0) destination[capacity - 1] = 0;
  SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
  return false;
}

unsigned char UnicodeToCp437(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(c);
  for (int i = 0; i < 128; i++)
    if (kCp437High[i] == c) return static_cast<unsigned char>(0x80 + i);
  return '?';
}

char32_t UpperCase(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower, except one shifted run.
    bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (shifted ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

}  // namespace

int AnsiMaxCharSize() { return 4; }

bool IsAnsiLeadByte(unsigned char) { return false; }

bool AnsiToWide(const char* source, wchar16* destination, int capacity) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source);
  int out = 0;
  for (;;) {
    if (*p == 0) {
      if (out >= capacity) {
        if (capacity > 0) destination[capacity - 1] = 0;
        SetLastError(122);
        return false;
      }
      destination[out] = 0;
      return true;
    }
    char32_t c = NextUtf8(p);
    int units = c >= 0x10000 ? 2 : 1;
    if (out + units >= capacity) {
      if (capacity > 0) destination[out < capacity ? out : capacity - 1] = 0;
      SetLastError(122);
      return false;
    }
    if (units == 2) {
      destination[out++] = static_cast<wchar16>(0xD800 + ((c - 0x10000) >> 10));
      destination[out++] = static_cast<wchar16>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      destination[out++] = static_cast<wchar16>(c);
    }
  }
}

bool WideToAnsi(const wchar16* source, char* destination, int capacity) {
  char* out = destination;
  const wchar16* p = source;
  while (*p) {
    char32_t c = NextUtf16(p);
    if ((out - destination) + Utf8Length(c) >= capacity) return Overflow(destination, capacity);
    out = PutUtf8(c, out);
  }
  if (out - destination >= capacity) return Overflow(destination, capacity);
  *out = 0;
  return true;
}

bool OemToAnsiText(const char* source, char* destination, int capacity) {
  // The result may be longer than the source; build it apart so that source
  // and destination may be the same buffer.
  char result[4 * 4096];
  char* out = result;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source); *p; p++) {
    char32_t c = *p < 0x80 ? *p : kCp437High[*p - 0x80];
    if ((out - result) + Utf8Length(c) >= static_cast<long>(sizeof result)) break;
    out = PutUtf8(c, out);
  }
  *out = 0;
  size_t length = static_cast<size_t>(out - result);
  if (capacity <= 0) return false;
  if (length + 1 > static_cast<size_t>(capacity)) {
    // Cut at a character boundary.
    size_t cut = static_cast<size_t>(capacity) - 1;
    while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) cut--;
    memcpy(destination, result, cut);
    destination[cut] = 0;
    SetLastError(122);
    return false;
  }
  memcpy(destination, result, length + 1);
  return true;
}

bool AnsiToOemText(const char* source, char* destination, int capacity) {
  // Never longer than the source, so in-place conversion is safe.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source);
  int out = 0;
  while (*p) {
    char32_t c = NextUtf8(p);
    if (out + 1 >= capacity) return Overflow(destination, capacity);
    destination[out++] = static_cast<char>(UnicodeToCp437(c));
  }
  if (capacity <= 0) return false;
  destination[out] = 0;
  return true;
}

void UpperCaseAnsi(char* text) {
  // Upper-casing never lengthens these characters by more than their UTF-8
  // size allows (all mapped pairs keep their byte length except U+00FF, which
  // is left alone here), so it can work in place.
  char result[4 * 4096];
  char* out = result;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t sourceLength = strlen(text);
  while (*p && out - result < static_cast<long>(sizeof result) - 5) {
    char32_t c = NextUtf8(p);
    char32_t upper = c == 0xFF ? c : UpperCase(c);
    if (Utf8Length(upper) != Utf8Length(c)) upper = c;
    out = PutUtf8(upper, out);
  }
  size_t length = static_cast<size_t>(out - result);
  if (length <= sourceLength) {
    memcpy(text, result, length);
    text[length] = 0;
  }
}

wchar16 UpperCaseWide(wchar16 unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  char32_t upper = UpperCase(unit);
  return upper <= 0xFFFF ? static_cast<wchar16>(upper) : unit;
}

int CompareAnsiLocale(const char* a, const char* b, bool ignoreCase) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;;) {
    if (!*p || !*q) return (*p != 0) - (*q != 0);
    char32_t x = NextUtf8(p), y = NextUtf8(q);
    if (ignoreCase) {
      x = UpperCase(x);
      y = UpperCase(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
}

}  // namespace kez::os
