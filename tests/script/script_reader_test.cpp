// The script reader (lines, fields, blocks, escapes) and the commands that
// act on the run settings and the start dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/temp_dir.h"
#include "os/registry.h"
#include "script/shortcuts.h"
#include "script_test_util.h"
#include "support/memory.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

// Every line of a script as "name|value" ("name" alone without '=').
std::vector<std::string> ReadAllLines(const std::string& script) {
  std::vector<std::string> lines;
  char name[kScriptBufferSize], value[kScriptBufferSize];
  const char* position = script.c_str();
  bool tooLong, hasEquals;
  while ((position = ReadScriptLine(position, name, value, kScriptBufferSize, &tooLong,
                                    &hasEquals)) != nullptr)
    lines.push_back(hasEquals ? std::string(name) + "|" + value : std::string(name));
  return lines;
}

TEST(ScriptLines, LineEndsAllReadAlike) {
  const std::vector<std::string> expected = {"Title|a", "Silent", "Path|x=y"};
  for (const char* script : {"Title=a\r\nSilent\r\nPath=x=y\r\n", "Title=a\nSilent\nPath=x=y\n",
                             "Title=a\nSilent\nPath=x=y"})
    EXPECT_EQ(ReadAllLines(script), expected) << script;
  // A lone CR takes the character after it with it.
  EXPECT_EQ(ReadAllLines("Title=a\rXSilent\r\r\n"), (std::vector<std::string>{"Title|a", "Silent", ""}));
  EXPECT_EQ(ReadAllLines("Title=a\rXPath=b\r"), (std::vector<std::string>{"Title|a", "Path|b"}));
  EXPECT_EQ(ReadAllLines("\n\nA"), (std::vector<std::string>{"", "", "A"}));
  EXPECT_TRUE(ReadAllLines("").empty());
}

TEST(ScriptLines, OverlongLineIsCutAndItsRestIsTheNextLine) {
  std::string script = std::string(5000, 'a') + "\nB";
  char name[kScriptBufferSize], value[kScriptBufferSize];
  bool tooLong, hasEquals;
  const char* next = ReadScriptLine(script.c_str(), name, value, kScriptBufferSize, &tooLong, &hasEquals);
  EXPECT_TRUE(tooLong);
  EXPECT_EQ(strlen(name), 4095u);
  next = ReadScriptLine(next, name, value, kScriptBufferSize, &tooLong, &hasEquals);
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(std::string(name), std::string(905, 'a'));
  // A line of exactly 4095 characters is whole.
  script = std::string(4095, 'b') + "\nB";
  next = ReadScriptLine(script.c_str(), name, value, kScriptBufferSize, &tooLong, &hasEquals);
  EXPECT_FALSE(tooLong);
  ReadScriptLine(next, name, value, kScriptBufferSize, &tooLong, &hasEquals);
  EXPECT_STREQ(name, "B");
  // The '=' of a cut line's rest starts the value of the next line.
  script = std::string(4095, 'c') + "=v";
  EXPECT_EQ(ReadAllLines(script).back(), "|v");
}

TEST(ScriptLines, ValuesAreExpandedNamesAreNot) {
  ScopedVariable variable("KEZ_SCRIPT_WORD", "xyz");
  EXPECT_EQ(ReadAllLines("%KEZ_SCRIPT_WORD%=[%KEZ_SCRIPT_WORD%] %KEZ_NO_SUCH_VARIABLE%"),
            (std::vector<std::string>{"%KEZ_SCRIPT_WORD%|[xyz] %KEZ_NO_SUCH_VARIABLE%"}));
  // Without a value buffer '=' is text and nothing is expanded.
  char name[kScriptBufferSize];
  bool tooLong, hasEquals;
  ReadScriptLine("a=%KEZ_SCRIPT_WORD%", name, nullptr, kScriptBufferSize, &tooLong, &hasEquals);
  EXPECT_STREQ(name, "a=%KEZ_SCRIPT_WORD%");
  EXPECT_FALSE(hasEquals);
  // An expansion that does not fit the 4096-byte area gives an empty value.
  ScopedVariable wide("KEZ_SCRIPT_WIDE", std::string(3000, 'w'));
  EXPECT_EQ(ReadAllLines("Text=%KEZ_SCRIPT_WIDE%%KEZ_SCRIPT_WIDE%"), (std::vector<std::string>{"Text|"}));
}

std::vector<std::string> Fields(const std::string& value) {
  std::vector<std::string> fields;
  char field[kScriptBufferSize];
  const char* position = value.c_str();
  for (int i = 0; i < 6; i++) {
    position = SplitField(position, field);
    fields.push_back(field);
  }
  while (!fields.empty() && fields.back().empty()) fields.pop_back();
  return fields;
}

TEST(ScriptFields, QuotesAndCommas) {
  struct Case {
    const char* value;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,  \tb", {"a", "b"}},                       // blanks after a comma go
      {" a ,b", {" a ", "b"}},                        // blanks before it stay
      {"\"x,y\",z", {"x,y", "z"}},                    // a quoted comma is text
      {"\"C:\\My Dir\\app.exe\" -x,Tools", {"C:\\My Dir\\app.exe -x", "Tools"}},
      {"a\"b", {"a\"b"}},                             // a lone quote is text
      {"\"\",x", {"", "x"}},                          // empty quoted field
      {"a\"\"b,\"c\"\"d\"", {"a\"b", "c\"d"}},        // doubled quotes, outside and inside
      {"\"\"\"\"", {"\"\""}},
      {"1,2,3,4,5,6,7", {"1", "2", "3", "4", "5", "6"}},  // a seventh part is ignored
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.value), c.fields) << c.value;
  char field[kScriptBufferSize] = "x";
  EXPECT_EQ(SplitField(nullptr, field), nullptr);
  EXPECT_STREQ(field, "");
}

std::string Block(const std::string& text) {
  char* block = ReadTextBlock(text.c_str());
  std::string result = block ? block : "(null)";
  HeapFree(block);
  return result;
}

TEST(ScriptBlocks, LinesJoinedUntilTheClosingBrace) {
  EXPECT_EQ(Block("{\nword   \n}\nafter"), "word\r\n");
  EXPECT_EQ(Block("{\n{\na\n{ b\n}\n"), "a\r\n{ b\r\n");  // "{" only before the first line
  EXPECT_EQ(Block("a=%x%\nb"), "a=%x%\r\nb\r\n");        // never closed: to the end
  EXPECT_EQ(Block("}rest\nx"), "");
  EXPECT_EQ(Block(""), "");
  // A cut line goes on without a line break.
  EXPECT_EQ(Block(std::string(5000, 'a') + "\n}"), std::string(5000, 'a') + "\r\n");
  // A line that would take the text past 65531 characters ends it.
  std::string many;
  for (int i = 0; i < 20; i++) many += std::string(4000, 'a' + i) + "\n";
  std::string block = Block(many);
  EXPECT_EQ(block.size(), 16u * 4002u);
  EXPECT_EQ(block.substr(block.size() - 3), "p\r\n");
}

TEST(ScriptEscapes, BackslashPairs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\nb", "a\nb"}, {"\\\\n", "\\n"}, {"\\x\\", "\\x\\"}, {"", ""}, {"\\\\\\n", "\\\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    DecodeEscapes(text.data());
    EXPECT_STREQ(text.c_str(), c.out) << c.in;
  }
}

TEST(ScriptCommands, SilentFromScriptAndCommandLine) {
  struct Case {
    int commandLine;
    const char* script;
    int mode;
  } cases[] = {
      {0, "Silent", 2},      {0, "silent=1", 1},   {0, "SILENT=0", 0},  {0, "Silent=x", 2},
      {0, "Silent= 1", 2},   {0, "Silent=7", 7},   {2, "Silent=1", 1},  {1, "Silent=0", 1},
      {1, "Silent", 1},      {0, "Silent = 1", 0}, {0, " Silent=1", 0}, {0, "Silent1", 0},
      {0, "TempMode", 2},    {1, "TempMode", 1},   {0, "Silent=0\nTempMode", 2},
  };
  for (const Case& c : cases) {
    ScriptRun run(c.script);
    run.settings.SilentMode = c.commandLine;
    run.Pass(ScriptPass::PrePass);
    EXPECT_EQ(run.settings.SilentMode, c.mode) << c.script;
  }
  // Silent=0 before TempMode: silent during PrePass, back to 0 from DialogPass.
  ScriptRun run("Silent=0\nTempMode");
  run.Pass(ScriptPass::PrePass);
  EXPECT_TRUE(run.settings.TempMode);
  run.Pass(ScriptPass::DialogPass);
  EXPECT_EQ(run.settings.SilentMode, 0);
}

TEST(ScriptCommands, Overwrite) {
  struct Case {
    const char* script;
    bool all, skip;
  } cases[] = {
      {"Overwrite", true, false},           {"Overwrite=1", true, false},
      {"Overwrite=2", false, true},         {"Overwrite=0", false, false},
      {"Overwrite=2\nOverwrite=x", false, true}, {"Overwrite=1\nOverwrite=0", false, false},
  };
  for (const Case& c : cases) {
    ScriptRun run(c.script);
    run.Pass(ScriptPass::ShortcutPass);  // acts in every pass
    EXPECT_EQ(run.settings.OverwriteAll, c.all) << c.script;
    EXPECT_EQ(run.settings.SkipExisting, c.skip) << c.script;
  }
}

TEST(ScriptCommands, TextTitleAndLicense) {
  ScriptRun run(
      "Text=a %KEZ_SCRIPT_WORD%\n"
      "Text\n{\nword   \nTitle=New\n}\n"
      "Title=\n"
      "License=Terms\nline 1\n  line 2  \n");
  ScopedVariable variable("KEZ_SCRIPT_WORD", "xyz");
  run.Pass(ScriptPass::PrePass);
  EXPECT_EQ(run.DialogText(), "(none)");
  run.Pass(ScriptPass::DialogPass);
  EXPECT_EQ(run.DialogText(), "a xyz<br>word\r\nTitle=New\r\n");
  // A Title line inside a Text block is a command of its own.
  EXPECT_EQ(run.ui.dialogTitles, (std::vector<std::string>{"New", ""}));
  EXPECT_EQ(run.LicenseText(), "(none)");
  run.Pass(ScriptPass::LicensePass);
  EXPECT_EQ(run.ui.licenseTitles, (std::vector<std::string>{"Terms"}));
  EXPECT_EQ(run.LicenseText(), "line 1\r\n  line 2\r\n");

  ScriptRun bare("License\n{\nTerms\n}\nText=t");
  bare.Pass(ScriptPass::LicensePass);
  EXPECT_TRUE(bare.ui.licenseTitles.empty());
  EXPECT_EQ(bare.LicenseText(), "Terms\r\n");
  EXPECT_EQ(bare.DialogText(), "(none)");
}

// A script of hundreds of thousands of block commands once made each pass
// read a 64 KB block per line; text lines made DialogText copy itself per
// line. Both now end at once, with the texts cut at their limits.
TEST(ScriptCommands, HugeScriptsStayBounded) {
  std::string blocks;
  for (int i = 0; i < 300000; i++) blocks += "License\nText\n";
  ScriptRun run(blocks);
  run.Pass(ScriptPass::DialogPass);
  run.Pass(ScriptPass::LicensePass);
  ASSERT_NE(run.settings.DialogText, nullptr);
  EXPECT_GT(strlen(run.settings.DialogText), 1000000u);
  EXPECT_LE(strlen(run.settings.DialogText), 4u << 20);
  ASSERT_NE(run.settings.LicenseText, nullptr);
  EXPECT_EQ(run.LicenseText().substr(0, 15), "Text\r\nLicense\r\n");

  std::string lines;
  for (int i = 0; i < 200000; i++) lines += "Text=abc\n";
  ScriptRun many(lines);
  many.Pass(ScriptPass::DialogPass);
  EXPECT_EQ(many.DialogText().size(), 200000u * 3 + 199999u * 4);
  EXPECT_EQ(many.DialogText().substr(0, 10), "abc<br>abc");
}

TEST(ScriptCommands, NoScriptNoPass) {
  ScriptRun run("Silent");
  run.settings.ScriptTextLength = 0;
  run.Pass(ScriptPass::PrePass);
  EXPECT_EQ(run.settings.SilentMode, 0);
}

// The program files folder that Path is relative to ("" where there is none).
std::string ProgramFiles() {
  char folder[kMaxPath];
  if (!os::ReadRegistryText(os::RegistryHive::LocalMachine,
                            "Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir",
                            folder, sizeof folder))
    return "";
  return std::string(folder) + "\\";
}

TEST(ScriptPaths, PathCommand) {
#ifdef _WIN32
  EXPECT_EQ(ProgramFiles(), "C:\\Program Files\\");
#endif
  struct Case {
    const char* value;
    std::string path;
  } cases[] = {
      {"DemoApp", ProgramFiles() + "DemoApp"},
      {"\"Demo App\"", ProgramFiles() + "Demo App"},
      {".\\below", "below"},
      {"\\rooted", "\\rooted"},
      {"D:\\Tools", "D:\\Tools"},
      {"\"D:\\Quoted\"", "D:\\Quoted"},
  };
  for (const Case& c : cases) {
    ScriptRun run(std::string("Path=") + c.value);
    run.Pass(ScriptPass::PrePass);
    EXPECT_TRUE(run.ui.destinationText.empty());
    run.Pass(ScriptPass::DialogPass);
    EXPECT_EQ(run.ui.destinationText, c.path) << c.value;
    EXPECT_EQ(run.ui.destinationChoices, std::vector<std::string>{c.path});
    EXPECT_EQ(std::string(run.settings.PathKey), c.path);
  }
  // -d wins.
  ScriptRun run("Path=D:\\Tools");
  strcpy(run.settings.DestinationPath, "E:\\Given");
  run.Pass(ScriptPass::DialogPass);
  EXPECT_TRUE(run.ui.destinationText.empty());
  EXPECT_STREQ(run.settings.PathKey, "");
  // Too long: ignored.
  ScriptRun longer("Path=" + std::string(1100, 'p'));
  longer.Pass(ScriptPass::DialogPass);
  EXPECT_TRUE(longer.ui.destinationChoices.empty());
}

TEST(ScriptPaths, SavedDestinationIsProposedNextTime) {
  TempDir config;
  ScopedVariable home("XDG_CONFIG_HOME", config.Path());  // the settings file on POSIX
  // A destination no earlier run can have remembered.
  std::string proposed = "D:\\KezTest\\" + config.Path().substr(config.Path().size() - 8);
  char name[kMaxPath];
  SavedPathValueName("C:\\Program Files/Tool", name, sizeof name);
  EXPECT_STREQ(name, "C%%Program Files%Tool");

  const std::string script = "Path=" + proposed + "\nSavePath\n";
  {
    ScriptRun first(script);
    first.SetUpPasses();
    EXPECT_TRUE(first.settings.SavePath);
    EXPECT_EQ(first.ui.destinationText, proposed);
    // The user picks another folder; Install remembers it.
    WriteSavedPath("E:\\Chosen", first.settings);
  }
  ScriptRun second(script);
  second.SetUpPasses();
  EXPECT_EQ(second.ui.destinationText, "E:\\Chosen");
  EXPECT_EQ(second.ui.destinationChoices, (std::vector<std::string>{proposed, "E:\\Chosen"}));
  EXPECT_EQ(std::string(second.settings.PathKey), proposed);

  // Without SavePath nothing is read or stored.
  ScriptRun plain("Path=" + proposed);
  plain.SetUpPasses();
  EXPECT_EQ(plain.ui.destinationText, proposed);
  WriteSavedPath("F:\\Never", plain.settings);
  ScriptRun third(script);
  third.SetUpPasses();
  EXPECT_EQ(third.ui.destinationText, "E:\\Chosen");
  // Without a Path command (PathKey empty) SavePath stores nothing either.
  ScriptRun noPath("SavePath");
  noPath.SetUpPasses();
  EXPECT_TRUE(noPath.settings.SavePath);
  WriteSavedPath("F:\\Never", noPath.settings);
  char saved[kMaxPath];
  EXPECT_FALSE(os::ReadRegistryText(os::RegistryHive::CurrentUser, kSavedPathKey, "", saved,
                                    sizeof saved));
#ifdef _WIN32
  // The value this test left in the user's registry.
  SavedPathValueName(proposed.c_str(), name, sizeof name);
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSavedPathKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    EXPECT_EQ(RegDeleteValueA(key, name), ERROR_SUCCESS);
    RegCloseKey(key);
  }
#endif
}

}  // namespace
}  // namespace kez::test
