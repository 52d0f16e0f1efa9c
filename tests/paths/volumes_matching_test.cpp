// Volume names, wildcard matching and mask matching.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/glob_match.h"
#include "support/path_utils.h"

namespace kez {
namespace {

// Works on a copy because the name is advanced in place; strcpy needs a name shorter than
// kMaxPath. EXPECT is used since ASSERT cannot return from a function that has a result.
std::string Advance(const char* name, bool oldNumbering) {
  char buffer[kMaxPath];
  strcpy(buffer, name);
  EXPECT_TRUE(AdvanceVolumeName(buffer, oldNumbering)) << name;
  return buffer;
}

TEST(AdvanceVolumeName, NewNumbering) {
  // 99 grows to 100, while 09 keeps its two digits as 10. part1of5 advances the 1 but a1b2 the 2,
  // so the number chosen is not simply the last one. Digits in a folder such as v2 stay as they
  // are.
  const char* cases[][2] = {
      {"arc.part1.kez", "arc.part2.kez"},
      {"arc.part99.kez", "arc.part100.kez"},
      {"arc.part09.kez", "arc.part10.kez"},
      {"arc.part9.kez", "arc.part10.kez"},
      {"setup.part1.exe", "setup.part2.kez"},
      {"setup.part2.kez", "setup.part3.kez"},
      {"name.part1of5.kez", "name.part2of5.kez"},
      {"a1b2.kez", "a1b3.kez"},
      {"C:\\v2\\arc.part1.SFX", "C:\\v2\\arc.part2.kez"},
      {"dir9\\9.kez", "dir9\\10.kez"},
      {"arc.part1.", "arc.part2.kez"},
  };
  for (auto& c : cases) EXPECT_EQ(Advance(c[0], false), c[1]) << c[0];
  // Without a number in the name part the older scheme gives the next name.
  EXPECT_EQ(Advance("dir2\\setup.exe", false), "dir2\\setup.k00");
}

TEST(AdvanceVolumeName, OldNumbering) {
  // The last two digits count up and carry into the character before them: k99 gives l00, and 999
  // gives A00 because a letter follows 9. The dot in the folder d.x is not taken for the start of
  // an extension.
  const char* cases[][2] = {
      {"arc.kez", "arc.k00"}, {"setup.exe", "setup.k00"}, {"arc.k09", "arc.k10"},
      {"arc.k99", "arc.l00"}, {"arc.k00", "arc.k01"},     {"arc.999", "arc.A00"},
      {"arc", "arc.k00"},     {"arc.", "arc.k00"},         {"d.x\\arc.r00", "d.x\\arc.r01"},
  };
  for (auto& c : cases) EXPECT_EQ(Advance(c[0], true), c[1]) << c[0];
}

TEST(AdvanceVolumeName, ResultThatDoesNotFitLeavesTheName) {
  char buffer[kMaxPath];
  std::string name(kMaxPath - 3, 'a');  // ".kez" would not fit
  strcpy(buffer, name.c_str());
  // The name has kMaxPath - 3 characters; a four-character extension and the terminator would
  // bring it to kMaxPath + 2.
  EXPECT_FALSE(AdvanceVolumeName(buffer, true));
  EXPECT_EQ(buffer, name);
  // Name and terminator take exactly the 12 bytes allowed, and part10 would need 13. The array
  // itself has room, so the limit passed in is what decides.
  char small[16] = "v.part9.kez";
  EXPECT_FALSE(AdvanceVolumeName(small, false, 12));
  EXPECT_STREQ(small, "v.part9.kez");
}

TEST(WildcardMatch, Rules) {
  struct Case {
    const char* mask;
    const char* name;
    bool ignoreCase, exact;  // results without and with case sensitivity
  };
  // A mask ending in a dot asks for a name without an extension, so "*." takes "abc" and "abc."
  // but not "abc.d". Likewise "abc.*" takes "abc", which has no dot at all.
  const Case cases[] = {
      {"*.*", "abc", true, true},
      {"*", "", true, true},
      {"*.", "abc", true, true},
      {"*.", "abc.", true, true},
      {"*.", "abc.d", false, false},
      {"a?c", "ac", false, false},
      {"a?c", "abc", true, true},
      {"*.txt", "x.TXT", true, false},
      {"*.txt", "a.b.txt", true, true},
      {"*.txt", "a.txt.bak", false, false},
      {"abc.*", "abc", true, true},
      {"abc.*", "abc.def", true, true},
      {"a*b*c", "axxbyyc", true, true},
      {"a*b*c", "axxbyy", false, false},
      {"*x", "abc", false, false},
      {"ABC", "abc", true, false},
      {"*.t?t", "a.txt", true, true},
      {"?", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.mask, c.name, false), c.ignoreCase) << c.mask << " " << c.name;
    EXPECT_EQ(WildcardMatch(c.mask, c.name, true), c.exact) << c.mask << " " << c.name;
  }
}

// The plain matcher of searches and selections: no special dots, '*'
// crosses separators, case folded for ASCII letters only when asked.
TEST(GlobMatch, PlainRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool exact, ignoringCase;
  } cases[] = {
      {"*", "", true, true},
      {"*.", "abc", false, false},
      {"abc.*", "abc", false, false},
      {"*.txt", "docs/a.txt", true, true},
      {"docs/*", "docs/sub/a", true, true},
      {"a?c", "abc", true, true},
      {"a?c", "ac", false, false},
      {"a*b*c", "axxbyyc", true, true},
      {"*.TXT", "a.txt", false, true},
      {"\xC9*", "\xE9t\xE9", false, false},  // no folding beyond ASCII
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
  };
  for (const Case& c : cases) {
    // The flag has the opposite sense to that of WildcardMatch: true here asks for case folding,
    // while true there asks for an exact comparison.
    EXPECT_EQ(os::GlobMatch(c.pattern, c.name), c.exact) << c.pattern << " " << c.name;
    EXPECT_EQ(os::GlobMatch(c.pattern, c.name, true), c.ignoringCase) << c.pattern << " " << c.name;
  }
}

TEST(MatchesMask, FolderModes) {
  struct Case {
    const char* mask;
    const char* name;
    uint32_t mode;
    bool match;
  };
  // The low bits choose how folders are compared, and kMatchCaseSensitive is or-ed on top. Mode 1
  // wants the same folder, mode 3 also accepts dir\sub for dir\*.txt, and mode 4 lets a mask
  // without a folder match in every folder. "a" does not match "abc", since a folder mask must end
  // at a separator.
  const Case cases[] = {
      {"*", "a\\b.txt", 4, true},
      {"*", "b.txt", 4, true},
      {"*.txt", "dir\\b.TXT", 4, true},
      {"*.txt", "dir\\b.TXT", 4 | kMatchCaseSensitive, false},
      {"dir", "dir\\b.txt", 4, true},        // the mask names a containing folder
      {"dir", "dir\\b.txt", 2, false},
      {"dir\\", "dir\\b.txt", 1, true},      // the whole mask is the folder part
      {"dir\\*.txt", "dir\\b.txt", 1, true},
      {"dir\\*.txt", "other\\b.txt", 1, false},
      {"dir\\*.txt", "dir\\sub\\b.txt", 3, true},
      {"dir\\*.txt", "dir\\sub\\b.txt", 1, false},
      {"dir\\b.txt", "dir\\sub\\b.txt", 4, false},
      {"dir\\b.txt", "dir\\b.txt", 4, true},
      {"d*\\b.txt", "dx\\b.txt", 4, true},
      {"d*\\b.txt", "dx\\c.txt", 4, false},
      {"*.txt", "b.txt", 0, true},
      {"a", "abc", 4, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesMask(c.mask, c.name, c.mode), c.match) << c.mask << " " << c.name << " " << c.mode;
}

TEST(MatchesMask, ReservedNamePrefixNeverMatches) {
  // The mask "*" would match these names otherwise, so only the prefix can reject them. It is
  // looked for after the last separator and in either case; the two names below lack one
  // underscore each and match.
  for (const char* name : {"__kez_x", "dir\\__KEZ_setup.exe", "__Kez_"}) {
    EXPECT_FALSE(MatchesMask("*", name, 4)) << name;
    EXPECT_FALSE(MatchesMask("*", name, 0)) << name;
  }
  EXPECT_TRUE(MatchesMask("*", "dir\\_kez_x", 4));
  EXPECT_TRUE(MatchesMask("*", "__kez", 4));
}

}  // namespace
}  // namespace kez
