/*
 * Checks the conversions between plain text and HTML in both directions, and the wrapping of
 * either into a complete HTML document. Two helpers own the buffers and hand back strings, so most
 * tests are tables of input and expected output. The round trip feeds the result of one helper
 * into the other, which ties both directions together.
 */
#include "ui/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory.h"

namespace kez {
namespace {

// Expected at the front of each conversion from plain text, even of an empty one, so expected
// results are built by appending to it.
const std::string kStyle = "<style>body{font-family:\"Arial\";font-size:12;}</style>";

// The conversion works in place: the buffer holds the text and its terminator on entry and the
// longer HTML on return. It must therefore be sized for the result, not the input.
std::string ToHtml(const std::string& text) {
  std::vector<char> buffer(HtmlBufferSize(text.size()));
  std::copy(text.begin(), text.end(), buffer.begin());
  buffer[text.size()] = 0;
  PlainTextToHtml(buffer.data(), buffer.size());
  return buffer.data();
}

std::string ToPlain(const std::string& text) {
  char* plain = HtmlToPlainText(text.c_str());
  // A non-fatal check, so the next line still has to handle null.
  EXPECT_NE(plain, nullptr);
  std::string result = plain != nullptr ? plain : "";
  HeapFree(plain);
  // Rendering may only shorten a text or keep its length.
  EXPECT_LE(result.size(), text.size());
  return result;
}

TEST(HtmlText, LooksLikeHtmlNeedsAClosingTagOfModestLength) {
  struct Case {
    const char* text;
    bool html;
  } cases[] = {
      {"some <b>bold</b> text", true},
      {"</p>", true},
      {"</>", true},
      {"<b>bold, but never closed", false},
      {"a < / b > c", false},
      {"ends with </", false},
      {"</abcdefghijklmnopq>", true},   // '>' 19 characters after '<'
      {"</abcdefghijklmnopqr>", false},  // one further
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeHtml(c.text), c.html) << c.text;
}

// A run of n line breaks gives n-1 <br> tags: four give three, and a single one stays as it is. In
// a run of spaces the first stays and each further one becomes &nbsp;.
TEST(HtmlText, PlainTextBecomesHtml) {
  struct Case {
    const char* text;
    const char* html;  // after the style line
  } cases[] = {
      {"one\r\n\r\ntwo", "one<br>two"},
      {"one\r\ntwo", "one\r\ntwo"},
      {"one\r\n\r\n\r\n\r\ntwo", "one<br><br><br>two"},
      {"a   b", "a &nbsp;&nbsp;b"},
      {" x", " x"},
      {"tail\r\n\r\n", "tail<br>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHtml(c.text), kStyle + c.html) << c.text;
}

TEST(HtmlText, PlainTextWorstCaseFitsItsBuffer) {
  std::string spaces(1000, ' ');
  std::string html = ToHtml(spaces);
  // One space stays and 999 grow to six characters each, so 5995 characters follow the style line.
  EXPECT_EQ(html.size(), kStyle.size() + 1 + 999 * 6);
  // Strictly less, because the terminator needs a place too.
  EXPECT_LT(html.size(), HtmlBufferSize(spaces.size()));
  // A buffer that is too small cuts the result instead of overrunning it.
  std::vector<char> small(80, 0);
  // Fifty spaces would need 1 + 49 * 6 = 295 characters after the style line, far more than 80
  // bytes hold.
  std::copy(spaces.begin(), spaces.begin() + 50, small.begin());
  PlainTextToHtml(small.data(), small.size());
  EXPECT_EQ(std::string(small.data()).size(), small.size() - 1);
}

// The stray </b> ending many rows makes the input count as HTML; then line breaks turn into spaces
// and short entities are dropped.
TEST(HtmlText, HtmlRendersAsPlainText) {
  struct Case {
    const char* html;
    const char* plain;
  } cases[] = {
      {"<p>First</p>Second<br>Third", "First\r\n\r\nSecond\r\nThird"},
      {"<P>Up</P>x<BR>y</b>", "Up\r\n\r\nx\r\ny"},
      {"a&amp;b&nbsp;c</b>", "abc"},
      {"a & b</b>", "a & b"},
      {"a&abcdefghijklmnopqrstuvwxyz;b</b>", "a&abcdefghijklmnopqrstuvwxyz;b"},
      {"line\r\none\r\n\r\ntwo</b>", "line one two"},
      {"\r\nlead</b>", "lead"},
      {"<style>p{color:red}</style>body</b>", "body"},
      {"many     spaces</b>", "many spaces"},
      {"unclosed <b", "unclosed "},
      // Not HTML: line breaks and entities stay, spaces are still joined.
      {"a  b\r\nc &amp; d", "a b\r\nc &amp; d"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToPlain(c.html), c.plain) << c.html;
}

// What the fallback shows for a plain introduction: made HTML, then rendered.
TEST(HtmlText, PlainTextRoundTripOfTheFallback) {
  // The HTML in between is "one &nbsp;&nbsp;two<br>three\r\nfour" after the style line: the
  // entities vanish, <br> becomes a line break and the bare break a space.
  EXPECT_EQ(ToPlain(ToHtml("one   two\r\n\r\nthree\r\nfour")), "one two\r\nthree four");
}

TEST(HtmlText, DocumentWrapsTheText) {
  struct Case {
    const char* text;
    bool utf8;
    std::string document;
  } cases[] = {
      {"  <HTML><body>x</body></html>", false, "<html><body>x</body></html>"},
      {"<b>x</b>", false, "<html><b>x</b></html>"},
      {"plain  text", false, kStyle + "<html>plain &nbsp;text</html>"},
      {"<i>y</i>", true,
       "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
       "</head><i>y</i></html>"},
  };
  for (const Case& c : cases) {
    std::vector<char> out(HtmlBufferSize(strlen(c.text)) + 256);
    // Starts nonzero so that the check for 0 below proves the call wrote it.
    size_t charset = 1;
    BuildHtmlDocument(c.text, c.utf8, out.data(), out.size(), &charset);
    EXPECT_EQ(out.data(), c.document) << c.text;
    if (c.utf8) {
      // The offset counts from the start of the document to the character set's name.
      EXPECT_EQ(std::string(out.data() + charset, 5), "utf-8");
    } else {
      EXPECT_EQ(charset, 0u);
    }
  }
  // The declared character set is found again after the style line of a
  // plain text.
  std::vector<char> out(512);
  size_t charset = 0;
  BuildHtmlDocument("plain", true, out.data(), out.size(), &charset);
  EXPECT_EQ(std::string(out.data() + charset, 5), "utf-8");
}

}  // namespace
}  // namespace kez
