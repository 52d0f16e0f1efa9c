/*
 * Feeds whole command lines to ReadSwitches and checks the settings it fills in. The parser writes
 * to the global gSettings, so Read clears that, parses one line and returns a copy, which keeps
 * each check independent of the lines before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/run_settings.h"

namespace kez {
namespace {

RunSettings Read(const std::string& line) {
  // Without clearing, a value from the previous line could pass for one set by this line.
  memset(&gSettings, 0, sizeof gSettings);
  ReadSwitches(line.c_str());
  return gSettings;
}

TEST(ReadSwitches, DestinationQuotedWholeOrInPart) {
  // Quotes may enclose the whole switch, just its value or a part of it; they are removed, and the
  // blanks inside them do not end the token.
  EXPECT_STREQ(Read("setup.exe \"-dC:\\Program Files\\App\"").DestinationPath, "C:\\Program Files\\App");
  EXPECT_STREQ(Read("setup.exe -d\"C:\\Program Files\\App\"").DestinationPath, "C:\\Program Files\\App");
  EXPECT_STREQ(Read("setup.exe -dC:\\Pro\"gram Fi\"les").DestinationPath, "C:\\Program Files");
  EXPECT_STREQ(Read("setup.exe -d").DestinationPath, "");
  // The later switch wins, and "/" and capital letters work like "-" and small ones.
  EXPECT_STREQ(Read("setup.exe -dfirst /DSecond").DestinationPath, "Second");
}

TEST(ReadSwitches, SilentModes) {
  // A bare -s means mode 1. After a 1 or 2 the rest of the token is ignored, but another character
  // straight after the s leaves silent mode off. Tabs separate tokens as blanks do.
  struct Case {
    const char* line;
    int silent;
    bool fromCommandLine;
  } cases[] = {
      {"a.exe -s", 1, true},   {"a.exe -S1", 1, true},   {"a.exe /s1", 1, true},
      {"a.exe /S2", 2, true},  {"a.exe -s2xyz", 2, true}, {"a.exe -s1-more", 1, true},
      {"a.exe -sx", 0, false}, {"a.exe -sq", 0, false},   {"a.exe s", 0, false},
      {"a.exe\t-s2\t", 2, true},
  };
  for (const Case& c : cases) {
    RunSettings s = Read(c.line);
    EXPECT_EQ(s.SilentMode, c.silent) << c.line;
    EXPECT_EQ(s.SilentFromCommandLine, c.fromCommandLine) << c.line;
  }
}

TEST(ReadSwitches, SetupParametersPasswordAndElevation) {
  RunSettings s = Read("a.exe \"-sp/quiet /norestart\" -psecret -el");
  EXPECT_STREQ(s.SetupParameters, "/quiet /norestart");
  EXPECT_STREQ(s.Password, "secret");
  EXPECT_TRUE(s.AlreadyElevated);
  EXPECT_EQ(s.SilentMode, 0);  // -sp is not a silent switch
  EXPECT_TRUE(Read("a.exe /EL").AlreadyElevated);
  // Unlike -s2, -el must be the whole token.
  EXPECT_FALSE(Read("a.exe -elx").AlreadyElevated);
  EXPECT_FALSE(Read("a.exe -e").AlreadyElevated);
}

TEST(ReadSwitches, ProgramNameIsIgnoredEvenWhenItLooksLikeASwitch) {
  RunSettings s = Read("-s2 -dD:\\x");
  EXPECT_EQ(s.SilentMode, 0);
  EXPECT_STREQ(s.DestinationPath, "D:\\x");
  // The quotes make the program name one token, so the whole of it is skipped, blank included.
  EXPECT_EQ(Read("\"-s2 program.exe\"").SilentMode, 0);
  EXPECT_EQ(Read("").SilentMode, 0);
  EXPECT_EQ(Read("   ").SilentMode, 0);
}

TEST(ReadSwitches, LongValuesAreCut) {
  std::string longPath(2000, 'p');
  RunSettings s = Read("a.exe -d" + longPath + " -s2");
  // The token keeps its first 1,023 characters: "-d" and 1,021 of the path.
  EXPECT_EQ(strlen(s.DestinationPath), 1021u);
  EXPECT_EQ(s.SilentMode, 2);  // the token after it is read normally
  // The password has a tighter limit of its own: 200 characters are cut to 127.
  s = Read("a.exe -p" + std::string(200, 'x'));
  EXPECT_EQ(strlen(s.Password), 127u);
  s = Read("a.exe -sp" + std::string(1500, 'y'));
  // Here the token limit applies again: "-sp" takes 3 of the 1,023 characters and leaves 1,020.
  EXPECT_EQ(strlen(s.SetupParameters), 1020u);
  // Leaves the shared settings empty for the tests that run later in the same process.
  memset(&gSettings, 0, sizeof gSettings);
}

}  // namespace
}  // namespace kez
