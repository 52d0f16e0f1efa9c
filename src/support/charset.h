// Character sets and encoded names: stepping through 8-bit strings of the ANSI
// code page with double-byte awareness, conversions between the OEM, ANSI,
// UTF-16, little-endian byte and UTF-8 forms, and the two decoders for Unicode
// names of file headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/types.h"

namespace kez {

struct CodePageInfo {
  uint8_t leadTable[256];  // 1 where the byte starts a double-byte character
  bool doubleByte;         // the ANSI code page has characters longer than a byte
};

// The process-wide instance, filled by FillCodePageInfo at start-up.
extern CodePageInfo gCodePage;

void FillCodePageInfo(CodePageInfo& info);

// Position of the next character: 2 bytes further after a lead byte that is
// not followed by the terminator, else 1.
const char* NextCharPos(const CodePageInfo& info, const char* position);
char* NextCharPos(const CodePageInfo& info, char* position);

// First / last single-byte character equal to `byte`, stepping over
// double-byte characters; null when absent.
const char* FindCharDbcs(const CodePageInfo& info, const char* text, char byte);
const char* FindLastCharDbcs(const CodePageInfo& info, const char* text, char byte);
char* FindCharDbcs(const CodePageInfo& info, char* text, char byte);
char* FindLastCharDbcs(const CodePageInfo& info, char* text, char byte);

// Capacities are in units of the destination; source and destination of the
// OEM/ANSI conversions may be the same string.
bool OemToAnsiText(const char* source, char* destination, int capacity = kMaxPath);
bool AnsiToOemText(const char* source, char* destination, int capacity = kMaxPath);
// Converts into one static buffer; for messages only.
const char* OemToAnsiStatic(const char* source);
bool AnsiToWide(const char* source, wchar16* destination, int capacity);
bool WideToAnsi(const wchar16* source, char* destination, int capacity);

// Each unit as two bytes, low byte first, up to and including the terminator
// or `unitLimit` units.
void WideToLeBytes(const wchar16* source, uint8_t* destination, size_t unitLimit);
void LeBytesToWide(const uint8_t* source, wchar16* destination, size_t unitLimit);

// UTF-8 to UTF-16; one unit of `capacity` is kept for the terminator. Decoding
// ends at the first invalid sequence or when the buffer is full, at a character
// boundary.
void DecodeUtf8(const char* source, wchar16* destination, size_t capacity);
// The inverse, for the writer and for display; invalid surrogates become U+FFFD.
// Returns false when the output did not fit (it is cut at a character boundary).
bool EncodeUtf8(const wchar16* source, char* destination, size_t capacity);

// Names of file systems whose names are bytes (Linux). Such a name that is
// not valid UTF-8 (Latin-1 from an old file system, say) is archived as its
// bytes in the 8-bit name, with a readable Unicode name beside it for the
// systems that need one: each valid UTF-8 sequence read as its character and
// every other byte as the character of the same number (Latin-1).
//
// True when `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool IsValidUtf8(const char* text);
// Length of the valid UTF-8 sequence at `p`, 0 when none starts there.
int Utf8CharLength(const char* p);
// The readable form of a byte name; false when it does not fit `capacity`
// units (terminator included).
bool ByteNameToWide(const char* bytes, wchar16* destination, size_t capacity);
// True when `bytes` is not valid UTF-8 and `wide` is exactly its readable
// form: the item was archived from the byte name `bytes`, which a system of
// byte names takes as it is.
bool IsByteNameOf(const char* bytes, const wchar16* wide);

struct PackedNameState {
  uint8_t flags = 0;
  int flagBits = 0;
};

// Expands the packed Unicode form of a name. `nameField` is the whole name
// field (8-bit name, its zero byte, then the encoded data) of `nameFieldSize`
// bytes; `encoded` points at the encoded data inside it.
void ExpandPackedName(PackedNameState& state, const uint8_t* nameField, size_t nameFieldSize,
                      const uint8_t* encoded, size_t encodedSize, wchar16* destination,
                      size_t capacity);

// Wide string primitives.
size_t WideLength(const wchar16* text);
wchar16* WideCopy(wchar16* destination, const wchar16* source);
// Copies at most n units; the terminator only when it fits.
wchar16* WideCopyBounded(wchar16* destination, const wchar16* source, size_t n);
wchar16* WideAppend(wchar16* destination, const wchar16* source);
const wchar16* WideFindChar(const wchar16* text, wchar16 unit);
const wchar16* WideFindLastChar(const wchar16* text, wchar16 unit);
const wchar16* WideFindAny(const wchar16* text, const wchar16* set);
int WideCompare(const wchar16* a, const wchar16* b);
// Decimal number at the start of the text.
long WideToNumber(const wchar16* text);

}  // namespace kez
