/*
 * Converts between plain text and HTML character by character, without a real parser. The
 * conversions write through the bounded Output, which drops what does not fit and needs Finish to
 * set the terminator. LooksLikeHtml steers the other two: HtmlToPlainText drops entities and line
 * breaks only when it says yes, and BuildHtmlDocument sends its finished document through
 * PlainTextToHtml when it says no.
 */
#include "ui/html_text.h"

#include <cstring>

#include "support/memory.h"

namespace kez {

namespace {

constexpr const char kPlainStyle[] = "<style>body{font-family:\"Arial\";font-size:12;}</style>";
constexpr const char kUtf8HeadStart[] = "<head><meta http-equiv=\"content-type\" content=\"text/html; charset=";
constexpr const char kUtf8HeadEnd[] = "utf-8\"></head>";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// True when `text` starts with `word` (lowercase), compared without regard to
// case; never reads past the text's terminator.
bool StartsWithNoCase(const char* text, const char* word) {
  for (; *word != 0; text++, word++) {
    if (LowerAscii(*text) != *word) return false;
  }
  return true;
}

// Appends to a bounded buffer; what does not fit is dropped.
struct Output {
  char* data;
  size_t capacity;  // terminator included
  size_t length = 0;

  void Put(char c) {
    // Keeps one byte free for Finish; written as a sum so that a capacity of 0 does not wrap
    // around.
    if (length + 1 < capacity) data[length++] = c;
  }
  void Put(const char* text) {
    while (*text != 0) Put(*text++);
  }
  void Finish() {
    if (capacity > 0) data[length] = 0;
  }
};

}  // namespace

bool LooksLikeHtml(const char* text) {
  for (const char* p = text; *p != 0; p++) {
    if (p[0] != '<' || p[1] != '/') continue;
    for (int k = 2; k < 20 && p[k] != 0; k++) {
      if (p[k] == '>') return true;
    }
  }
  return false;
}

void PlainTextToHtml(char* buffer, size_t capacity) {
  if (capacity == 0) return;
  // The output starts at the front of the same buffer and outgrows the input, so the source is
  // read from a copy. When memory is short the buffer keeps its plain text.
  size_t length = strlen(buffer);
  char* source = static_cast<char*>(HeapTryAllocate(length + 1));
  if (source == nullptr) return;
  memcpy(source, buffer, length + 1);

  Output out{buffer, capacity};
  out.Put(kPlainStyle);
  for (size_t i = 0; i < length;) {
    const char* p = source + i;
    if (i + 4 <= length && memcmp(p, "\r\n\r\n", 4) == 0) {
      // n line breaks in a row give n - 1 "<br>"; all of them are consumed.
      do {
        out.Put("<br>");
        // Advances by one break, not two, so that the pairs overlap: with three breaks the test
        // matches twice, and the last break is skipped after the loop. A single break never gets
        // here and is copied as it is.
        i += 2;
      } while (i + 4 <= length && memcmp(source + i, "\r\n\r\n", 4) == 0);
      i += 2;
      continue;
    }
    if (*p == ' ' && i > 0 && p[-1] == ' ') {
      out.Put("&nbsp;");
    } else {
      out.Put(*p);
    }
    i++;
  }
  out.Finish();
  HeapFree(source);
}

char* HtmlToPlainText(const char* text) {
  size_t length = strlen(text);
  char* result = static_cast<char*>(HeapTryAllocate(length + 1));
  if (result == nullptr) return nullptr;
  bool html = LooksLikeHtml(text);
  // The text's own size is enough: "</p>" turns into four characters, "<br>" into two, and
  // everything else shrinks or stays.
  Output out{result, length + 1};
  auto endsWithSpace = [&] { return out.length > 0 && out.data[out.length - 1] == ' '; };

  const char* p = text;
  while (*p != 0) {
    for (; *p != 0 && *p != '<'; p++) {
      char c = *p;
      if (html && (c == '\r' || c == '\n')) {
        if (out.length > 0 && !endsWithSpace()) out.Put(' ');
        continue;
      }
      if (html && c == '&') {
        const char* semicolon = nullptr;
        for (int k = 1; k <= 20 && p[k] != 0; k++) {
          if (p[k] == ';') {
            semicolon = p + k;
            break;
          }
        }
        if (semicolon != nullptr) {
          // Continues at the semicolon, which the loop's increment then passes. An '&' with no
          // semicolon in the next 20 characters is ordinary text.
          p = semicolon;
          continue;
        }
      }
      if (c == ' ' && endsWithSpace()) continue;
      out.Put(c);
    }
    if (*p == 0) break;
    if (StartsWithNoCase(p, "</p>")) {
      out.Put("\r\n\r\n");
    } else if (StartsWithNoCase(p, "<br>")) {
      out.Put("\r\n");
    }
    const char* end;
    // A style block goes as a whole, or its rules would come out as text. Without an end mark the
    // rest of the text is dropped, which also ends the loop.
    if (StartsWithNoCase(p, "<style>")) {
      end = strstr(p, "</style>");
      end = end != nullptr ? end + 8 : p + strlen(p);
    } else {
      end = strchr(p, '>');
      end = end != nullptr ? end + 1 : p + strlen(p);
    }
    p = end;
  }
  out.Finish();
  return result;
}

void BuildHtmlDocument(const char* text, bool utf8Head, char* out, size_t capacity,
                       size_t* charsetOffset) {
  if (charsetOffset != nullptr) *charsetOffset = 0;
  if (capacity == 0) return;
  bool html = LooksLikeHtml(text);
  Output document{out, capacity};
  document.Put("<html>");
  if (utf8Head) {
    document.Put(kUtf8HeadStart);
    if (charsetOffset != nullptr) *charsetOffset = document.length;
    document.Put(kUtf8HeadEnd);
  }
  const char* start = text;
  while (*start == ' ') start++;
  if (StartsWithNoCase(start, "<html>")) {
    document.Put(start + 6);
  } else {
    document.Put(text);
    document.Put("</html>");
  }
  document.Finish();
  // Decided on the text alone: the wrapper contains "</html>" or "</head>" itself and would pass
  // as HTML.
  if (!html) {
    PlainTextToHtml(out, capacity);
    // The style line now stands before the head.
    if (charsetOffset != nullptr && *charsetOffset != 0) *charsetOffset += sizeof kPlainStyle - 1;
  }
}

}  // namespace kez
