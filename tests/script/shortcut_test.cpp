// Shortcut: the target field, and on Windows the shortcut files read back
// through the shell link object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#endif

#include "common/temp_dir.h"
#include "os/shell.h"
#include "script/shortcuts.h"
#include "script_test_util.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;

// The split depends on which files exist, so both programs are created in the current folder
// first. If no part of an unquoted field names a file, the whole field becomes the target, as with
// "missing.exe /x".
TEST(Shortcut, TargetAndArguments) {
  TempDir dest;
  CurrentFolder current(dest.Path());
  std::ofstream("app.exe") << "x";
  std::ofstream("my app.exe") << "x";
  // Spaces between an unquoted target and its arguments are dropped, however many there are; after
  // a closing quote they are kept, hence " -y".
  struct Case {
    const char* field;
    const char* target;
    const char* arguments;
  } cases[] = {
      {"app.exe", "app.exe", ""},
      {"app.exe /x", "app.exe", "/x"},
      {"app.exe   -a b", "app.exe", "-a b"},
      {"app.exe/x", "app.exe", "/x"},
      {"my app.exe -y", "my app.exe", "-y"},  // the last place that exists wins
      {"\"my app.exe\" -y", "my app.exe", " -y"},
      {"\"unclosed", "unclosed", ""},
      {"missing.exe /x", "missing.exe /x", ""},
  };
  for (const Case& c : cases) {
    char target[kMaxPath], arguments[kMaxPath];
    SplitShortcutTarget(c.field, target, arguments);
    // Windows ignores trailing spaces of a name, so "app.exe " exists there
    // too and may end the target; its full path is that of app.exe.
    std::string found = target;
    while (!found.empty() && found.back() == ' ') found.pop_back();
    EXPECT_EQ(found, c.target) << c.field;
    EXPECT_STREQ(arguments, c.arguments) << c.field;
  }
}

#ifndef _WIN32
TEST(Shortcut, NoShortcutsHereIsAnErrorOfTheRun) {
  // The error code is shared by the whole test program, so it is cleared on both sides of the
  // test.
  gErrors.ResetCode();
  ScriptRun run("Shortcut=D, app.exe, , Description, Name");
  // Shortcut lines do nothing in the dialog pass; the error may only appear in ShortcutPass.
  run.Pass(ScriptPass::DialogPass);
  EXPECT_TRUE(run.ui.lines.empty());
  run.Pass(ScriptPass::ShortcutPass);
  ASSERT_EQ(run.ui.ErrorLines().size(), 1u);
  EXPECT_NE(run.ui.ErrorLines()[0].find("app.exe"), std::string::npos);
  EXPECT_EQ(gErrors.Code(), ExitNonFatal);
  gErrors.ResetCode();
}
#endif

#ifdef _WIN32
// iconIndex starts at -1, so an expected 0 must have come from the link file.
struct LinkProperties {
  std::string target, arguments, workingFolder, description, icon;
  int iconIndex = -1;
};

// Loads the link file through the shell's own COM object. Returns true only if the file could be
// loaded, and leaves out unchanged otherwise. Both interfaces are released before CoUninitialize,
// which they must not outlive.
bool ReadLink(const std::string& path, LinkProperties& out) {
  CoInitialize(nullptr);
  IShellLinkA* link = nullptr;
  bool ok = false;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      wchar_t wide[MAX_PATH];
      // IPersistFile takes wide paths only, while the rest of the test uses the ANSI code page.
      MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH);
      if (SUCCEEDED(file->Load(wide, STGM_READ))) {
        char text[MAX_PATH * 2];
        link->GetPath(text, sizeof text, nullptr, SLGP_RAWPATH);
        out.target = text;
        link->GetArguments(text, sizeof text);
        out.arguments = text;
        link->GetWorkingDirectory(text, sizeof text);
        out.workingFolder = text;
        link->GetDescription(text, sizeof text);
        out.description = text;
        link->GetIconLocation(text, sizeof text, &out.iconIndex);
        out.icon = text;
        ok = true;
      }
      file->Release();
    }
    link->Release();
  }
  CoUninitialize();
  return ok;
}

// Gives an empty string when the folder cannot be found, which the test checks before it builds
// paths from it.
std::string Special(int folder) {
  char path[kMaxPath];
  return os::SpecialFolderPath(folder, path, sizeof path) ? path : "";
}

TEST(Shortcut, DesktopAndProgramsWithSubfolder) {
  TempDir dest;
  CurrentFolder current(dest.Path());
  std::ofstream("probe.exe") << "x";
  std::string desktop = Special(os::kFolderDesktop), programs = Special(os::kFolderPrograms);
  ASSERT_FALSE(desktop.empty());
  ASSERT_FALSE(programs.empty());
  // The name of the temporary folder is part of the subfolder, which keeps the links of this run
  // apart from others in the user's real Start menu and desktop.
  std::string subfolder = "KezTest" + fs::path(dest.Path()).filename().string();
  fs::path desktopLink = fs::path(desktop) / "A Probe.lnk";
  fs::path toolLink = fs::path(programs) / subfolder / "Tool.LNK";
  fs::path plainLink = fs::path(desktop) / (subfolder + " probe.exe.lnk");
  std::error_code error;
  // This link has a fixed name, so one left by an earlier run could hide that nothing was created.
  // The error_code keeps a missing file from throwing.
  fs::remove(desktopLink, error);

  // The first line has quoted fields and no subfolder; the second has a lower-case folder letter,
  // arguments, a subfolder and an icon.
  ScriptRun run(
      "Shortcut=D, \"probe.exe\", \"\", \"A probe\", \"A Probe\"\n"
      "Shortcut=p, probe.exe /x, " + subfolder + ", A tool, Tool.LNK, probe.exe\n");
  run.Pass(ScriptPass::ShortcutPass);
  EXPECT_TRUE(run.ui.lines.empty()) << run.ui.AllText();

  std::string full = (fs::path(dest.Path()) / "probe.exe").string();
  LinkProperties link;
  ASSERT_TRUE(ReadLink(desktopLink.string(), link));
  // Compared as files, not as text, because the link may spell the same path differently.
  EXPECT_TRUE(fs::equivalent(link.target, full)) << link.target;
  EXPECT_EQ(link.arguments, "");
  EXPECT_TRUE(fs::equivalent(link.workingFolder, dest.Path())) << link.workingFolder;
  EXPECT_EQ(link.description, "A probe");

  ASSERT_TRUE(fs::exists(toolLink));  // no second extension
  LinkProperties tool;
  ASSERT_TRUE(ReadLink(toolLink.string(), tool));
  EXPECT_TRUE(fs::equivalent(tool.target, full)) << tool.target;
  EXPECT_EQ(tool.arguments, "/x");
  EXPECT_EQ(tool.description, "A tool");
  EXPECT_EQ(tool.icon, "probe.exe");
  EXPECT_EQ(tool.iconIndex, 0);

  // No name: the name part of the target field, plus ".lnk".
  const char* fields[6] = {"D", "probe.exe", "", "", "", ""};
  std::string named = subfolder + " probe.exe";
  // The file must exist, otherwise the space in its name would leave the split between target and
  // arguments untested.
  std::ofstream(named) << "x";
  // fields keeps only the pointer, so named has to stay alive and unchanged until CreateShortcut
  // returns.
  fields[1] = named.c_str();
  EXPECT_TRUE(CreateShortcut(fields));
  EXPECT_TRUE(fs::exists(plainLink));

  // These links lie outside dest, so they have to be removed by hand.
  fs::remove(desktopLink, error);
  fs::remove(plainLink, error);
  fs::remove_all(fs::path(programs) / subfolder, error);
}
#endif

}  // namespace
}  // namespace kez::test
