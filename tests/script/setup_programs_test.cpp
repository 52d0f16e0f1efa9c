// Setup and Presetup with a recording helper program, temporary mode and
// Delete, on the real file system (natively and under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/temp_dir.h"
#include "os/process.h"
#include "os/shell.h"
#include "script/setup_programs.h"
#include "script_test_util.h"
#include "support/path_utils.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;

// Looks beside the running test executable, not in the current folder, because the fixture makes
// another folder current before it copies the helper.
std::string ProbeProgram() {
  char self[kMaxPath];
  os::ModuleFileName(self, sizeof self);
  return (fs::path(self).parent_path() / "script_probe.exe").string();
}

std::string CurrentFolderName() {
  char folder[kMaxPath];
  os::GetCurrentFolder(folder, sizeof folder);
  return folder;
}

// A destination folder made current, holding the helper as probe.exe and as
// "my probe.exe", and a log the helper writes to.
class SetupProgramTest : public ::testing::Test {
 protected:
  SetupProgramTest()
      : current_(dest_.Path()),
        log_(dest_.File("probe.log")),
        logVariable_("KEZ_PROBE_LOG", log_),
        sfxname_("sfxname", "C:\\Downloads\\installer.exe"),
        sfxcmd_("sfxcmd", "-s2 -dsomewhere") {
    fs::copy_file(ProbeProgram(), dest_.File("probe.exe"));
    fs::copy_file(ProbeProgram(), dest_.File("my probe.exe"));
  }

  // The records of the helper's runs; each starts with "start".
  std::vector<std::vector<std::string>> Runs() const {
    // A log that does not exist yet reads as no lines and gives an empty list, so "nothing was
    // started" can be tested without a special case.
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "start") runs.emplace_back();
      // The "start" line only opens a record and is not stored; lines before the first "start" are
      // dropped.
      if (!runs.empty() && line != "start") runs.back().push_back(line);
    }
    return runs;
  }
  // Waits (bounded) for a run of a program that is not waited for.
  std::vector<std::vector<std::string>> RunsAfterStart(size_t count) const {
    // Polls up to 1000 times with a 10 ms sleep, so about ten seconds at most. The last record
    // must hold four lines after "start", which keeps a run that has only begun to write from
    // being returned. The count has to be at least 1, because runs.back() needs a record.
    for (int i = 0; i < 1000; i++) {
      auto runs = Runs();
      if (runs.size() >= count && runs.back().size() >= 4) return runs;
      os::Sleep(10);
    }
    // After the time limit the log is returned as it stands, so the caller has to check the number
    // of runs itself.
    return Runs();
  }
  // Keeps the order of the log and strips the four characters of "arg=": the line "arg=/S" gives
  // "/S", and a bare "arg=" gives an empty argument.
  static std::vector<std::string> Arguments(const std::vector<std::string>& run) {
    std::vector<std::string> arguments;
    for (const std::string& line : run)
      if (line.rfind("arg=", 0) == 0) arguments.push_back(line.substr(4));
    return arguments;
  }
  // The "=" belongs to the comparison, so a key does not match a longer key that begins with it.
  // "(missing)" tells an absent line from one with an empty value.
  static std::string Value(const std::vector<std::string>& run, const std::string& key) {
    for (const std::string& line : run)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "(missing)";
  }

  // The order of these members matters. dest_ is built first because current_ and log_ take their
  // paths from it, and log_ comes before the variable that carries it. Destruction runs backwards:
  // the variables are restored, then the old current folder, and only then does dest_ go away.
  TempDir dest_;
  CurrentFolder current_;
  std::string log_;
  ScopedVariable logVariable_, sfxname_, sfxcmd_;
  RunSettings settings_{};
  ScriptedUi ui_;
};

TEST(SetupCommand, ProgramAndParametersSplit) {
  // Without quotes the name ends at a space, which is dropped, or at a slash, which stays with the
  // parameters. After a closing quote the rest is kept as it is, so "/S" keeps its leading space
  // there. A quote that opens inside the text stays in the program name, while the closing one is
  // removed.
  struct Case {
    const char* text;
    const char* program;
    const char* parameters;
  } cases[] = {
      {"setup.exe /S", "setup.exe", "/S"},
      {"setup.exe/S", "setup.exe", "/S"},
      {"\"my setup.exe\" /S", "my setup.exe", " /S"},
      {"\"my setup.exe\"/S", "my setup.exe", "/S"},
      {"\"unclosed name /S", "unclosed name /S", ""},
      {"C:\\\"a b\"\\x.exe y", "C:\\\"a b", "\\x.exe y"},
      {"driver.inf", "driver.inf", ""},
  };
  for (const Case& c : cases) {
    char text[kMaxPath], parameters[kMaxPath];
    // Works on a writable copy, so c.text is still intact for the failure message.
    strcpy(text, c.text);
    EXPECT_STREQ(SplitSetupCommand(text, parameters), c.program) << c.text;
    EXPECT_STREQ(parameters, c.parameters) << c.text;
  }
}

TEST_F(SetupProgramTest, ProgramAndParameters) {
  // In the fifth case SetupParameters replaces the parameters of the command: "/S" is not among
  // the expected arguments, only "/q" and "from sp" are.
  struct Case {
    const char* text;
    const char* setupParameters;
    std::vector<std::string> arguments;
  } cases[] = {
      {"probe.exe \"arg one\" two", "", {"arg one", "two"}},
      {"probe.exe/S", "", {"/S"}},
      {"\"my probe.exe\" /S x", "", {"/S", "x"}},
      {"\"my probe.exe\"/S", "", {"/S"}},
      {"probe.exe /S", "/q \"from sp\"", {"/q", "from sp"}},
      {"probe.exe", "", {}},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    // Copied for the empty string too, otherwise the last case would still run with the parameters
    // of the case before it.
    strcpy(settings_.SetupParameters, c.setupParameters);
    char text[kMaxPath];
    strcpy(text, c.text);
    // Presetup programs are waited for.
    ASSERT_EQ(RunSetupProgram(ui_, text, true, settings_), SetupResult::Started) << c.text;
    auto runs = Runs();
    // The log grows over the whole loop, so the third case expects three runs and looks at the
    // last one. No polling is needed, as the call returns after the program has ended.
    ASSERT_EQ(runs.size(), ++count) << c.text;
    EXPECT_EQ(Arguments(runs.back()), c.arguments) << c.text;
    EXPECT_EQ(Value(runs.back(), "cwd"), CurrentFolderName());
    EXPECT_EQ(Value(runs.back(), "sfxname"), "C:\\Downloads\\installer.exe");
    EXPECT_EQ(Value(runs.back(), "sfxcmd"), "-s2 -dsomewhere");
  }
  // The dialog was hidden while each one ran.
  EXPECT_EQ(ui_.hideCount, static_cast<int>(count));
  EXPECT_EQ(ui_.showCount, static_cast<int>(count));
  EXPECT_TRUE(ui_.dialogVisible);
}

TEST_F(SetupProgramTest, SetupThroughTheScript) {
  // The two Presetup names cover a missing program with and without an extension. The Setup line
  // comes first in the script but must wait for its own pass: neither PresetupPass nor DeletePass
  // may start it.
  ScriptRun run(
      "Setup=probe.exe \"arg one\" two\n"
      "Presetup=nosuch.exe\n"       // missing: skipped without a word
      "Presetup=nosuch\n");
  run.Pass(ScriptPass::PresetupPass);
  run.Pass(ScriptPass::DeletePass);
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(run.ui.lines.empty());
  run.Pass(ScriptPass::SetupPass);
  // The program is still running or just starting when the pass returns, so the log has to be
  // polled here.
  auto runs = RunsAfterStart(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Arguments(runs[0]), (std::vector<std::string>{"arg one", "two"}));
  // Not in temporary mode: not waited for, the dialog stays.
  EXPECT_EQ(run.ui.hideCount, 0);
}

TEST_F(SetupProgramTest, TemporaryModeWaitsForSetup) {
  // Keeps the helper busy for a while, so that a call that did not wait would return well before
  // the helper's last line.
  ScopedVariable pause("KEZ_PROBE_SLEEP", "300");
  settings_.TempMode = true;
  char text[] = "probe.exe";
  // The third argument is false, as for a plain Setup program, so TempMode is the only reason to
  // wait here.
  ASSERT_EQ(RunSetupProgram(ui_, text, false, settings_), SetupResult::Started);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  // The log is read once, without polling: "done" can only be relied on if the call waited for the
  // end of the helper.
  EXPECT_EQ(runs[0].back(), "done");
  EXPECT_EQ(ui_.hideCount, 1);
  EXPECT_TRUE(ui_.dialogVisible);
}

TEST_F(SetupProgramTest, TooLongOrEmptyIsIgnored) {
  // The ten characters of "probe.exe " and 1004 more make 1014. The program itself exists, so the
  // length is what gets the command skipped, not a missing file.
  std::string text = "probe.exe " + std::string(1004, 'x');
  EXPECT_EQ(text.size(), 1014u);
  EXPECT_EQ(RunSetupProgram(ui_, text.data(), true, settings_), SetupResult::Skipped);
  char empty[] = "";
  EXPECT_EQ(RunSetupProgram(ui_, empty, false, settings_), SetupResult::Skipped);
  EXPECT_TRUE(Runs().empty());
}

#ifndef _WIN32
// (On Windows the second attempt lets the shell show its own error box.)
TEST_F(SetupProgramTest, ProgramThatCannotStartIsAnErrorOfTheRun) {
  // gErrors is shared by the whole test program, so the code is cleared before the check and again
  // afterwards to keep it out of other tests.
  gErrors.ResetCode();
  ScriptRun run("Setup=nosuch.exe /S");
  run.Pass(ScriptPass::SetupPass);
  ASSERT_EQ(run.ui.ErrorLines().size(), 1u);
  // The message carries the whole command with its parameters, not just the program name.
  EXPECT_NE(run.ui.ErrorLines()[0].find("nosuch.exe /S"), std::string::npos);
  EXPECT_EQ(gErrors.Code(), ExitNonFatal);
  gErrors.ResetCode();
}
#endif

#ifdef _WIN32
// An .inf file is started with the verb "Install": its DefaultInstall section
// writes a registry value.
TEST_F(SetupProgramTest, InfFileIsInstalled) {
  const char* key = "Software\\KezScriptTest";
  // A value left by an earlier run would let the test pass without any installation, so the key
  // goes first.
  RegDeleteKeyA(HKEY_CURRENT_USER, key);
  std::ofstream("driver.inf") << "[Version]\r\nSignature=\"$Windows NT$\"\r\n\r\n"
                                 "[DefaultInstall]\r\nAddReg=Keys\r\n\r\n"
                                 "[Keys]\r\nHKCU,\"Software\\KezScriptTest\",\"Installed\",0,\"yes\"\r\n";
  char text[] = "driver.inf";
  ASSERT_EQ(RunSetupProgram(ui_, text, true, settings_), SetupResult::Started);
  char value[16] = {};
  // One byte less than the buffer, which starts zeroed, so value stays terminated even if the
  // registry data is not.
  DWORD size = sizeof value - 1;
  HKEY opened;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &opened), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(opened, "Installed", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(opened);
  EXPECT_STREQ(value, "yes");
  RegDeleteKeyA(HKEY_CURRENT_USER, key);
}

TEST_F(SetupProgramTest, PresetupNameWithoutExtension) {
  // Unlike "nosuch" in the script test above, this name without extension has a match: probe.exe
  // in the current folder.
  char text[] = "probe -x";
  ASSERT_EQ(RunSetupProgram(ui_, text, true, settings_), SetupResult::Started);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Arguments(runs[0]), std::vector<std::string>{"-x"});
}
#endif

// ---- Temporary mode --------------------------------------------------------

class TempModeTest : public ::testing::Test {
 protected:
  // Sends the search for the system's temporary folder to temp_, so the numbered folders appear
  // where the test can see them. temp_ is declared before the variables because they read its
  // path.
  TempModeTest()
#ifdef _WIN32
      : tmp_("TMP", temp_.Path()), temp2_("TEMP", temp_.Path())
#else
      : tmp_("TMPDIR", temp_.Path())
#endif
  {
  }
  std::string Name(int n) const { return temp_.File("KezSFX" + std::to_string(n)); }

  TempDir temp_;
  ScopedVariable tmp_;
#ifdef _WIN32
  ScopedVariable temp2_;
#endif
};

// Compares the folders themselves, not their spelling, since one folder can be reached by several
// paths. With the error_code a missing path gives false and does not throw.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

TEST_F(TempModeTest, FirstFreeNumberAndAtomicCreation) {
  // Number 0 is taken, so the first free name is number 1.
  fs::create_directory(Name(0));
  ScriptRun run("TempMode\nPath=D:\\Ignored");
  run.SetUpPasses();
  EXPECT_TRUE(run.settings.TempMode);
  ASSERT_FALSE(run.ui.destinationText.empty());
  // TempPass comes after Path's DialogPass, so the temporary folder wins.
  EXPECT_EQ(fs::path(run.ui.destinationText).filename().string(), "KezSFX1");
  EXPECT_FALSE(fs::exists(Name(1)));  // not created until Install
  EXPECT_TRUE(run.ui.messageBoxes.empty());

  // Someone takes the chosen name meanwhile: Install creates the next one.
  std::ofstream(Name(1)) << "planted";
  char destination[kMaxPath];
  strcpy(destination, run.ui.destinationText.c_str());
  // The buffer is both input and output: it goes in with KezSFX1 and comes back with KezSFX2, and
  // the destination shown in the dialog follows it.
  ASSERT_TRUE(CreateTempFolder(run.ui, destination));
  EXPECT_EQ(fs::path(destination).filename().string(), "KezSFX2");
  EXPECT_EQ(run.ui.destinationText, destination);
  EXPECT_TRUE(fs::is_directory(Name(2)));
  EXPECT_TRUE(fs::is_empty(Name(2)));

  // A free name is created as it is.
  ScriptedUi ui;
  strcpy(destination, Name(5).c_str());
  ASSERT_TRUE(CreateTempFolder(ui, destination));
  EXPECT_EQ(std::string(destination), Name(5));
  // The name did not change, so the dialog's destination is left alone.
  EXPECT_TRUE(ui.destinationText.empty());
}

TEST_F(TempModeTest, RemovedAtTheEndOnlyWhenNamedSo) {
  // TempMode stays false throughout; the name of the current folder and TempModeDeclined decide
  // whether it is removed.
  RunSettings settings{};
  std::string other = temp_.File("Other");
  for (const std::string& folder : {Name(3), other}) {
    // The nested file makes sure that a removal has to take the whole tree, not just an empty
    // folder.
    fs::create_directories(fs::path(folder) / "sub");
    std::ofstream(fs::path(folder) / "sub" / "file.txt") << "x";
  }
  {
    // RemoveTempFolder gets no path and acts on the current folder, so each block enters the
    // folder it is about.
    CurrentFolder inside(other);
    RemoveTempFolder(settings);
    EXPECT_TRUE(fs::exists(other));
  }
  {
    CurrentFolder inside(Name(3));
    settings.TempModeDeclined = true;
    RemoveTempFolder(settings);
    EXPECT_TRUE(fs::exists(Name(3)));
    settings.TempModeDeclined = false;
    RemoveTempFolder(settings);
    EXPECT_FALSE(fs::exists(Name(3)));
    // A folder that is current has to be left before it can go, and the run ends up in its parent.
    EXPECT_TRUE(SameFile(CurrentFolderName(), temp_.Path()));
  }
}

TEST_F(TempModeTest, Question) {
  // A comma separates question and caption before "@" is considered, so "Ask@Caption,with comma"
  // keeps the "@" in the question. An "@" with nothing after it also stays in the question. A
  // third comma field is dropped, and a written "\n" becomes a line break.
  struct Case {
    const char* value;
    bool silentFromCommandLine;
    const char* question;  // null: no question
    const char* caption;
  } cases[] = {
      {"Extract to a temporary folder?@Demo", false, "Extract to a temporary folder?", "Demo"},
      {"Line one\\nline two,Demo, ignored", false, "Line one\nline two", "Demo"},
      {"Ask@Caption,with comma", false, "Ask@Caption", "with comma"},
      {"Ask@", false, "Ask@", ""},
      {"Just asking", false, "Just asking", ""},
      {"Ask@Demo", true, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    for (bool yes : {true, false}) {
      ScriptRun run(std::string("TempMode=") + c.value);
      run.settings.SilentFromCommandLine = c.silentFromCommandLine;
      // The answer is queued for the cases without a question too; there it must stay unused.
      run.ui.messageBoxAnswers.push_back(yes ? MessageBoxResult::Yes : MessageBoxResult::No);
      run.SetUpPasses();
      bool asked = c.question != nullptr;
      ASSERT_EQ(run.ui.messageBoxes.size(), asked ? 1u : 0u) << c.value;
      if (asked) {
        EXPECT_EQ(run.ui.messageBoxes[0], c.question);
        EXPECT_EQ(run.ui.messageBoxCaptions[0], c.caption);
      }
      // No question counts as consent: only a No to a question that was really shown declines
      // temporary mode and ends the dialog with 1.
      bool declined = asked && !yes;
      EXPECT_EQ(run.settings.TempModeDeclined, declined) << c.value;
      EXPECT_EQ(run.ui.stopState, declined ? StopCancelled : StopRunning);
      EXPECT_EQ(run.ui.endDialogResult, declined ? 1 : -1);
    }
  }
  // The question is cut at 2048 characters.
  ScriptRun run("TempMode=" + std::string(3000, 'q') + "@T");
  run.SetUpPasses();
  ASSERT_EQ(run.ui.messageBoxes.size(), 1u);
  EXPECT_EQ(run.ui.messageBoxes[0].size(), 2048u);
}

// ---- Delete ----------------------------------------------------------------

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Where a wildcard Delete deletes no folder.
TEST(DeleteByMask, RootFolders) {
  // Drives and network shares count as roots with or without the trailing backslash; one folder
  // below them no longer does.
  for (const char* root : {"C:\\", "C:", "\\\\server\\share", "\\\\server\\share\\", "/", "\\"})
    EXPECT_TRUE(IsRootFolder(root)) << root;
  for (const char* folder : {"C:\\App", "\\\\server\\share\\App", "/tmp", "D:\\a\\b"})
    EXPECT_FALSE(IsRootFolder(folder)) << folder;
}

TEST(DeleteByMask, WildcardsFoldersAndSubfolderMasks) {
  TempDir dest;
  CurrentFolder current(dest.Path());
  fs::path root(dest.Path());
  // "*.old" has to take the folder sub.old with its content but must not descend into nested, so
  // y.old there survives. Only x.old is named with its folder, and its backslash has to work as a
  // separator on each platform.
  for (const char* name : {"a.old", "b.old", "keep.txt", "nested/x.old", "nested/y.old",
                           "sub.old/inside.txt"}) {
    fs::create_directories((root / name).parent_path());
    Touch(root / name);
  }
  fs::permissions(root / "b.old", fs::perms::owner_read);  // read-only goes too
  ScriptRun run("Delete=*.old\nDelete=nested\\x.old\nDelete=missing*.txt");
  // Delete lines wait for DeletePass; the earlier pass must leave the files alone.
  run.Pass(ScriptPass::PresetupPass);
  EXPECT_TRUE(fs::exists(root / "a.old"));
  run.Pass(ScriptPass::DeletePass);
  for (const char* gone : {"a.old", "b.old", "sub.old", "nested/x.old"})
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  for (const char* kept : {"keep.txt", "nested/y.old"}) EXPECT_TRUE(fs::exists(root / kept)) << kept;
  EXPECT_TRUE(run.ui.lines.empty());
}

#ifdef _WIN32
TEST(DeleteByMask, FilesInUse) {
  TempDir dest;
  CurrentFolder current(dest.Path());
  fs::path root(dest.Path());
  Touch(root / "open.old");
  Touch(root / "other.old");
  // A running program cannot be deleted but can be renamed: it moves out of
  // the way to the first free "<name>.<n>.tmp".
  fs::copy_file(ProbeProgram(), root / "running.old");
  // Number 0 is occupied, so the rename has to go on to number 1.
  Touch(root / "running.old.0.tmp");
  ScopedVariable log("KEZ_PROBE_LOG", (root / "probe.log").string());
  ScopedVariable pause("KEZ_PROBE_SLEEP", "5000");
  os::StartRequest request;
  std::string running = (root / "running.old").string();
  // The request holds only a pointer, so the string running must outlive the call to StartProgram.
  request.program = running.c_str();
  os::ProcessHandle process;
  ASSERT_TRUE(os::StartProgram(request, &process));
  // The log file shows that the helper is really running; the wait is limited to about five
  // seconds.
  for (int i = 0; i < 500 && !fs::exists(root / "probe.log"); i++) os::Sleep(10);

  // FILE_SHARE_DELETE is left out, so Windows refuses both deleting and renaming the file while
  // this handle is open.
  HANDLE held = CreateFileA((root / "open.old").string().c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  DeleteByMask("*.old");
  EXPECT_FALSE(fs::exists(root / "other.old"));
  EXPECT_TRUE(fs::exists(root / "open.old"));  // held open without sharing: stays
  EXPECT_FALSE(fs::exists(root / "running.old"));
  EXPECT_TRUE(fs::exists(root / "running.old.1.tmp"));
  // ... and is registered for deletion at the next restart.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager",
                          0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  std::vector<char> pending(65536);
  DWORD size = static_cast<DWORD>(pending.size() - 2);
  LONG result = RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(pending.data()), &size);
  RegCloseKey(key);
  ASSERT_EQ(result, ERROR_SUCCESS);
  // The value is a list of strings separated by zero bytes. Building the string with its size lets
  // find look past the first entry.
  std::string entries(pending.data(), size);
  EXPECT_NE(entries.find("running.old.1.tmp"), std::string::npos);
  CloseHandle(held);
  // Ends the helper before its pause is over and waits for it, so that its program file is no
  // longer in use when dest is destroyed.
  TerminateProcess(reinterpret_cast<HANDLE>(process), 0);
  WaitForProcess(process);
  os::CloseProcess(process);
}
#endif

}  // namespace
}  // namespace kez::test
