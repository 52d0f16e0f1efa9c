#include "support/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kez {
namespace {

std::u16string Decode(const std::string& utf8, size_t capacity = 1024) {
  std::vector<wchar16> out(capacity + 1, u'#');
  DecodeUtf8(utf8.c_str(), out.data(), capacity);
  return std::u16string(out.data());
}

TEST(DecodeUtf8, Examples) {
  EXPECT_EQ(Decode("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(Decode("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(Decode("ab\x80" "cd"), u"ab");          // lone continuation byte ends the name
  EXPECT_EQ(Decode("ab\xC3"), u"ab");                // missing continuation byte
  EXPECT_EQ(Decode("a\xF8\x88\x80\x80\x80"), u"a");  // five-byte lead
  EXPECT_EQ(Decode("\xF4\x90\x80\x80"), u"");        // above U+10FFFF
  // Overlong forms and encoded surrogates decode as they are.
  EXPECT_EQ(Decode("\xC0\xAF"), u"/");
  EXPECT_EQ(Decode("\xED\xA0\x80"), std::u16string({0xD800}));
}

TEST(DecodeUtf8, CutAtCharacterBoundaryWhenFull) {
  // 1,022 units of room plus the terminator: the 1,023rd character does not fit.
  std::string name;
  for (int i = 0; i < 1100; i++) name += "\xC3\xA9";
  EXPECT_EQ(Decode(name, 1023).size(), 1022u);
  // A surrogate pair that does not fit entirely is dropped.
  EXPECT_EQ(Decode("ab\xF0\x9F\x98\x80", 4), u"ab");
  EXPECT_EQ(Decode("ab\xF0\x9F\x98\x80", 5).size(), 4u);
}

std::u16string Expand(const std::vector<uint8_t>& field, size_t nameLength, size_t capacity = 1024) {
  PackedNameState state;
  std::vector<wchar16> out(capacity, u'#');
  const uint8_t* encoded = field.data() + nameLength + 1;
  ExpandPackedName(state, field.data(), field.size(), encoded, field.size() - nameLength - 1,
                   out.data(), capacity);
  return std::u16string(out.data());
}

TEST(ExpandPackedName, Operations) {
  // High byte 0x04, flags 0x40: operation 1 takes the next byte as the low byte.
  EXPECT_EQ(Expand({'x', 0, 0x04, 0x40, 0x10}, 1), u"\u0410");
  // Operation 3 with L = 0x01 copies the first three bytes of the name field.
  EXPECT_EQ(Expand({'a', 'b', 'c', 0, 0x00, 0xC0, 0x01}, 3), u"abc");
  // L = 0x80 with correction 1: two units from the first two bytes plus 1,
  // high byte H.
  EXPECT_EQ(Expand({'a', 'b', 0, 0x04, 0xC0, 0x80, 0x01}, 2), u"\u0462\u0463");
  // Operation 0 then operation 2 (two bytes, low first).
  EXPECT_EQ(Expand({'q', 0, 0x00, 0x20, 'q', 0x34, 0x12}, 1), u"q\u1234");
}

TEST(ExpandPackedName, MalformedDataStaysInBounds) {
  // Operation 2 with its bytes missing, runs past the field and a full output.
  EXPECT_EQ(Expand({'a', 0, 0x00, 0x80}, 1), u"");
  EXPECT_EQ(Expand({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0, 0x00, 0xC0, 0x7F}, 9, 8), u"abcdefg");
  EXPECT_EQ(Expand({'a', 0, 0x00, 0xC0, 0x05}, 1), u"a");
  EXPECT_EQ(Expand({'a', 0}, 1), u"");
}

TEST(CodePage, DoubleByteStepping) {
  // A made-up double-byte page with lead byte 0x81: its trail byte '\' is not
  // a separator.
  CodePageInfo info = {};
  info.doubleByte = true;
  info.leadTable[0x81] = 1;
  const char text[] = "a\x81\\b\\c";
  EXPECT_EQ(FindCharDbcs(info, text, '\\'), text + 4);
  EXPECT_EQ(FindLastCharDbcs(info, text, '\\'), text + 4);
  const char lone[] = "ab\x81";
  EXPECT_EQ(NextCharPos(info, lone + 2), lone + 3);  // a lead byte before the terminator
  EXPECT_EQ(FindCharDbcs(info, "abc", 'x'), nullptr);
}

TEST(CodePage, ConversionsRoundTrip) {
  // U+00E9 exists in the ANSI and OEM pages of every test platform.
  char ansi[64];
  ASSERT_TRUE(WideToAnsi(u"caf\u00E9", ansi, 64));
  wchar16 wide[64];
  ASSERT_TRUE(AnsiToWide(ansi, wide, 64));
  EXPECT_EQ(std::u16string(wide), u"caf\u00E9");
  char oem[64];
  ASSERT_TRUE(AnsiToOemText(ansi, oem, 64));
  char back[64];
  ASSERT_TRUE(OemToAnsiText(oem, back, 64));
  EXPECT_STREQ(back, ansi);
  // Conversions that do not fit fail.
  EXPECT_FALSE(AnsiToWide("abcdef", wide, 3));
  EXPECT_FALSE(WideToAnsi(u"abcdef", ansi, 3));
  // OEM to ANSI in place.
  char inplace[16] = "\x82t\x82";
  ASSERT_TRUE(OemToAnsiText(inplace, inplace, sizeof inplace));
  ASSERT_TRUE(AnsiToOemText(inplace, inplace, sizeof inplace));
  EXPECT_STREQ(inplace, "\x82t\x82");

  uint8_t bytes[16];
  WideToLeBytes(u"A\u0410", bytes, 8);
  EXPECT_EQ(bytes[0], 'A');
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0x10);
  EXPECT_EQ(bytes[3], 0x04);
  wchar16 decoded[8];
  LeBytesToWide(bytes, decoded, 8);
  EXPECT_EQ(std::u16string(decoded), u"A\u0410");
}

// Byte names: valid UTF-8 stays what it is, every other byte reads as its
// Latin-1 character, and only that exact reading of a name that is not UTF-8
// marks it as archived from its bytes.
TEST(ByteNames, ReadableFormAndRecognition) {
  struct Case {
    const char* bytes;
    bool valid;
    std::u16string readable;
  } cases[] = {
      {"caf\xE9.txt", false, u"caf\u00E9.txt"},
      {"caf\xC3\xA9.txt", true, u"caf\u00E9.txt"},
      {"\xE6\x97\xA5/\xFF", false, u"\u65E5/\u00FF"},  // UTF-8 beside a stray byte
      {"\xF0\x9F\x98\x80", true, std::u16string({0xD83D, 0xDE00})},
      {"\xC0\xAF", false, u"\u00C0\u00AF"},             // overlong
      {"\xED\xA0\x80", false, u"\u00ED\u00A0\u0080"},  // an encoded surrogate
      {"ab\xC3", false, u"ab\u00C3"},                     // cut sequence at the end
      {"plain", true, u"plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    wchar16 wide[64];
    ASSERT_TRUE(ByteNameToWide(c.bytes, wide, 64));
    EXPECT_EQ(std::u16string(wide), c.readable);
    EXPECT_EQ(IsByteNameOf(c.bytes, wide), !c.valid);
  }
  EXPECT_FALSE(IsByteNameOf("caf\xE9", u"caf\u00C9"));
  EXPECT_FALSE(IsByteNameOf("caf\x82", u"caf\u00E9"));  // an OEM name beside its real one
  wchar16 small[4];
  EXPECT_FALSE(ByteNameToWide("abcd", small, 4));
  EXPECT_EQ(std::u16string(small), u"abc");
}

}  // namespace
}  // namespace kez
