// The packed Unicode name encoder against the decoder, and its choice of
// operations on names where the 8-bit form helps.
#include <random>

#include "archive_test_util.h"
#include "support/charset.h"

namespace kez::test {
namespace {

std::u16string Expand(const std::vector<uint8_t>& field, size_t oemLength) {
  wchar16 out[kMaxPath];
  PackedNameState state;
  ExpandPackedName(state, field.data(), field.size(), field.data() + oemLength + 1,
                   field.size() - oemLength - 1, out, kMaxPath);
  return std::u16string(out);
}

TEST(PackedNameTest, RoundTripsOfRandomNames) {
  std::mt19937 random(12345);
  const char16_t alphabets[][4] = {
      {u'a', u'Z', u'.', u'_'},
      {0x0410, 0x044F, 0x0401, u'-'},   // Cyrillic and a separator
      {0x4E00, 0x9FA5, 0x3042, 0x30A2},  // CJK and kana
      {0x00E9, 0x00FC, 0x00DF, u'x'},   // Latin-1
  };
  for (int round = 0; round < 400; round++) {
    size_t length = random() % 300;
    std::u16string wide;
    std::string oem;
    for (size_t i = 0; i < length; i++) {
      const char16_t* set = alphabets[random() % 4];
      char16_t unit = set[random() % 4];
      if (random() % 3 == 0) unit = static_cast<char16_t>(unit + random() % 40);
      if (unit == 0) unit = u'q';
      wide.push_back(unit);
      // The 8-bit name: the unit where it fits a byte, often with a
      // constant shift (as a code page would map a script), else '?'.
      uint32_t low = unit & 0xFF;
      char c = unit < 0x80 ? static_cast<char>(unit) : static_cast<char>(low ? low : '?');
      if (random() % 5 == 0) c = '?';
      oem.push_back(c == 0 ? '?' : c);
    }
    if (random() % 4 == 0) oem.resize(oem.size() / 2);  // a shorter 8-bit name
    std::vector<uint8_t> field;
    ASSERT_TRUE(pack::BuildNameField(pack::NameEncoding::Packed, oem, wide, field));
    ASSERT_EQ(Expand(field, oem.size()), wide) << round;
  }
}

TEST(PackedNameTest, LongNamesAndLongRuns) {
  std::u16string wide(1023, u'k');
  std::string oem(1023, 'k');
  std::vector<uint8_t> field;
  ASSERT_TRUE(pack::BuildNameField(pack::NameEncoding::Packed, oem, wide, field));
  EXPECT_EQ(Expand(field, oem.size()), wide);
  // Runs of 129 units copy the 8-bit name: a few bytes for the whole name.
  EXPECT_LT(field.size() - oem.size(), 30u);

  // A script whose units are the 8-bit bytes plus a fixed amount.
  std::u16string shifted;
  std::string bytes;
  for (int i = 0; i < 200; i++) {
    bytes.push_back(static_cast<char>('A' + i % 26));
    shifted.push_back(static_cast<char16_t>(0x0400 + ((('A' + i % 26) + 0x10) & 0xFF)));
  }
  ASSERT_TRUE(pack::BuildNameField(pack::NameEncoding::Packed, bytes, shifted, field));
  EXPECT_EQ(Expand(field, bytes.size()), shifted);
  EXPECT_LT(field.size() - bytes.size(), 20u);
}

TEST(PackedNameTest, Utf8FieldHasNoZeroByte) {
  std::vector<uint8_t> field;
  ASSERT_TRUE(pack::BuildNameField(pack::NameEncoding::Utf8, "ignored", u"\u00e9\U0001F600", field));
  EXPECT_EQ(field, (std::vector<uint8_t>{0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}));
  std::u16string tooLong(1023, u'a');
  EXPECT_FALSE(pack::BuildNameField(pack::NameEncoding::Utf8, "", tooLong, field));
  tooLong.pop_back();
  EXPECT_TRUE(pack::BuildNameField(pack::NameEncoding::Utf8, "", tooLong, field));
}

}  // namespace
}  // namespace kez::test
