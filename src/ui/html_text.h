// Text conversions of the HTML text view, portable so they are tested on every
// platform: the test whether a text is HTML, plain text made into HTML, and
// HTML rendered back to plain text for the fallback when no browser is there.
#pragma once

#include <cstddef>

namespace kez {

// Working buffers for a text of `length` characters.
inline size_t HtmlBufferSize(size_t length) { return 6 * length + 256; }

// True when somewhere a "</" is followed by a '>' within the 2nd to 19th
// character after the '<'.
bool LooksLikeHtml(const char* text);

// Converts plain text to HTML in place: a style line first, a run of n line
// breaks (CR LF) from two on gives n - 1 "<br>", a space after a space becomes
// "&nbsp;". `capacity` is the buffer's size; HtmlBufferSize(length) always
// suffices, and a smaller buffer cuts the result.
void PlainTextToHtml(char* buffer, size_t capacity);

// Renders HTML as plain text: tags dropped, "</p>" a blank line, "<br>" a line
// break, style blocks and entities dropped, runs of spaces joined. For a text
// that is not HTML only the spaces are joined. The result is never longer than
// the text; heap memory (HeapFree), null when memory is short.
char* HtmlToPlainText(const char* text);

// The document the browser loads: "<html>", the UTF-8 head when `utf8Head`,
// then the text (without its own leading "<html>", or followed by "</html>"),
// made into HTML first when it does not look like HTML. Writes at most
// `capacity` - 1 characters and a terminator; `charsetOffset` (optional)
// receives the offset of "utf-8" in the head, or 0 without one.
void BuildHtmlDocument(const char* text, bool utf8Head, char* out, size_t capacity,
                       size_t* charsetOffset);

}  // namespace kez
