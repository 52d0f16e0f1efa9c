// Whole installer scripts, with the passes and steps in the order the start
// dialog runs them and a copy of the recording helper standing in for the
// extracted files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "os/process.h"
#include "os/registry.h"
#include "script/setup_programs.h"
#include "script/shortcuts.h"
#include "script_test_util.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;

std::string ProbeProgram() {
  char self[kMaxPath];
  os::ModuleFileName(self, sizeof self);
  return (fs::path(self).parent_path() / "script_probe.exe").string();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits (bounded) until the helper has written its record.
std::string WaitForLog(const std::string& path) {
  for (int i = 0; i < 1000; i++) {
    std::string text = ReadText(path);
    if (text.find("sfxname=") != std::string::npos) return text;
    os::Sleep(10);
  }
  return ReadText(path);
}

// The Install command: the destination from the combo box (or the current
// folder the dialog starts with), the temporary folder made, folders created
// and entered, the destination remembered, the passes around the extraction,
// and at the end the temporary folder removed. Returns the destination used.
std::string Install(ScriptRun& run, const std::string& startFolder,
                    const std::vector<std::string>& files) {
  run.SetUpPasses();
  char destination[kMaxPath];
  strcpy(destination, run.ui.destinationText.empty() ? startFolder.c_str()
                                                      : run.ui.destinationText.c_str());
  if (run.settings.TempMode && !CreateTempFolder(run.ui, destination)) return "";
  fs::create_directories(destination);
  if (!os::SetCurrentFolder(destination)) return "";
  WriteSavedPath(destination, run.settings);
  run.Pass(ScriptPass::PresetupPass);
  run.Pass(ScriptPass::DeletePass);
  for (const std::string& file : files) fs::copy_file(ProbeProgram(), file, fs::copy_options::overwrite_existing);
  run.Pass(ScriptPass::ShortcutPass);
  if (run.ui.stopState == StopRunning && run.ui.ErrorLineCount() == 0)
    run.Pass(ScriptPass::SetupPass);
  if (run.settings.TempMode) RemoveTempFolder(run.settings);
  return destination;
}

std::string ProgramFiles() {
  char folder[kMaxPath];
  if (!os::ReadRegistryText(os::RegistryHive::LocalMachine,
                            "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
                            folder, sizeof folder))
    return "";
  return std::string(folder) + "\\";
}

TEST(InstallFlow, DemoScript) {
  TempDir work;
  CurrentFolder current(work.Path());
  std::string app = "DemoApp" + fs::path(work.Path()).filename().string();
  std::string expected = ProgramFiles() + app;  // relative where there is none
  fs::path folder = fs::absolute(expected);
  fs::create_directories(folder);
  std::ofstream(folder / "stale.old") << "old";
  std::ofstream(folder / "keep.txt") << "keep";
  ScopedVariable log("KEZ_PROBE_LOG", work.File("probe.log"));
  ScopedVariable sfxname("sfxname", "Z:\\installer.exe");

  std::string script =
      "Path=" + app + "\r\n"
      "Silent=1\r\n"
      "Overwrite=1\r\n"
      "Delete=*.old\r\n"
      "Setup=probe.exe \"arg one\" two\r\n";
#ifdef _WIN32
  std::string subfolder = "Tools" + app;
  script += "Shortcut=D, \"probe.exe\", \"\", \"A probe\", \"" + app + "\"\r\n";
  script += "Shortcut=P, \"probe.exe\", \"" + subfolder + "\", \"A tool\", \"Tool\"\r\n";
#endif
  ScriptRun run(script);
  std::string destination = Install(run, work.Path(), {"probe.exe"});
  EXPECT_EQ(destination, expected);
  EXPECT_EQ(run.settings.SilentMode, 1);
  EXPECT_TRUE(run.settings.OverwriteAll);
  EXPECT_TRUE(run.ui.lines.empty()) << run.ui.AllText();
  EXPECT_FALSE(fs::exists(folder / "stale.old"));
  EXPECT_TRUE(fs::exists(folder / "keep.txt"));

  std::string record = WaitForLog(work.File("probe.log"));
  EXPECT_NE(record.find("arg=arg one\narg=two\n"), std::string::npos) << record;
  EXPECT_NE(record.find("sfxname=Z:\\installer.exe"), std::string::npos) << record;
  char here[kMaxPath];
  os::GetCurrentFolder(here, sizeof here);
  EXPECT_NE(record.find(std::string("cwd=") + here + "\n"), std::string::npos) << record;

#ifdef _WIN32
  char desktop[kMaxPath], programs[kMaxPath];
  ASSERT_TRUE(os::SpecialFolderPath(os::kFolderDesktop, desktop, sizeof desktop));
  ASSERT_TRUE(os::SpecialFolderPath(os::kFolderPrograms, programs, sizeof programs));
  fs::path desktopLink = fs::path(desktop) / (app + ".lnk");
  fs::path toolFolder = fs::path(programs) / subfolder;
  EXPECT_TRUE(fs::exists(desktopLink));
  EXPECT_TRUE(fs::exists(toolFolder / "Tool.lnk"));
  std::error_code removed;
  fs::remove(desktopLink, removed);
  fs::remove_all(toolFolder, removed);
#endif
  os::SetCurrentFolder(work.Path().c_str());
  // The helper has written its last line; let it end before its folder goes.
  os::Sleep(200);
  std::error_code error;
  fs::remove_all(folder, error);
}

TEST(InstallFlow, TemporaryModeRunsSetupFromAFolderThatGoesAfterwards) {
  TempDir work, temp;
  CurrentFolder current(work.Path());
#ifdef _WIN32
  ScopedVariable tmp("TMP", temp.Path()), tempVariable("TEMP", temp.Path());
#else
  ScopedVariable tmp("TMPDIR", temp.Path());
#endif
  ScopedVariable log("KEZ_PROBE_LOG", work.File("probe.log"));
  ScopedVariable pause("KEZ_PROBE_SLEEP", "200");
  fs::create_directory(temp.File("KezSFX0"));

  ScriptRun run("TempMode\nPath=D:\\NotUsed\nSetup=probe.exe x\n");
  std::string destination = Install(run, work.Path(), {"probe.exe", "data.bin"});
  EXPECT_EQ(fs::path(destination).filename().string(), "KezSFX1");
  EXPECT_EQ(run.settings.SilentMode, 2);
  EXPECT_TRUE(run.ui.lines.empty()) << run.ui.AllText();
  // Waited for (the dialog hidden meanwhile), then the folder was removed.
  std::string record = ReadText(work.File("probe.log"));
  EXPECT_NE(record.find("arg=x\n"), std::string::npos) << record;
  EXPECT_NE(record.find("done"), std::string::npos) << record;
  EXPECT_NE(record.find("KezSFX1"), std::string::npos) << record;
  EXPECT_EQ(run.ui.hideCount, 1);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(fs::exists(temp.File("KezSFX0")));

  // Declined: nothing is made or removed.
  ScriptRun declined("TempMode=Go on?@Demo\nSetup=probe.exe y\n");
  declined.ui.messageBoxAnswers.push_back(MessageBoxResult::No);
  declined.SetUpPasses();
  EXPECT_TRUE(declined.settings.TempModeDeclined);
  EXPECT_EQ(declined.ui.endDialogResult, 1);
}

}  // namespace
}  // namespace kez::test
