// UTF-8 sequences: the one strict decoder and the encoder of a code point,
// shared by the code-page conversions and the name conversions.
#pragma once

namespace kez::os {

// The code point of the valid UTF-8 sequence at `p` and its length in bytes,
// or a length of 0 when no valid sequence starts there (overlong forms,
// surrogates and values above U+10FFFF are invalid). A zero terminator is no
// continuation byte, so this never reads past the end of a terminated string.
inline char32_t Utf8SequenceAt(const unsigned char* p, int* length) {
  *length = 0;
  unsigned char lead = p[0];
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  int extra;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    c = lead & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i <= extra; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
    return 0;
  *length = extra + 1;
  return c;
}

// Bytes of the UTF-8 form of `c`.
inline int Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of `c` at `out` and returns the position after it.
inline char* PutUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace kez::os
