// Character sets and encoded names.
#include "support/charset.h"

#include <cstring>

#include "os/codepage.h"
#include "os/utf8.h"

namespace kez {

CodePageInfo gCodePage = {};

// Asks the system once about each of the 256 byte values, so that the stepping functions need only
// a table lookup. Until this has run, the zeroed gCodePage makes every byte count as a character
// of its own.
void FillCodePageInfo(CodePageInfo& info) {
  info.doubleByte = os::AnsiMaxCharSize() > 1;
  for (int b = 0; b < 256; b++) info.leadTable[b] = os::IsAnsiLeadByte(static_cast<unsigned char>(b)) ? 1 : 0;
}

const char* NextCharPos(const CodePageInfo& info, const char* position) {
  // A lead byte right before the terminator counts as one byte; a step of 2 would jump over the
  // terminator and the search loops would run on past the string.
  if (info.leadTable[static_cast<unsigned char>(*position)] && position[1] != 0) return position + 2;
  return position + 1;
}

char* NextCharPos(const CodePageInfo& info, char* position) {
  return const_cast<char*>(NextCharPos(info, static_cast<const char*>(position)));
}

const char* FindCharDbcs(const CodePageInfo& info, const char* text, char byte) {
  for (const char* p = text; *p; p = NextCharPos(info, p)) {
    // The step already passes over trail bytes, which can equal an ASCII character, as 0x5C does
    // in Shift-JIS. This test keeps the lead byte of a pair from matching as well.
    bool lead = info.leadTable[static_cast<unsigned char>(*p)] && p[1] != 0;
    if (!lead && *p == byte) return p;
  }
  return nullptr;
}

// Runs forward over the whole text and remembers the latest match, because a byte looked at from
// the end does not show whether it is a trail byte or a character of its own.
const char* FindLastCharDbcs(const CodePageInfo& info, const char* text, char byte) {
  const char* found = nullptr;
  for (const char* p = text; *p; p = NextCharPos(info, p)) {
    bool lead = info.leadTable[static_cast<unsigned char>(*p)] && p[1] != 0;
    if (!lead && *p == byte) found = p;
  }
  return found;
}

char* FindCharDbcs(const CodePageInfo& info, char* text, char byte) {
  return const_cast<char*>(FindCharDbcs(info, static_cast<const char*>(text), byte));
}

char* FindLastCharDbcs(const CodePageInfo& info, char* text, char byte) {
  return const_cast<char*>(FindLastCharDbcs(info, static_cast<const char*>(text), byte));
}

bool OemToAnsiText(const char* source, char* destination, int capacity) {
  return os::OemToAnsiText(source, destination, capacity);
}

bool AnsiToOemText(const char* source, char* destination, int capacity) {
  return os::AnsiToOemText(source, destination, capacity);
}

// Each call overwrites the text of the one before, so a result has to be used or copied before the
// next call, and two threads must not convert at the same time.
const char* OemToAnsiStatic(const char* source) {
  static char buffer[kMaxPath];
  os::OemToAnsiText(source, buffer, kMaxPath);
  return buffer;
}

bool AnsiToWide(const char* source, wchar16* destination, int capacity) {
  return os::AnsiToWide(source, destination, capacity);
}

bool WideToAnsi(const wchar16* source, char* destination, int capacity) {
  return os::WideToAnsi(source, destination, capacity);
}

// The destination needs room for 2 * unitLimit bytes. The unit 0x1234 becomes the bytes 34 12.
// When the limit ends the loop first, no terminator is written.
void WideToLeBytes(const wchar16* source, uint8_t* destination, size_t unitLimit) {
  for (size_t i = 0; i < unitLimit; i++) {
    destination[2 * i] = static_cast<uint8_t>(source[i] & 0xFF);
    destination[2 * i + 1] = static_cast<uint8_t>(source[i] >> 8);
    if (source[i] == 0) break;
  }
}

void LeBytesToWide(const uint8_t* source, wchar16* destination, size_t unitLimit) {
  for (size_t i = 0; i < unitLimit; i++) {
    destination[i] = static_cast<wchar16>(source[2 * i] | (source[2 * i + 1] << 8));
    if (destination[i] == 0) break;
  }
}

void DecodeUtf8(const char* source, wchar16* destination, size_t capacity) {
  if (capacity == 0) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source);
  size_t out = 0;
  size_t room = capacity - 1;  // one unit for the terminator
  while (*p) {
    unsigned char lead = *p;
    uint32_t c;
    int extra;
    if (lead < 0x80) {
      c = lead;
      extra = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      extra = 3;
    } else {
      break;
    }
    bool complete = true;
    for (int i = 1; i <= extra; i++) {
      // The string's terminator fails this test too, so a sequence cut off by the end of the text
      // is not read beyond it.
      if ((p[i] & 0xC0) != 0x80) {
        complete = false;
        break;
      }
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (!complete || c > 0x10FFFF) break;
    if (c > 0xFFFF) {
      // A surrogate pair is written whole or not at all, so a full buffer never ends in half a
      // character.
      if (out + 2 > room) break;
      destination[out++] = static_cast<wchar16>(0xD800 + ((c - 0x10000) >> 10));
      // 0x10000 has no bits among the low ten, so it need not be subtracted here. U+1F600 gives
      // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      destination[out++] = static_cast<wchar16>(0xDC00 + (c & 0x3FF));
    } else {
      if (out + 1 > room) break;
      destination[out++] = static_cast<wchar16>(c);
    }
    p += 1 + extra;
  }
  destination[out] = 0;
}

bool EncodeUtf8(const wchar16* source, char* destination, size_t capacity) {
  if (capacity == 0) return false;
  size_t out = 0;
  for (const wchar16* p = source; *p;) {
    uint32_t c = *p++;
    if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    size_t length = static_cast<size_t>(os::Utf8Length(c));
    if (out + length >= capacity) {
      destination[out] = 0;
      return false;
    }
    os::PutUtf8(c, destination + out);
    out += length;
  }
  destination[out] = 0;
  return true;
}

int Utf8CharLength(const char* p) {
  int length;
  os::Utf8SequenceAt(reinterpret_cast<const unsigned char*>(p), &length);
  return length;
}

bool IsValidUtf8(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    int length;
    os::Utf8SequenceAt(p, &length);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

bool ByteNameToWide(const char* bytes, wchar16* destination, size_t capacity) {
  if (capacity == 0) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t out = 0;
  while (*p) {
    int length;
    uint32_t c = os::Utf8SequenceAt(p, &length);
    if (length == 0) {
      c = *p;  // not UTF-8: the byte as its Latin-1 character
      length = 1;
    }
    size_t units = c >= 0x10000 ? 2 : 1;
    if (out + units >= capacity) {
      destination[out] = 0;
      return false;
    }
    if (units == 2) {
      destination[out++] = static_cast<wchar16>(0xD800 + ((c - 0x10000) >> 10));
      destination[out++] = static_cast<wchar16>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      destination[out++] = static_cast<wchar16>(c);
    }
    p += length;
  }
  destination[out] = 0;
  return true;
}

bool IsByteNameOf(const char* bytes, const wchar16* wide) {
  // An ordinary UTF-8 name, which includes plain ASCII and the empty name, must not match,
  // although its readable form could equal `wide`. A byte name too long for the buffer below does
  // not match either.
  if (IsValidUtf8(bytes)) return false;
  wchar16 readable[kMaxPath];
  return ByteNameToWide(bytes, readable, kMaxPath) && WideCompare(readable, wide) == 0;
}

void ExpandPackedName(PackedNameState& state, const uint8_t* nameField, size_t nameFieldSize,
                      const uint8_t* encoded, size_t encodedSize, wchar16* destination,
                      size_t capacity) {
  if (capacity == 0) return;
  // Bytes beyond the encoded data or the name field read as 0: only malformed
  // names reach them.
  auto in = [&](size_t i) -> uint32_t { return i < encodedSize ? encoded[i] : 0; };
  auto field = [&](size_t k) -> uint32_t { return k < nameFieldSize ? nameField[k] : 0; };

  size_t out = 0;
  if (encodedSize == 0) {
    destination[0] = 0;
    return;
  }
  // The first encoded byte is the high byte shared by the units of codes 1 and 3. After it come
  // flag bytes, each with four two-bit codes taken from the top, and each code is followed by its
  // own data: one low byte, a low byte to join with the shared high byte, a full unit with its low
  // byte first, or a run copied from the 8-bit name.
  uint32_t high = in(0);
  size_t pos = 1;
  while (pos < encodedSize && out < capacity) {
    // Bits left in `state` by an earlier call are used up before a new flag byte is read, so a
    // name that stands alone needs a fresh state.
    if (state.flagBits == 0) {
      state.flags = static_cast<uint8_t>(in(pos++));
      state.flagBits = 8;
    }
    switch (state.flags >> 6) {
      case 0:
        destination[out++] = static_cast<wchar16>(in(pos++));
        break;
      case 1:
        destination[out++] = static_cast<wchar16>(in(pos++) | (high << 8));
        break;
      case 2:
        destination[out++] = static_cast<wchar16>(in(pos) | (in(pos + 1) << 8));
        pos += 2;
        break;
      case 3: {
        uint32_t length = in(pos++);
        if (length & 0x80) {
          uint32_t correction = in(pos++);
          // A run takes the name bytes at the same index as the output, so both forms stay
          // aligned. A length byte of 0x83 means 3 + 2 = 5 units; with correction 0x10 and high
          // byte 0x04 the name byte 0x30 becomes 0x0440.
          for (length = (length & 0x7F) + 2; length > 0 && out < capacity; length--, out++)
            destination[out] = static_cast<wchar16>(((field(out) + correction) & 0xFF) | (high << 8));
        } else {
          // Without the top bit there is no correction byte and the shared high byte is not
          // applied: the name bytes become units as they are.
          for (length += 2; length > 0 && out < capacity; length--, out++)
            destination[out] = static_cast<wchar16>(field(out));
        }
        break;
      }
    }
    state.flags = static_cast<uint8_t>(state.flags << 2);
    state.flagBits -= 2;
  }
  // When the output is full, its last unit is given up for the terminator.
  destination[out < capacity ? out : capacity - 1] = 0;
}

size_t WideLength(const wchar16* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

// The index moves on only after the unit is copied and tested, so the terminator is copied too.
// Nothing limits the length: the destination must have room for the whole source and its
// terminator.
wchar16* WideCopy(wchar16* destination, const wchar16* source) {
  size_t i = 0;
  do {
    destination[i] = source[i];
  } while (source[i++]);
  return destination;
}

wchar16* WideCopyBounded(wchar16* destination, const wchar16* source, size_t n) {
  for (size_t i = 0; i < n; i++) {
    destination[i] = source[i];
    if (source[i] == 0) break;
  }
  return destination;
}

// The destination must already be terminated, since its length decides where the source goes, and
// must have room for both texts.
wchar16* WideAppend(wchar16* destination, const wchar16* source) {
  WideCopy(destination + WideLength(destination), source);
  return destination;
}

const wchar16* WideFindChar(const wchar16* text, wchar16 unit) {
  for (; *text; text++)
    if (*text == unit) return text;
  // Looking for 0 finds the terminator, as strchr does; WideFindLastChar returns null for it
  // instead.
  return unit == 0 ? text : nullptr;
}

const wchar16* WideFindLastChar(const wchar16* text, wchar16 unit) {
  const wchar16* found = nullptr;
  for (; *text; text++)
    if (*text == unit) found = text;
  return found;
}

const wchar16* WideFindAny(const wchar16* text, const wchar16* set) {
  for (; *text; text++)
    for (const wchar16* s = set; *s; s++)
      if (*text == *s) return text;
  return nullptr;
}

int WideCompare(const wchar16* a, const wchar16* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  // The loop ends at the first difference or at the common end. A text that is a prefix of the
  // other sorts first, because its terminator is 0.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

long WideToNumber(const wchar16* text) {
  long value = 0;
  while (*text >= '0' && *text <= '9' && value < 100000000L) value = value * 10 + (*text++ - '0');
  return value;
}

}  // namespace kez
