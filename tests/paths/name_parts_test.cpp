// Name parts, creatable names and their repair, double-byte stepping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "paths/paths_test_util.h"
#include "support/path_utils.h"

namespace kez {
namespace {

using test::ScopedCodePage;
using test::ToU16;
using test::WideName;

TEST(NameParts, NamePartAndFolderPart) {
  struct Case {
    const char* path;
    const char* name;
    const char* folder;
  };
  // A drive colon ends the folder part just as a slash does, so "C:x" splits into "C:" and "x". A
  // path ending in a separator has an empty name part.
  const Case cases[] = {
      {"a/b\\c.txt", "c.txt", "a/b\\"},
      {"C:x", "x", "C:"},
      {"C:\\d\\x", "x", "C:\\d\\"},
      {"plain", "plain", ""},
      {"dir\\", "", "dir\\"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(NamePartOf(c.path), c.name);
    char folder[kMaxPath];
    FolderPartOf(c.path, folder, sizeof folder);
    EXPECT_STREQ(folder, c.folder);
    // Widening byte by byte is correct only because the names in the table are ASCII.
    WideName wide(std::u16string(c.path, c.path + strlen(c.path)));
    std::string expected = c.name;
    EXPECT_EQ(ToU16(NamePartOf(wide.text)), std::u16string(expected.begin(), expected.end()));
  }
  // The folder part is cut to the buffer.
  char small[3];
  // Three bytes hold two characters and the terminator, so "abcd\" is cut to "ab".
  FolderPartOf("abcd\\e", small, sizeof small);
  EXPECT_STREQ(small, "ab");
}

TEST(NameParts, StripNamePart) {
  // The separator before the name goes too, unless it belongs to the root: "C:\d\b" gives "C:\d",
  // but "C:\b" keeps "C:\".
  const char* cases[][2] = {
      {"C:\\b", "C:\\"}, {"C:\\d\\b", "C:\\d"}, {"\\b", "\\"}, {"b", ""}, {"a/b/c", "a/b"},
  };
  for (auto& c : cases) {
    char path[kMaxPath];
    strcpy(path, c[0]);
    StripNamePart(path);
    EXPECT_STREQ(path, c[1]) << c[0];
  }
}

TEST(NameParts, ExtensionsAndWildcards) {
  // The extension starts at the last dot of the name part, dot included; a dot in a folder name
  // does not count.
  EXPECT_STREQ(ExtensionOf("dir.x\\name.tar.gz"), ".gz");
  EXPECT_EQ(ExtensionOf("dir.x\\name"), nullptr);
  EXPECT_TRUE(HasExtension("ARC.KEZ", "kez"));
  EXPECT_FALSE(HasExtension("arc.kez2", "kez"));
  EXPECT_FALSE(HasExtension("kez", "kez"));
  EXPECT_STREQ(LastCharOf("abc"), "c");
  const char* empty = "";
  // Compares pointers, not text: for an empty string the result must be the string itself, not a
  // position before it.
  EXPECT_EQ(LastCharOf(empty), empty);

  EXPECT_TRUE(HasWildcards("a*"));
  EXPECT_TRUE(HasWildcards("a?"));
  EXPECT_FALSE(HasWildcards("a.b"));
  WideName plain(u"plain");
  EXPECT_FALSE(HasWildcards("a*", plain.text));  // the wide name decides when given
  // An empty wide name counts as not given, so the 8-bit name decides again.
  WideName emptyWide(u"");
  EXPECT_TRUE(HasWildcards("a*", emptyWide.text));
}

TEST(NameParts, RootsDrivesAndSlashes) {
  char root[kMaxPath];
  RootOfPath("c:\\x\\y", root);
  EXPECT_STREQ(root, "c:\\");
  // A network root takes in server, share and the backslash after them; a server without a share
  // gives no root.
  RootOfPath("\\\\srv\\share\\dir\\f", root);
  EXPECT_STREQ(root, "\\\\srv\\share\\");
  RootOfPath("\\\\srv\\share", root);
  EXPECT_STREQ(root, "\\\\srv\\share");
  RootOfPath("\\\\srv", root);
  EXPECT_STREQ(root, "");
  RootOfPath("rel\\x", root);
  EXPECT_STREQ(root, "");
  EXPECT_TRUE(StartsWithDrive("z:"));
  EXPECT_FALSE(StartsWithDrive("1:"));

  char text[] = "a/b/c";
  ForwardToBackslashes(text);
  EXPECT_STREQ(text, "a\\b\\c");
  char out[6];
  ForwardToBackslashes("x/y", out, sizeof out);
  EXPECT_STREQ(out, "x\\y");
  // Seven characters do not fit in six bytes, and the result is then empty rather than cut.
  ForwardToBackslashes("toolong", out, sizeof out);
  EXPECT_STREQ(out, "");
}

TEST(NameParts, VersionSuffix) {
  char name[kMaxPath] = "file.txt;12";
  WideName wide(u"file.txt;7");
  // The number comes from the 8-bit name (12, not the wide 7). The last argument decides whether
  // the suffix is cut, and then it is cut from both names.
  EXPECT_EQ(SplitVersionSuffix(name, wide.text, false), 12);
  EXPECT_STREQ(name, "file.txt;12");
  EXPECT_EQ(SplitVersionSuffix(name, wide.text, true), 12);
  EXPECT_STREQ(name, "file.txt");
  EXPECT_EQ(ToU16(wide.text), u"file.txt");
  char none[kMaxPath] = "file.txt";
  WideName twin(u"file.txt;3");
  // Without a suffix in the 8-bit name the number is taken from the wide one.
  EXPECT_EQ(SplitVersionSuffix(none, twin.text, false), 3);
  char huge[kMaxPath] = "f;99999999999999999999";
  // A number too large for an int stops at the maximum instead of wrapping.
  EXPECT_EQ(SplitVersionSuffix(huge, nullptr, false), 0x7FFFFFFF);
}

TEST(NameParts, ComparisonIgnoresCase) {
  EXPECT_EQ(CompareNoCase("Setup.EXE", "setup.exe"), 0);
  EXPECT_LT(CompareNoCase("abc", "abd"), 0);
  EXPECT_GT(CompareNoCase("b", "A"), 0);
  EXPECT_EQ(CompareNoCase("__KEZ_x", "__kez_", 6), 0);
  EXPECT_NE(CompareNoCase("__ke", "__kez_", 6), 0);
  EXPECT_EQ(UpperChar('i'), 'I');
  EXPECT_EQ(UpperChar('q'), 'Q');
  EXPECT_EQ(UpperChar('7'), '7');
}

TEST(CreatableNames, CheckAndRepair) {
  struct Case {
    const char* name;
    bool creatable;
    const char* thorough;  // RepairName(thorough)
    const char* light;     // RepairName(not thorough)
  };
  // A colon is accepted only as the second character. The light repair leaves '<', '|', '"' and
  // control characters alone, so its result may still not be creatable, as with the tab.
  const Case cases[] = {
      {"c:x", true, "c:x", "c:x"},
      {"ab:c", false, "ab_c", "ab_c"},
      {"dir \\f", false, "dir_\\f", "dir_\\f"},
      {"dir /f", false, "dir_/f", "dir_/f"},
      {"a?b", false, "a_b", "a_b"},
      {"a?b<c", false, "a_b_c", "a_b<c"},
      {"x|y\"z*", false, "x_y_z_", "x|y\"z_"},
      {"tab\there", false, "tab_here", "tab\there"},
      {"", false, "", ""},
      {"normal name.txt", true, "normal name.txt", "normal name.txt"},
      {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCreatableName(c.name), c.creatable);
    char repaired[kMaxPath];
    strcpy(repaired, c.name);
    RepairName(repaired, true);
    EXPECT_STREQ(repaired, c.thorough);
    // An empty name stays empty after repair and is never creatable.
    if (c.name[0]) {
      EXPECT_TRUE(IsCreatableName(repaired));
    }
    // The first repair changed the buffer, so the light one needs a fresh copy.
    strcpy(repaired, c.name);
    RepairName(repaired, false);
    EXPECT_STREQ(repaired, c.light);
  }
}

// With a double-byte code page a trail byte equal to '\', '|' or '.' belongs
// to its character: it neither splits the name nor counts as unusable.
TEST(DoubleByte, TrailBytesAreNotSeparatorsOrReservedCharacters) {
  CodePageInfo info = {};
  info.doubleByte = true;
  info.leadTable[0x81] = 1;
  // Puts the old code page back when the test ends; later tests would otherwise inherit the lead
  // byte.
  ScopedCodePage scope(info);

  EXPECT_STREQ(NamePartOf("d\\\x81\\x"), "\x81\\x");
  EXPECT_EQ(ExtensionOf("a\x81."), nullptr);
  // Here both '|' and '?' are trail bytes; in the next name the '?' follows a complete character
  // and counts as a wildcard.
  EXPECT_TRUE(IsCreatableName("\x81|\x81?"));
  EXPECT_FALSE(IsCreatableName("\x81|?"));
  char name[] = "\x81?a?";
  RepairName(name, true);
  EXPECT_STREQ(name, "\x81?a_");
  char slashes[] = "\x81/a/";
  ForwardToBackslashes(slashes);
  EXPECT_STREQ(slashes, "\x81/a\\");
  // A lead byte just before the terminator is one character.
  EXPECT_STREQ(LastCharOf("ab\x81"), "\x81");
  // The last backslash is a trail byte, so the name part is the final two bytes and only "d"
  // remains.
  char strip[] = "d\\\x81\\";
  StripNamePart(strip);
  EXPECT_STREQ(strip, "d");
}

}  // namespace
}  // namespace kez
