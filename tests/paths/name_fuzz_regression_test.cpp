// Faults found by fuzzing the name operations: matching time that grew
// exponentially with the number of '*' in a mask, and the next-volume name of
// a name that ends in a lone lead byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/charset.h"
#include "support/path_utils.h"

namespace kez {
namespace {

// The matching rules walked plainly, trying every position after each '*'
// (exponential, so only for short strings). Case-sensitive.
bool PlainMatch(const char* mask, const char* name) {
  for (;;) {
    char m = *mask;
    if (m == 0) return *name == 0;
    if (m == '?') {
      if (*name == 0) return false;
      mask++;
      name++;
      continue;
    }
    if (m == '*') {
      const char* rest = mask + 1;
      if (*rest == 0) return true;
      if (strcmp(rest, ".*") == 0) return true;
      if (strcmp(rest, ".") == 0) {
        const char* dot = strchr(name, '.');
        return dot == nullptr || dot[1] == 0;
      }
      if (rest[0] == '.') {
        const char* dot = strchr(name, '.');
        if (dot) {
          name = dot;
          if (strpbrk(rest, "*?") == nullptr && strchr(dot + 1, '.') == nullptr)
            return strcmp(rest + 1, dot + 1) == 0;
        }
      }
      for (; *name; name++)
        if (PlainMatch(rest, name)) return true;
      return false;
    }
    if (*name && m == *name) {
      mask++;
      name++;
      continue;
    }
    if (m == '.' && *name == 0) {
      mask++;
      continue;
    }
    return false;
  }
}

TEST(WildcardMatchRegression, AgreesWithThePlainWalk) {
  std::mt19937 random(7);
  const char maskChars[] = "ab.*?";
  const char nameChars[] = "ab.";
  for (int i = 0; i < 200000; i++) {
    std::string mask, name;
    for (int n = random() % 9; n > 0; n--) mask += maskChars[random() % 5];
    for (int n = random() % 9; n > 0; n--) name += nameChars[random() % 3];
    ASSERT_EQ(WildcardMatch(mask.c_str(), name.c_str(), true), PlainMatch(mask.c_str(), name.c_str()))
        << "mask \"" << mask << "\" name \"" << name << "\"";
  }
}

TEST(WildcardMatchRegression, ManyStarsAgainstALongName) {
  // Took time exponential in the number of '*' (hours for these two).
  std::string name(300, 'a');
  std::string mask;
  for (int i = 0; i < 20; i++) mask += "*a";
  EXPECT_FALSE(WildcardMatch((mask + "*b").c_str(), name.c_str(), false));
  EXPECT_TRUE(WildcardMatch((mask + "*").c_str(), name.c_str(), false));
  EXPECT_FALSE(MatchesMask((mask + "*.b").c_str(), (name + ".c").c_str(), 4));
  EXPECT_TRUE(MatchesMask((mask + "*.c").c_str(), ("x.y" + name + ".c").c_str(), 4));
}

TEST(AdvanceVolumeNameRegression, NameEndingInALoneLeadByte) {
  CodePageInfo saved = gCodePage;
  gCodePage.doubleByte = true;
  for (int b = 0; b < 256; b++) gCodePage.leadTable[b] = b >= 0x81 && b <= 0x9F;
  // The appended ".kez" gave no extension (the dot became a trail byte) and
  // the old numbering read through a null extension.
  for (bool old : {true, false}) {
    char name[kMaxPath] = "dir\\vol\x81";
    EXPECT_FALSE(AdvanceVolumeName(name, old));
    EXPECT_STREQ(name, "dir\\vol\x81");
  }
  // A lead byte with its trail byte is an ordinary character.
  char name[kMaxPath] = "vol\x81\x40.k07";
  EXPECT_TRUE(AdvanceVolumeName(name, true));
  EXPECT_STREQ(name, "vol\x81\x40.k08");
  gCodePage = saved;
}

}  // namespace
}  // namespace kez
