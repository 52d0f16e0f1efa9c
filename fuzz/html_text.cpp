// Fuzz target for the text view's conversions of script texts: the HTML test,
// plain text made HTML in its working buffer, HTML rendered as plain text and
// the document built for the browser, with their bounds:
//   PlainTextToHtml never needs more than the working buffer of 6 x length +
//     256 bytes (a cut result would show as a missing end);
//   HtmlToPlainText is never longer than its input;
//   the document ends with the text's own end or with "</html>".
// Input: the text (up to its first zero byte); the last byte chooses the
// UTF-8 head of the document (bit 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory.h"
#include "ui/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool utf8 = (data[size - 1] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size - 1));

  kez::LooksLikeHtml(text.c_str());

  // One byte more than the working buffer: PlainTextToHtml must stop short of it.
  size_t capacity = kez::HtmlBufferSize(text.size());
  std::vector<char> buffer(capacity + 1, '#');
  memcpy(buffer.data(), text.c_str(), text.size() + 1);
  kez::PlainTextToHtml(buffer.data(), capacity);
  size_t htmlLength = strlen(buffer.data());
  if (htmlLength + 1 >= capacity || buffer[capacity] != '#') abort();
  if (!kez::LooksLikeHtml(buffer.data())) abort();  // the style line closes a tag

  char* plain = kez::HtmlToPlainText(text.c_str());
  if (plain == nullptr || strlen(plain) > text.size()) abort();
  kez::HeapFree(plain);
  plain = kez::HtmlToPlainText(buffer.data());
  if (plain == nullptr || strlen(plain) > htmlLength) abort();
  kez::HeapFree(plain);

  size_t documentSize = capacity + 256;
  std::vector<char> document(documentSize);
  size_t charset = 0;
  kez::BuildHtmlDocument(text.c_str(), utf8, document.data(), documentSize, &charset);
  std::string built(document.data());
  if (built.size() + 1 >= documentSize) abort();  // never cut
  if (utf8 && built.compare(charset, 5, "utf-8") != 0) abort();
  if (!utf8 && charset != 0) abort();
  return 0;
}
