#include "run/startup.h"

#include <gtest/gtest.h>

#include <cstring>

#include "os/process.h"
#include "ui/run_settings.h"

namespace kez {
namespace {

// The environment of every program the run starts carries the whole command
// line and the module's own path.
TEST(Startup, PublishesCommandLineAndModulePath) {
  char* argv[] = {const_cast<char*>("C:\\dir with space\\setup.exe"), const_cast<char*>("-s2"),
                  const_cast<char*>("-dD:\\Target Folder")};
  os::SetCommandLineArguments(3, argv);  // POSIX only; Windows keeps its own line
  memset(&gSettings, 0, sizeof gSettings);
  PrepareRun();
  char value[4096];
  ASSERT_TRUE(os::GetEnvironment("sfxcmd", value, sizeof value));
  EXPECT_STREQ(value, os::CommandLine());  // no -p: exactly as the system returned it
  ASSERT_TRUE(os::GetEnvironment("sfxname", value, sizeof value));
  EXPECT_STREQ(value, gSettings.ModulePath);
  EXPECT_NE(gSettings.ModulePath[0], 0);
#ifndef _WIN32
  EXPECT_STREQ(value, gSettings.ModulePath);
  EXPECT_STREQ(os::CommandLine(), "\"C:\\dir with space\\setup.exe\" -s2 \"-dD:\\Target Folder\"");
  EXPECT_EQ(gSettings.SilentMode, 2);
  EXPECT_STREQ(gSettings.DestinationPath, "D:\\Target Folder");
#endif
  memset(&gSettings, 0, sizeof gSettings);
}

// Programs that the run starts read "sfxcmd"; a password given with -p must
// not reach them. Everything else stays as the system gave it.
TEST(Startup, PasswordValueMaskedInPublishedCommandLine) {
  struct Case {
    const char* line;
    const char* published;
  } cases[] = {
      {"setup.exe -psecret -s", "setup.exe -p*** -s"},
      {"\"C:\\a b\\setup.exe\" \"-pmy secret\" -dC:\\x", "\"C:\\a b\\setup.exe\" -p*** -dC:\\x"},
      {"setup.exe /P\"two words\"", "setup.exe /P***"},
      {"setup.exe -p", "setup.exe -p***"},
      {"setup.exe  -s2\t-sp\"-q -x\"", "setup.exe  -s2\t-sp\"-q -x\""},  // setup parameters stay
      {"-psetup.exe -pw", "-psetup.exe -p***"},  // the program name is never a switch
      {"setup.exe", "setup.exe"},
  };
  for (const Case& c : cases) {
    char out[256];
    MaskPasswordSwitches(c.line, out, sizeof out);
    EXPECT_STREQ(out, c.published) << c.line;
  }
  char small[8];
  MaskPasswordSwitches("a.exe -pverylongsecret", small, sizeof small);
  EXPECT_STREQ(small, "a.exe -");
}

}  // namespace
}  // namespace kez
