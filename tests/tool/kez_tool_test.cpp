// The kez command as a user runs it: a child process per command, checked by
// exit code, output and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include "common/temp_dir.h"
#include "pack/pe_resources.h"
#include "pack/resource_edits.h"
#include "ui/dialog_texts.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

std::string KezPath() {
  const char* dir = getenv("KEZ_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/kez";
}

struct ToolRun {
  int code;
  std::string output;  // standard output and standard error together
  std::string out, err;
};

// Runs kez in `folder` without a terminal (setsid: no controlling terminal to
// ask on), standard input from /dev/null or from `input` through a pipe.
ToolRun Kez(const std::string& arguments, const std::string& folder = ".", const std::string& input = "") {
  std::string errFile = (fs::temp_directory_path() / ("kez-tool-stderr-" + std::to_string(getpid()))).string();
  std::string command = "cd '" + folder + "' && " + (input.empty() ? "" : "cat '" + input + "' | ") +
                        "setsid -w '" + KezPath() + "' " + arguments + " 2>'" + errFile + "'" +
                        (input.empty() ? " </dev/null" : "");
  ToolRun run{-1, "", "", ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<unsigned char> err = ReadWholeFile(errFile);
  run.err.assign(err.begin(), err.end());
  fs::remove(errFile);
  run.output = run.out + run.err;
  return run;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every line on standard error is a message of kez.
bool AllLinesPrefixed(const std::string& err) {
  size_t start = 0;
  while (start < err.size()) {
    if (err.compare(start, 5, "kez: ") != 0) return false;
    size_t end = err.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// A small stand-in for the module: a PE header and the version resource's
// description, which is what kez sfx checks.
std::string FakeModule(size_t size) {
  std::string module(size, 'M');
  module.replace(0, 2, "MZ");
  module.replace(0x3C, 4, std::string("\x40\0\0\0", 4));
  module.replace(0x40, 4, std::string("PE\0\0", 4));
  std::string description;
  for (char c : std::string("Doxpan SFX module")) description += std::string(1, c) + '\0';
  module.replace(0x100, description.size(), description);
  return module;
}

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class KezTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileExists(KezPath())) GTEST_SKIP() << "kez not built at " << KezPath();
    fs::create_directories(dir.File("src/sub"));
    WriteWholeFile(dir.File("src/hello.txt"), std::string("hello, world\n"));
    std::string text;
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i * 7 % 13) + " of the readme\n";
    WriteWholeFile(dir.File("src/sub/readme.txt"), text);
    std::string binary(50000, 0);
    for (size_t i = 0; i < binary.size(); i++) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteWholeFile(dir.File("src/sub/data.bin"), binary);
  }
  bool SameTree(const std::string& a, const std::string& b) {
    return system(("diff -r '" + a + "' '" + b + "' >/dev/null").c_str()) == 0;
  }
  TempDir dir;
};

TEST_F(KezTool, CreateListTestExtractAtEveryLevel) {
  for (const char* level : {"-0", "-1", "-3", "-5 --solid"}) {
    SCOPED_TRACE(level);
    fs::remove_all(dir.File("out"));
    ToolRun create = Kez(std::string("create -q ") + level + " a.kez src", dir.Path());
    ASSERT_EQ(create.code, 0) << create.output;
    ToolRun list = Kez("list a.kez", dir.Path());
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.output.find("src/sub/readme.txt"), std::string::npos) << list.output;
    EXPECT_EQ(Kez("test a.kez", dir.Path()).code, 0);
    ToolRun extract = Kez("x -o out a.kez", dir.Path());
    ASSERT_EQ(extract.code, 0) << extract.output;
    EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
  }
}

TEST_F(KezTool, UsageErrorsAndHelp) {
  EXPECT_EQ(Kez("").code, 7);
  EXPECT_EQ(Kez("frobnicate").code, 7);
  EXPECT_EQ(Kez("create --bogus a.kez src", dir.Path()).code, 7);
  EXPECT_EQ(Kez("create a.kez", dir.Path()).code, 7);
  EXPECT_EQ(Kez("create --encrypt-headers a.kez src", dir.Path()).code, 7);
  EXPECT_EQ(Kez("create -v 10x a.kez src", dir.Path()).code, 7);
  EXPECT_EQ(Kez("extract -y -n a.kez", dir.Path()).code, 7);
  for (const char* command : {"create", "list", "test", "extract", "sfx"}) {
    ToolRun help = Kez(std::string(command) + " --help");
    EXPECT_EQ(help.code, 0) << command;
    EXPECT_NE(help.output.find("usage: kez"), std::string::npos) << command;
    EXPECT_TRUE(Contains(help.out, "  -@, -T, --files-from FILE")) << command << "\n" << help.out;
  }
  ToolRun help = Kez("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(Contains(help.out, "Every command but delete")) << help.out;
  EXPECT_FALSE(Contains(Kez("delete --help").out, "password"));
  ToolRun deleting = Kez("d --password-file src/hello.txt a.kez x", dir.Path());
  EXPECT_EQ(deleting.code, 7);
  EXPECT_EQ(deleting.err, "kez: unknown option --password-file\n");
}

bool IsOptionLetter(char c) { return islower(static_cast<unsigned char>(c)) || c == '-'; }

// `option` stands in `text` whole, not only as the start of a longer one.
bool HasOption(const std::string& text, const std::string& option) {
  for (size_t at = 0; (at = text.find(option, at)) != std::string::npos; at++)
    if (at + option.size() == text.size() || !IsOptionLetter(text[at + option.size()])) return true;
  return false;
}

// The manual page and the bash completion name every long option the tool's
// help prints, so neither falls behind when an option is added.
TEST_F(KezTool, ManualPageAndCompletionKnowEveryOption) {
  const std::string docs = std::string(KEZ_TEST_DATA_DIR) + "/../../doc/";
  std::string manual = Text(ReadWholeFile(docs + "kez.1.in"));
  std::string completion = Text(ReadWholeFile(docs + "kez.bash-completion"));
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(completion.empty());
  // The page writes a minus as \-.
  for (size_t at = 0; (at = manual.find("\\-", at)) != std::string::npos;) manual.erase(at, 1);
  for (const char* command : {"", "create", "delete", "list", "test", "extract", "sfx"}) {
    std::string help = Kez(std::string(command) + " --help").out;
    ASSERT_TRUE(Contains(help, "usage: kez")) << command;
    // The installer's own switches, after the options of sfx, are single-dash.
    for (size_t at = 0; (at = help.find("--", at)) != std::string::npos;) {
      size_t end = at + 2;
      while (end < help.size() && IsOptionLetter(help[end])) end++;
      std::string option = help.substr(at, end - at);
      at = end;
      if (option.size() <= 2) continue;
      EXPECT_TRUE(HasOption(manual, option)) << "kez " << command << " --help: " << option << " not in the manual page";
      EXPECT_TRUE(HasOption(completion, option)) << "kez " << command << ": " << option << " not completed";
    }
  }
}

TEST_F(KezTool, PasswordsAndEncryptedHeaders) {
  ASSERT_EQ(Kez("a -q --password=pw1 --encrypt-headers e.kez src", dir.Path()).code, 0);
  // Without the password nothing can be read (no terminal to ask).
  ToolRun list = Kez("list e.kez", dir.Path());
  EXPECT_NE(list.code, 0);
  EXPECT_EQ(list.output.find("readme"), std::string::npos) << list.output;
  EXPECT_EQ(Kez("t -pwrong e.kez", dir.Path()).code, 3);
  EXPECT_EQ(Kez("t -ppw1 e.kez", dir.Path()).code, 0);
  ASSERT_EQ(Kez("x -q --password=pw1 -o out e.kez", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
}

TEST_F(KezTool, OverwriteAnswers) {
  ASSERT_EQ(Kez("a -q a.kez src", dir.Path()).code, 0);
  fs::create_directories(dir.File("out/src"));
  WriteWholeFile(dir.File("out/src/hello.txt"), std::string("mine"));
  EXPECT_EQ(Kez("x -q -n -o out a.kez", dir.Path()).code, 0);
  std::vector<unsigned char> kept = ReadWholeFile(dir.File("out/src/hello.txt"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "mine");
  EXPECT_EQ(Kez("x -q -y -o out a.kez", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
}

TEST_F(KezTool, VolumesWithBothNamingSchemes) {
  ASSERT_EQ(Kez("a -q -0 -v 20k set.kez src", dir.Path()).code, 0);
  EXPECT_TRUE(FileExists(dir.File("set.part1.kez")));
  EXPECT_TRUE(FileExists(dir.File("set.part3.kez")));
  ASSERT_EQ(Kez("x -q -o out1 set.part1.kez", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out1/src")));

  ASSERT_EQ(Kez("a -q -0 -v 20k --old-volume-names old.kez src", dir.Path()).code, 0);
  EXPECT_TRUE(FileExists(dir.File("old.k00")));
  // Run again, the set is made anew.
  ASSERT_EQ(Kez("a -q -0 -v 20k --old-volume-names old.kez src", dir.Path()).code, 0);
  ASSERT_EQ(Kez("x -q -o out2 old.kez", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out2/src")));
}

TEST_F(KezTool, SelfExtractingFileAndComment) {
  std::string stub = FakeModule(40000);
  WriteWholeFile(dir.File("module.exe"), stub);
  WriteWholeFile(dir.File("script.txt"), std::string("Setup=setup.exe\nTitle=Demo\n"));
  ASSERT_EQ(Kez("sfx -q --module module.exe --script script.txt setup.exe src", dir.Path()).code, 0);
  std::vector<unsigned char> setup = ReadWholeFile(dir.File("setup.exe"));
  ASSERT_GT(setup.size(), stub.size());
  EXPECT_EQ(std::string(setup.begin(), setup.begin() + stub.size()), stub);
  ToolRun list = Kez("list setup.exe", dir.Path());
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.output.find("self-extracting"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("Setup=setup.exe"), std::string::npos) << list.output;
  ASSERT_EQ(Kez("x -q -o out setup.exe", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
}

// The messages block goes between module and archive, where the module finds
// it; files that would not work there are refused.
TEST_F(KezTool, SelfExtractingFileWithMessages) {
  std::string stub = FakeModule(40000);
  WriteWholeFile(dir.File("module.exe"), stub);
  std::string marker = std::string(3, '*') + "messages" + std::string(2, '*');
  char record[64];
  snprintf(record, sizeof record, "%08x=\"Installieren\"\r\n", DialogTextKey('$', "STARTDLG", "Install"));
  WriteWholeFile(dir.File("messages.txt"), marker + "\r\n" + record);
  ASSERT_EQ(Kez("sfx -q --module module.exe --messages messages.txt setup.exe src", dir.Path()).code, 0);
  std::vector<unsigned char> setup = ReadWholeFile(dir.File("setup.exe"));
  std::string block = marker + "\r\n" + record + std::string(1, '\0');
  ASSERT_GT(setup.size(), stub.size() + block.size());
  EXPECT_EQ(std::string(setup.begin() + stub.size(), setup.begin() + stub.size() + block.size()), block);

  DialogTextStore store;
  LoadDialogTexts(store, dir.File("setup.exe").c_str());
  char text[kDialogTextCapacity];
  TranslateText(store, "Install", text, sizeof text, "STARTDLG", '$');
  FreeDialogTexts(store);
  EXPECT_STREQ(text, "Installieren");
  ASSERT_EQ(Kez("x -q -o out setup.exe", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));

  const std::string bad[] = {
      "no marker\n",
      marker + "\n" + std::string("zero\0inside\n", 12),
      marker + "\n" + std::string("Kez!\x1a\x07\x00", 7) + "\n",
      marker + "\n" + std::string(70000, 'x'),
  };
  for (const std::string& content : bad) {
    WriteWholeFile(dir.File("bad.txt"), content);
    ToolRun run = Kez("sfx -q --module module.exe --messages bad.txt bad.exe src", dir.Path());
    EXPECT_NE(run.code, 0) << content.substr(0, 20);
    EXPECT_TRUE(Contains(run.err, "kez: bad.txt: the messages file")) << run.err;
    EXPECT_FALSE(FileExists(dir.File("bad.exe")));
  }
}

TEST_F(KezTool, DamagedArchiveCodes) {
  ASSERT_EQ(Kez("a -q -0 a.kez src", dir.Path()).code, 0);
  std::vector<unsigned char> bytes = ReadWholeFile(dir.File("a.kez"));
  bytes[bytes.size() - 200] ^= 0xFF;  // inside the last file's data
  WriteWholeFile(dir.File("bad.kez"), bytes.data(), bytes.size());
  ToolRun test = Kez("t bad.kez", dir.Path());
  EXPECT_EQ(test.code, 3) << test.output;
  EXPECT_NE(test.output.find("CRC failed in"), std::string::npos);
  ToolRun missing = Kez("x -o made missing.kez", dir.Path());
  EXPECT_EQ(missing.code, 6);
  EXPECT_TRUE(Contains(missing.err, "missing.kez: no such file")) << missing.err;
  EXPECT_FALSE(fs::exists(dir.File("made")));
  // A folder given as the archive is named as one, not "permission denied".
  struct FolderCase {
    const char* command;
    int code;
  } folders[] = {{"a -q src src/hello.txt", 9}, {"l src", 6}, {"t src", 6}, {"x src", 6}, {"d src hello.txt", 6}};
  for (const FolderCase& c : folders) {
    ToolRun run = Kez(c.command, dir.Path());
    EXPECT_EQ(run.code, c.code) << c.command;
    EXPECT_EQ(run.err, "kez: src is a folder, not an archive\n") << c.command;
  }
  // A file that is no archive is said to be none by every command, whatever
  // its name.
  WriteWholeFile(dir.File("junk.kez"), std::string(100, 'j'));
  WriteWholeFile(dir.File("junk.bin"), std::string(100, 'j'));
  for (const char* command : {"t junk.kez", "x -o out junk.bin", "l junk.bin"}) {
    ToolRun run = Kez(command, dir.Path());
    EXPECT_EQ(run.code, 2) << command << ": " << run.output;
    EXPECT_EQ(run.err, "kez: The archive is either in unknown format or damaged\n") << command;
  }
}

TEST_F(KezTool, SamplesTestAndExtract) {
  std::string samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "sample archives not present";
  for (const auto& entry : fs::directory_iterator(samples)) {
    if (entry.path().extension() != ".kez") continue;
    std::string name = entry.path().filename().string();
    std::string password = name.rfind("enc-", 0) == 0 ? " -ppassword" : "";
    std::string archive = "'" + entry.path().string() + "'";
    ToolRun test = Kez("t -q" + password + " " + archive, dir.Path());
    EXPECT_EQ(test.code, 0) << name << ": " << test.output;
    ToolRun extract = Kez("x -q -y -o out-" + name + password + " " + archive, dir.Path());
    EXPECT_EQ(extract.code, 0) << name << ": " << extract.output;
  }
}

// Without a terminal a question nobody answered is an error that names the
// option answering it; nothing is overwritten and nothing reports success.
TEST_F(KezTool, UnansweredQuestionsFailWithTheOptionNamed) {
  ASSERT_EQ(Kez("a -q -ppw1 pw.kez src", dir.Path()).code, 0);
  ASSERT_EQ(Kez("a -q -ppw1 --encrypt-headers eh.kez src", dir.Path()).code, 0);
  ASSERT_EQ(Kez("a -q plain.kez src", dir.Path()).code, 0);
  fs::create_directories(dir.File("mine/src"));
  WriteWholeFile(dir.File("mine/src/hello.txt"), std::string("mine"));
  struct Case {
    const char* arguments;
    int code;
    const char* named;
  } cases[] = {
      {"t pw.kez", 3, "-pSECRET"},
      {"x -o out pw.kez", 3, "-pSECRET"},
      {"l eh.kez", 3, "-pSECRET"},
      {"t -p pw.kez", 3, "-pSECRET"},
      {"x -o mine plain.kez", 2, "-y"},
      {"a -p new.kez src", 2, "-pSECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = Kez(c.arguments, dir.Path());
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_TRUE(Contains(run.err, c.named)) << run.err;
    EXPECT_FALSE(Contains(run.output, "All OK") || Contains(run.output, "all OK")) << run.output;
    EXPECT_TRUE(AllLinesPrefixed(run.err)) << run.err;
  }
  EXPECT_EQ(Text(ReadWholeFile(dir.File("mine/src/hello.txt"))), "mine");
  EXPECT_FALSE(FileExists(dir.File("new.kez")));
  // The item is named as the path it has on this system.
  EXPECT_TRUE(Contains(Kez("x -o mine plain.kez", dir.Path()).err, "kez: src/hello.txt already exists and was kept"));
  EXPECT_TRUE(Contains(Kez("t pw.kez src/hello.txt", dir.Path()).err, "kez: src/hello.txt is encrypted;"));

  // A wrong password is code 3 and says so, in every command.
  for (const char* command : {"t -pwrong pw.kez", "x -pwrong -o out2 pw.kez", "l -pwrong eh.kez"}) {
    ToolRun run = Kez(command, dir.Path());
    EXPECT_EQ(run.code, 3) << command << ": " << run.output;
    EXPECT_TRUE(Contains(run.err, "wrong password")) << command << ": " << run.err;
  }
  // Open failures name the file and the reason; a pipe is refused with a message.
  ToolRun missing = Kez("t missing.kez", dir.Path());
  EXPECT_EQ(missing.code, 6);
  EXPECT_TRUE(Contains(missing.err, "missing.kez: no such file")) << missing.err;
  ToolRun piped = Kez("l /dev/stdin", dir.Path(), dir.File("plain.kez"));
  EXPECT_NE(piped.code, 0);
  EXPECT_TRUE(Contains(piped.err, "pipe")) << piped.err;
}

// One grammar for the password in every command: attached values give it,
// -p alone asks, and the forms that would store something else are refused.
TEST_F(KezTool, PasswordGrammar) {
  struct Case {
    const char* arguments;
    int code;
  } cases[] = {
      {"a -q -ppw1 a1.kez src", 0},
      {"a -q --password=pw1 a2.kez src", 0},
      {"a -q -p=pw1 a3.kez src", 7},
      {"a -q -p pw1 a4.kez src", 7},
      {"a -q --password= a5.kez src", 7},
      {"t -q -ppw1 a1.kez", 0},
      {"t -q --password=pw1 a2.kez", 0},
      {"t -q -p=pw1 a1.kez", 7},
      {"t -q -p pw1 a1.kez", 7},
      {"x -q -o out -p pw1 a1.kez", 7},
      {"l -p pw1 a1.kez", 7},
  };
  for (const Case& c : cases) {
    ToolRun run = Kez(c.arguments, dir.Path());
    EXPECT_EQ(run.code, c.code) << c.arguments << ": " << run.output;
    if (c.code == 7) {
      EXPECT_TRUE(Contains(run.err, "-pSECRET")) << c.arguments << ": " << run.err;
    }
  }
  for (const char* refused : {"a3.kez", "a4.kez", "a5.kez", "pw1"}) EXPECT_FALSE(FileExists(dir.File(refused))) << refused;
  // The password of a1 is "pw1", not "=pw1" or anything else.
  EXPECT_EQ(Kez("t -q -p=pw1 a1.kez", dir.Path()).code, 7);
  EXPECT_EQ(Kez("t -q --password==pw1 a1.kez", dir.Path()).code, 3);
}

// Passwords kept out of the process arguments: the first line of a file, or
// the environment for the reading commands.
TEST_F(KezTool, PasswordFileAndEnvironment) {
  WriteWholeFile(dir.File("pw.txt"), std::string("pw1\nsecond line\n"));
  WriteWholeFile(dir.File("empty.txt"), std::string("\n"));
  ASSERT_EQ(Kez("a -q --encrypt-headers --password-file pw.txt e.kez src", dir.Path()).code, 0);
  EXPECT_EQ(Kez("t -q -ppw1 e.kez", dir.Path()).code, 0);
  EXPECT_EQ(Kez("t -q --password-file=pw.txt e.kez", dir.Path()).code, 0);
  ToolRun missing = Kez("t -q --password-file nothing.txt e.kez", dir.Path());
  EXPECT_EQ(missing.code, 7);
  EXPECT_TRUE(Contains(missing.err, "nothing.txt")) << missing.err;
  EXPECT_EQ(Kez("t -q --password-file empty.txt e.kez", dir.Path()).code, 7);
  // Without any password and no terminal, the run says what it needs.
  ToolRun none = Kez("t e.kez", dir.Path());
  EXPECT_NE(none.code, 0);
  EXPECT_TRUE(Contains(none.err, "password")) << none.err;
  setenv("KEZ_PASSWORD", "pw1", 1);
  EXPECT_EQ(Kez("t -q e.kez", dir.Path()).code, 0);
  EXPECT_EQ(Kez("x -q -o out e.kez", dir.Path()).code, 0);
  EXPECT_EQ(Kez("t -q -pwrong e.kez", dir.Path()).code, 3);  // an option wins
  // Creating never picks the password up from the environment.
  ASSERT_EQ(Kez("a -q plain.kez src", dir.Path()).code, 0);
  unsetenv("KEZ_PASSWORD");
  EXPECT_EQ(Kez("t -q -pwrong plain.kez", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
}

// Names and wildcards after the archive, excludes, list files, standard
// output, and listings for scripts; data on stdout, messages on stderr.
TEST_F(KezTool, ChoosingItems) {
  ASSERT_EQ(Kez("a -q a.kez src", dir.Path()).code, 0);
  ASSERT_EQ(Kez("a -q --solid s.kez src", dir.Path()).code, 0);
  struct Case {
    const char* arguments;
    std::vector<const char*> present, absent;
  } cases[] = {
      {"x -q -o o1 a.kez src/sub", {"o1/src/sub/readme.txt", "o1/src/sub/data.bin"}, {"o1/src/hello.txt"}},
      {"x -q -o o2 a.kez 'src/*.txt'", {"o2/src/hello.txt", "o2/src/sub/readme.txt"}, {"o2/src/sub/data.bin"}},
      {"x -q -o o3 s.kez -x '*.bin' -x hello.txt", {"o3/src/sub/readme.txt"}, {"o3/src/sub/data.bin", "o3/src/hello.txt"}},
      {"x -q -o o4 -@ names.txt s.kez", {"o4/src/sub/data.bin"}, {"o4/src/hello.txt", "o4/src/sub/readme.txt"}},
      {"a -q -x sub c.kez src", {"c.kez"}, {}},
  };
  WriteWholeFile(dir.File("names.txt"), std::string("src/sub/data.bin\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = Kez(c.arguments, dir.Path());
    EXPECT_EQ(run.code, 0) << run.output;
    for (const char* name : c.present) EXPECT_TRUE(FileExists(dir.File(name))) << name;
    for (const char* name : c.absent) EXPECT_FALSE(FileExists(dir.File(name))) << name;
  }
  ToolRun names = Kez("l --format=names c.kez", dir.Path());
  EXPECT_EQ(names.out, "src\nsrc/hello.txt\n");

  ToolRun data = Kez("x -c s.kez src/hello.txt", dir.Path());
  EXPECT_EQ(data.code, 0) << data.err;
  EXPECT_EQ(data.out, "hello, world\n");
  // Names shown to a user of Linux have '/' between folders, as the paths
  // extraction makes: the table, -v of x and t, --verbose of a.
  ToolRun verbose = Kez("x -v -o o5 a.kez src/hello.txt", dir.Path());
  EXPECT_EQ(verbose.out, "src/hello.txt\n");
  EXPECT_EQ(Kez("t -v a.kez src/sub/readme.txt", dir.Path()).out, "src/sub/readme.txt\n");
  EXPECT_EQ(Kez("a --verbose v.kez src/sub/data.bin", dir.Path()).out, "src/sub/data.bin\n");
  ToolRun table = Kez("l a.kez", dir.Path());
  EXPECT_TRUE(Contains(table.out, " src/sub/readme.txt\n")) << table.out;
  EXPECT_FALSE(Contains(table.out, "\\")) << table.out;
  ToolRun json = Kez("l --format=json a.kez src/hello.txt", dir.Path());
  EXPECT_TRUE(Contains(json.out, "[\n  {\"name\": \"src/hello.txt\", \"folder\": false, \"size\": 13,")) << json.out;
  EXPECT_TRUE(json.err.empty()) << json.err;

  ToolRun unknown = Kez("t a.kez nothing 'src/*.txt'", dir.Path());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(Contains(unknown.err, "kez: nothing: not found")) << unknown.err;
}

// kez a onto an archive adds and replaces items, keeping the others' packed
// bytes; kez d deletes; neither touches what it cannot rewrite.
TEST_F(KezTool, UpdateAndDelete) {
  WriteWholeFile(dir.File("script.txt"), std::string("Title=Demo\n"));
  ASSERT_EQ(Kez("a -q -c script.txt u.kez src", dir.Path()).code, 0);
  WriteWholeFile(dir.File("more.txt"), std::string("more\n"));
  WriteWholeFile(dir.File("src/hello.txt"), std::string("hello again\n"));
  ToolRun update = Kez("a u.kez src/hello.txt more.txt", dir.Path());
  ASSERT_EQ(update.code, 0) << update.output;
  EXPECT_TRUE(Contains(update.err, "4 items kept")) << update.err;  // src, src/sub, and two files
  ToolRun names = Kez("l --format=names u.kez", dir.Path());
  EXPECT_EQ(names.out, "src\nsrc/sub\nsrc/sub/data.bin\nsrc/sub/readme.txt\nsrc/hello.txt\nmore.txt\n") << names.out;
  EXPECT_EQ(Kez("x -c u.kez src/hello.txt", dir.Path()).out, "hello again\n");
  EXPECT_TRUE(Contains(Kez("l u.kez", dir.Path()).out, "Title=Demo"));
  // -u keeps an item whose file is not newer.
  ToolRun newer = Kez("a -u u.kez src/hello.txt", dir.Path());
  EXPECT_EQ(newer.code, 0) << newer.output;
  EXPECT_TRUE(Contains(newer.err, "0 files")) << newer.err;

  ToolRun del = Kez("d u.kez src/sub nothing", dir.Path());
  EXPECT_EQ(del.code, 1) << del.output;
  EXPECT_TRUE(Contains(del.err, "nothing: not found")) << del.err;
  EXPECT_EQ(Kez("l --format=names u.kez", dir.Path()).out, "src\nsrc/hello.txt\nmore.txt\n");
  EXPECT_EQ(Kez("t -q u.kez", dir.Path()).code, 0);

  // What cannot be updated in place is left alone, loudly.
  WriteWholeFile(dir.File("notes.txt"), std::string("my notes"));
  ASSERT_EQ(Kez("a -q -s solid.kez src", dir.Path()).code, 0);
  for (const char* command : {"a notes.txt src", "a solid.kez more.txt", "d notes.txt x", "d solid.kez src/sub",
                              "a -s u.kez more.txt", "a -ppw --encrypt-headers u.kez more.txt"}) {
    ToolRun run = Kez(command, dir.Path());
    EXPECT_EQ(run.code, 2) << command << ": " << run.output;
  }
  EXPECT_EQ(Text(ReadWholeFile(dir.File("notes.txt"))), "my notes");
  // Giving every item again makes a solid archive anew.
  EXPECT_EQ(Kez("a -q -s solid.kez src", dir.Path()).code, 0);
  for (const auto& entry : fs::directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().string().find(".kez-tmp"), std::string::npos) << entry.path();
}

// Paths as users give them, and what is not a file, folder or link.
TEST_F(KezTool, PathsAsGivenAndOddEntries) {
  std::string src = dir.File("src");
  struct Case {
    const char* arguments;
    const char* folder;
    const char* names;
  } cases[] = {
      {"a -q ../p1.kez .", "src", "hello.txt\nsub\nsub/data.bin\nsub/readme.txt\n"},
      {"a -q ../../p2.kez ..", "src/sub", "hello.txt\nsub\nsub/data.bin\nsub/readme.txt\n"},
      {"a -q p3.kez ./src/sub/readme.txt", ".", "src/sub/readme.txt\n"},
      {"a -q ../p4.kez ../src/hello.txt", "src", "src/hello.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = Kez(c.arguments, dir.File(c.folder));
    EXPECT_LE(run.code, 1) << run.output;
    std::string archive = std::string(c.arguments).substr(std::string(c.arguments).find(' ', 3) + 1);
    archive = archive.substr(0, archive.find(' '));
    EXPECT_EQ(Kez("l --format=names " + archive, dir.File(c.folder)).out, c.names);
  }
  // The archive being written is never one of its own items, however its
  // path is spelt (an older copy stands among the inputs); a file of the
  // same name in another folder is an item like any other.
  ASSERT_EQ(Kez("a -q self.kez .", src).code, 0);
  ASSERT_TRUE(WriteWholeFile(src + "/sub/self.kez", std::string("not the archive")));
  for (const char* again : {"a -q self.kez .", "a -q ./sub/../self.kez self.kez ./sub/self.kez hello.txt"}) {
    ToolRun run = Kez(again, src);
    EXPECT_EQ(run.code, 0) << again << ": " << run.output;
    std::string names = "\n" + Kez("l --format=names self.kez", src).out;
    EXPECT_FALSE(Contains(names, "\nself.kez\n")) << again << ": " << names;
    EXPECT_TRUE(Contains(names, "\nsub/self.kez\n")) << again << ": " << names;
    EXPECT_TRUE(Contains(names, "\nhello.txt\n")) << again << ": " << names;
  }
  fs::remove(src + "/self.kez");
  fs::remove(src + "/sub/self.kez");

  ToolRun absolute = Kez("a p5.kez '" + src + "/hello.txt'", dir.Path());
  EXPECT_EQ(absolute.code, 0) << absolute.output;
  EXPECT_TRUE(Contains(absolute.err, "leading part")) << absolute.err;
  std::string stored = Kez("l --format=names p5.kez", dir.Path()).out;
  EXPECT_EQ(stored, src.substr(1) + "/hello.txt\n");

  // A pipe and a link: the pipe is skipped with a warning (exit 1), the link
  // stored as a link, never followed, and the mode kept.
  ASSERT_EQ(system(("mkfifo '" + src + "/pipe' && ln -s /etc/passwd '" + src + "/passwd' && chmod 755 '" + src +
                    "/hello.txt' && ln -s ../hello.txt '" + src + "/sub/inside' && ln -s ../../../x '" + src +
                    "/sub/outside' && touch '" + src + "/back\\slash.txt'").c_str()), 0);
  ToolRun odd = Kez("a odd.kez src", dir.Path());
  EXPECT_EQ(odd.code, 1) << odd.output;
  EXPECT_TRUE(Contains(odd.err, "pipe: not a file")) << odd.err;
  EXPECT_TRUE(Contains(odd.err, "back\\slash.txt: stored as src/back_slash.txt")) << odd.err;
  ToolRun listing = Kez("l odd.kez", dir.Path());
  EXPECT_TRUE(Contains(listing.out, "-rwxr-xr-x")) << listing.out;
  EXPECT_TRUE(Contains(listing.out, "lrwxrwxrwx")) << listing.out;
  EXPECT_EQ(Kez("x -c odd.kez src/passwd", dir.Path()).out, "/etc/passwd");

  // Extracted: the mode returns, a link inside the destination is made, those
  // that lead out of it are not (exit 1), and nothing lands beside it.
  fs::create_directories(dir.File("dest"));
  ToolRun extract = Kez("x -o dest/out odd.kez", dir.Path());
  EXPECT_EQ(extract.code, 1) << extract.output;
  EXPECT_TRUE(Contains(extract.err, "passwd: its link target leaves the destination")) << extract.err;
  EXPECT_TRUE(fs::is_symlink(dir.File("dest/out/src/sub/inside")));
  EXPECT_EQ(fs::read_symlink(dir.File("dest/out/src/sub/inside")).string(), "../hello.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("dest/out/src/passwd"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.File("dest/out/src/sub/outside"))));
  EXPECT_TRUE((fs::status(dir.File("dest/out/src/hello.txt")).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("dest")), fs::directory_iterator()), 1);
}

// Names of the Linux file system are kept: one that is not UTF-8 byte for
// byte (shown cleaned), one holding '\\' (a separator in archives) with a
// replacement and a warning, given on the command line or found in a folder.
TEST_F(KezTool, ByteNamesAndBackslashes) {
  const std::string latin1 = "caf\xE9.txt";
  fs::create_directories(dir.File("n/d\\ir"));
  WriteWholeFile(dir.File("n/" + latin1), std::string("latin-1"));
  WriteWholeFile(dir.File("n/back\\slash.txt"), std::string("one"));
  WriteWholeFile(dir.File("n/d\\ir/in*side?.txt"), std::string("two"));
  WriteWholeFile(dir.File("top\\level.txt"), std::string("three"));

  ToolRun create = Kez("a n.kez n 'top\\level.txt'", dir.Path());
  EXPECT_EQ(create.code, 1) << create.output;
  for (const char* warning : {"n/back\\slash.txt: stored as n/back_slash.txt", "n/d\\ir: stored as n/d_ir",
                              "top\\level.txt: stored as top_level.txt"})
    EXPECT_TRUE(Contains(create.err, warning)) << warning << "\n" << create.err;
  EXPECT_TRUE(AllLinesPrefixed(create.err)) << create.err;
  EXPECT_EQ(Kez("l --format=names n.kez", dir.Path()).out,
            "n\nn/back_slash.txt\nn/" + latin1 + "\nn/d_ir\nn/d_ir/in*side?.txt\ntop_level.txt\n");
  EXPECT_TRUE(Contains(Kez("l n.kez", dir.Path()).out, "n/caf?.txt")) << "the table shows it cleaned";
  EXPECT_TRUE(Contains(Kez("l --format=json n.kez", dir.Path()).out, "\"n/caf\\ufffd.txt\""));
  EXPECT_EQ(Kez("x -c n.kez 'n/caf*'", dir.Path()).out, "latin-1");

  ToolRun extract = Kez("x -o out n.kez", dir.Path());
  ASSERT_EQ(extract.code, 0) << extract.output;
  EXPECT_EQ(Text(ReadWholeFile(dir.File("out/n/" + latin1))), "latin-1");
  EXPECT_EQ(Text(ReadWholeFile(dir.File("out/n/back_slash.txt"))), "one");
  EXPECT_EQ(Text(ReadWholeFile(dir.File("out/n/d_ir/in*side?.txt"))), "two");
  EXPECT_EQ(Text(ReadWholeFile(dir.File("out/top_level.txt"))), "three");
  // Updating finds the byte name again instead of adding it twice.
  ASSERT_LE(Kez("a -q n.kez n", dir.Path()).code, 1);
  std::string names = Kez("l --format=names n.kez", dir.Path()).out;
  EXPECT_EQ(names.find(latin1), names.rfind(latin1)) << names;
}

// kez sfx builds from a module only, and points at script lines that look
// like commands but are none; the installer's own switches are in its help.
TEST_F(KezTool, PublisherChecks) {
  WriteWholeFile(dir.File("readme.txt"), std::string("not a program"));
  WriteWholeFile(dir.File("module.exe"), FakeModule(4096));
  std::string other = FakeModule(4096);
  other.replace(0x100, 34, std::string(34, 'x'));
  WriteWholeFile(dir.File("other.exe"), other);
  for (const char* module : {"readme.txt", "other.exe"}) {
    ToolRun run = Kez(std::string("sfx -q --module ") + module + " setup.exe src", dir.Path());
    EXPECT_EQ(run.code, 2) << run.output;
    EXPECT_TRUE(Contains(run.err, "is not a self-extracting module")) << run.err;
    EXPECT_FALSE(FileExists(dir.File("setup.exe")));
  }
  // Lines are those the installer reads: CR LF, LF or CR ends them, and
  // nothing after a zero byte is read.
  WriteWholeFile(dir.File("script.txt"),
                 std::string("Title=Demo\r\nTitel=Demo\nText\n{\nWord=Text\n}\r\nSilent = 1\nPaht=x\0Titel=y\n", 69));
  ToolRun run = Kez("sfx -q --module module.exe --script script.txt setup.exe src", dir.Path());
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_TRUE(Contains(run.err, "script line 2: \"Titel=Demo\" is no command (Title=?)")) << run.err;
  EXPECT_TRUE(Contains(run.err, "script line 7: \"Silent = 1\"")) << run.err;
  EXPECT_TRUE(Contains(run.err, "script line 8: \"Paht=x\" is no command (Path=?)")) << run.err;
  EXPECT_FALSE(Contains(run.err, "line 5")) << run.err;
  EXPECT_FALSE(Contains(run.err, "Titel=y")) << run.err;
  EXPECT_EQ(Kez("t -q setup.exe", dir.Path()).code, 0);
  // A copied kez looks for its module beside itself and in ../share/kez/,
  // and says where it looked when there is none.
  fs::create_directories(dir.File("inst/bin"));
  fs::copy_file(KezPath(), dir.File("inst/bin/kez"));
  std::string copied = "cd '" + dir.Path() + "' && env -u KEZ_MODULE -u KEZ_SFX_MODULE inst/bin/kez sfx -q ";
  int none = system((copied + "none.exe src 2>none.txt").c_str());
  EXPECT_EQ(WEXITSTATUS(none), 6);
  EXPECT_TRUE(Contains(Text(ReadWholeFile(dir.File("none.txt"))), "kez: no self-extracting module found (neither "));
  fs::create_directories(dir.File("inst/share/kez"));
  WriteWholeFile(dir.File("inst/share/kez/kezsfx.exe"), FakeModule(4096));
  EXPECT_EQ(system((copied + "found.exe src").c_str()), 0);
  EXPECT_EQ(Kez("t -q found.exe", dir.Path()).code, 0);

  ToolRun help = Kez("sfx --help");
  for (const char* line : {"  -s, -s1", "  -s2", "  -dPATH", "  -pSECRET", "  -spPARAMETERS"})
    EXPECT_TRUE(Contains(help.out, line)) << line;
}

std::string BuiltModule(const char* platform) {
  return std::string(getenv("KEZ_TEST_BINARY_DIR") ? getenv("KEZ_TEST_BINARY_DIR") : ".") + "/" + platform +
         "/src/kezsfx.exe";
}

std::string ProjectIcon() { return std::string(KEZ_TEST_DATA_DIR) + "/../../src/ui/win32/resources/kezsfx.ico"; }

// The version text `key` of the file's version resource, read with our own
// reader ("" when there is none).
std::string VersionText(const std::string& path, const char* key) {
  std::vector<unsigned char> file = ReadWholeFile(path);
  std::vector<pack::Resource> resources;
  std::string error;
  if (!pack::ReadResources(std::vector<uint8_t>(file.begin(), file.end()), resources, error)) return "";
  for (const pack::Resource& r : resources) {
    pack::VersionInfo info;
    if (r.type.named || r.type.id != pack::kResourceVersion || !pack::ParseVersionInfo(r.data, info, error)) continue;
    for (const auto& [k, v] : info.tables.at(0).strings)
      if (k == std::u16string(key, key + strlen(key))) return std::string(v.begin(), v.end());
  }
  return "";
}

// kez sfx --icon and --version-info: with both modules the installer carries
// them and still lists, tests and extracts; bad icons and settings are
// refused with the file or key named and no installer left.
TEST_F(KezTool, InstallerIconAndVersion) {
  WriteWholeFile(dir.File("fake.exe"), FakeModule(4096));
  WriteWholeFile(dir.File("readme.txt"), std::string("not an icon"));
  std::vector<unsigned char> icon = ReadWholeFile(ProjectIcon());
  ASSERT_FALSE(icon.empty());
  WriteWholeFile(dir.File("cut.ico"), icon.data(), icon.size() / 2);
  WriteWholeFile(dir.File("empty.ico"), std::string());
  struct Case {
    const char* options;
    int code;
    const char* message;
  } cases[] = {
      {"--icon missing.ico", 6, "kez: cannot open missing.ico"},
      {"--icon empty.ico", 2, "kez: empty.ico is empty"},
      {"--icon readme.txt", 2, "kez: readme.txt is no icon file (.ico)"},
      {"--icon cut.ico", 2, "kez: cut.ico image 1 lies outside the file"},
      {"--version-info Titel=Demo", 7, "unknown key \"Titel\" (known: Comments, CompanyName, FileDescription"},
      {"--version-info ProductName", 7, "give KEY=VALUE"},
      {"--version-info FileVersion=beta", 7, "FileVersion=beta: the value must start with one to four numbers"},
      {"--version-info ProductName=Demo", 2, "the module's resources cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ToolRun run = Kez(std::string("sfx -q --module fake.exe ") + c.options + " setup.exe src", dir.Path());
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    EXPECT_TRUE(AllLinesPrefixed(run.err)) << run.err;
    EXPECT_FALSE(FileExists(dir.File("setup.exe")));
  }

  bool any = false;
  for (const char* platform : {"win64", "win32"}) {
    std::string module = BuiltModule(platform);
    if (!FileExists(module)) continue;
    any = true;
    SCOPED_TRACE(platform);
    std::string setup = std::string("setup-") + platform + ".exe";
    ToolRun run = Kez("sfx -q --module '" + module + "' --icon '" + ProjectIcon() +
                          "' --version-info 'ProductName=Demo Setup' --version-info fileversion=1.2.3 "
                          "--version-info InternalName= " + setup + " src",
                      dir.Path());
    ASSERT_EQ(run.code, 0) << run.output;
    // The same inputs and times make the same installer.
    ASSERT_EQ(Kez("sfx -q --mtime=1700000000 --module '" + module + "' --icon '" + ProjectIcon() +
                      "' --version-info ProductName=Same again1.exe src",
                  dir.Path())
                  .code,
              0);
    ASSERT_EQ(Kez("sfx -q --mtime=1700000000 --module '" + module + "' --icon '" + ProjectIcon() +
                      "' --version-info ProductName=Same again2.exe src",
                  dir.Path())
                  .code,
              0);
    EXPECT_TRUE(ReadWholeFile(dir.File("again1.exe")) == ReadWholeFile(dir.File("again2.exe")));
    EXPECT_EQ(VersionText(dir.File(setup), "ProductName"), "Demo Setup");
    EXPECT_EQ(VersionText(dir.File(setup), "FileVersion"), "1.2.3");
    EXPECT_EQ(VersionText(dir.File(setup), "FileDescription"), "Doxpan SFX module");
    EXPECT_EQ(VersionText(dir.File(setup), "InternalName"), "");
    EXPECT_EQ(Kez("t -q " + setup, dir.Path()).code, 0);
    EXPECT_TRUE(Contains(Kez("l --format=names " + setup, dir.Path()).out, "src/sub/readme.txt\n"));
    fs::remove_all(dir.File("out"));
    ASSERT_EQ(Kez("x -q -o out " + setup, dir.Path()).code, 0);
    EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
  }
  if (!any) GTEST_SKIP() << "no Windows module built";
  // A 256 x 256 bitmap icon puts the archive beyond where the installer
  // searches for it: refused, no installer.
  const int side = 256;
  std::string big(6 + 16 + 40 + side * side * 4 + side * side / 8, '\0');
  big[2] = big[4] = 1;  // an icon file of one image
  big[10] = 1;          // its entry: planes, depth, size, offset
  big[12] = 32;
  uint32_t bytes = 40 + side * side * 4 + side * side / 8, offset = 22;
  memcpy(&big[14], &bytes, 4);
  memcpy(&big[18], &offset, 4);
  uint32_t header[] = {40, side, 2 * side, 1 | 32 << 16};  // size, width, height, planes and depth
  memcpy(&big[22], header, sizeof header);
  WriteWholeFile(dir.File("big.ico"), big);
  ToolRun run = Kez("sfx -q --module '" + BuiltModule(FileExists(BuiltModule("win64")) ? "win64" : "win32") +
                        "' --icon big.ico big.exe src",
                    dir.Path());
  EXPECT_EQ(run.code, 2) << run.output;
  EXPECT_TRUE(Contains(run.err, "too large to be followed by an archive")) << run.err;
  EXPECT_FALSE(FileExists(dir.File("big.exe")));
}

// An installer signed afterwards (Authenticode, osslsigncode) is still read:
// the signature goes after the archive, which the reader finds by its marker.
TEST_F(KezTool, SignedInstallerStillReads) {
  std::string module = BuiltModule("win64");
  if (!FileExists(module) || system("command -v osslsigncode >/dev/null && command -v openssl >/dev/null") != 0)
    GTEST_SKIP() << "needs the Windows module, osslsigncode and openssl";
  ASSERT_EQ(Kez("sfx -q --module '" + module + "' --icon '" + ProjectIcon() +
                    "' --version-info ProductName=Signed setup.exe src",
                dir.Path())
                .code,
            0);
  std::string sign = "cd '" + dir.Path() +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                     "-subj /CN=kez-test >/dev/null 2>&1 && osslsigncode sign -certs cert.pem -key key.pem "
                     "-in setup.exe -out signed.exe >/dev/null 2>&1";
  ASSERT_EQ(system(sign.c_str()), 0);
  EXPECT_GT(ReadWholeFile(dir.File("signed.exe")).size(), ReadWholeFile(dir.File("setup.exe")).size());
  EXPECT_EQ(VersionText(dir.File("signed.exe"), "ProductName"), "Signed");
  EXPECT_EQ(Kez("t -q signed.exe", dir.Path()).code, 0);
  EXPECT_TRUE(Contains(Kez("l --format=names signed.exe", dir.Path()).out, "src/sub/readme.txt\n"));
  ASSERT_EQ(Kez("x -q -o out signed.exe", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out/src")));
}

// The same inputs, times and options give the same bytes, installers too.
TEST_F(KezTool, ReproducibleOutput) {
  WriteWholeFile(dir.File("module.exe"), FakeModule(4096));
  for (const char* options : {"a -q", "a -q -5 -s", "sfx -q --module module.exe"}) {
    SCOPED_TRACE(options);
    fs::remove(dir.File("r1"));
    fs::remove(dir.File("r2"));
    ASSERT_EQ(Kez(std::string(options) + " r1 src", dir.Path()).code, 0);
    ASSERT_EQ(Kez(std::string(options) + " r2 src", dir.Path()).code, 0);
    EXPECT_TRUE(ReadWholeFile(dir.File("r1")) == ReadWholeFile(dir.File("r2")));
  }
  // --mtime: every item gets the time of SOURCE_DATE_EPOCH, whatever the files say.
  int unset = system(("cd '" + dir.Path() + "' && env -u SOURCE_DATE_EPOCH '" + KezPath() +
                      "' a -q --mtime t0.kez src 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(unset), 7);
  ASSERT_EQ(Kez("a -q --mtime=1700000000 t1.kez src", dir.Path()).code, 0);
  fs::last_write_time(dir.File("src/hello.txt"), fs::file_time_type::clock::now() - std::chrono::hours(50));
  ASSERT_EQ(system(("cd '" + dir.Path() + "' && SOURCE_DATE_EPOCH=1700000000 '" + KezPath() +
                    "' a -q --mtime t2.kez src").c_str()), 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("t1.kez")) == ReadWholeFile(dir.File("t2.kez")));
}

// Ctrl-C (SIGINT) while kez a writes: exit 255 with a message, the unfinished
// archive removed, and an archive already under the name left as it was.
TEST_F(KezTool, InterruptedCreationLeavesNoArchive) {
  std::string text;
  for (uint32_t i = 0; text.size() < (8u << 20); i++) text += "word" + std::to_string((i * 2654435761u) % 5003) + ' ';
  WriteWholeFile(dir.File("big.txt"), text);
  ASSERT_EQ(Kez("a -q -0 kept.kez src", dir.Path()).code, 0);
  const std::vector<unsigned char> kept = ReadWholeFile(dir.File("kept.kez"));
  const std::string kez = fs::absolute(KezPath()).string();
  const std::string err = dir.File("err.txt");
  auto temporaries = [&] {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
      if (entry.path().filename().string().find(".kez-tmp") != std::string::npos) count++;
    return count;
  };
  for (const char* archive : {"new.kez", "kept.kez"}) {
    SCOPED_TRACE(archive);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (chdir(dir.Path().c_str()) != 0 || in < 0 || out < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execl(kez.c_str(), kez.c_str(), "a", "-q", "-3", "-j", "1", archive, "big.txt", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Interrupted once the archive is being written under its temporary name.
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && temporaries() == 0) usleep(1000);
    ASSERT_EQ(ended, 0) << "kez ended before it could be interrupted";
    kill(child, SIGINT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string output = Text(ReadWholeFile(err));
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 255) << output;
    EXPECT_TRUE(Contains(output, "kez: interrupted")) << output;
    EXPECT_EQ(temporaries(), 0);
  }
  EXPECT_FALSE(FileExists(dir.File("new.kez")));
  EXPECT_TRUE(ReadWholeFile(dir.File("kept.kez")) == kept);
}

// The same while kez a writes a set of volumes: the volumes closed before the
// signal are temporary files too and go with the open one, so nothing of the
// unfinished set stays.
TEST_F(KezTool, InterruptedVolumeCreationLeavesNothing) {
  // Data that does not compress, so that the volumes fill and close early.
  std::string noise(8u << 20, 0);
  uint32_t seed = 1;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
  WriteWholeFile(dir.File("big.txt"), noise);
  const std::string kez = fs::absolute(KezPath()).string();
  const std::string err = dir.File("err.txt");
  std::string left;
  auto setFiles = [&] {
    int count = 0;
    left.clear();
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path())) {
      if (entry.path().filename().string().rfind("set.", 0) != 0) continue;
      count++;
      left += entry.path().filename().string() + " ";
    }
    return count;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (chdir(dir.Path().c_str()) != 0 || in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execl(kez.c_str(), kez.c_str(), "a", "-q", "-3", "-j", "1", "-v", "64k", "set.kez", "big.txt",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Interrupted once at least one volume is closed and the next one open.
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && setFiles() < 3) usleep(1000);
  ASSERT_EQ(ended, 0) << "kez ended before it could be interrupted";
  kill(child, SIGINT);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string output = Text(ReadWholeFile(err));
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 255) << output;
  EXPECT_TRUE(Contains(output, "kez: interrupted")) << output;
  EXPECT_EQ(setFiles(), 0) << left;
}

// Ctrl-C while kez x writes many small files (handed to its writer thread):
// exit 255, and every file that stands in the destination is complete.
TEST_F(KezTool, InterruptedExtractionLeavesOnlyCompleteFiles) {
  for (int d = 0; d < 40; d++) fs::create_directories(dir.File("many/d" + std::to_string(d)));
  for (int i = 0; i < 4000; i++) {
    std::string text = "file " + std::to_string(i) + "\n";
    while (text.size() < 1500) text += text.substr(0, 40) + std::to_string(i * 31 % 977) + "\n";
    WriteWholeFile(dir.File("many/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".txt"), text);
  }
  ASSERT_EQ(Kez("a -q many.kez many", dir.Path()).code, 0);
  const std::string kez = fs::absolute(KezPath()).string();
  const std::string err = dir.File("err.txt");
  fs::create_directories(dir.File("out"));
  auto extracted = [&] {
    int count = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir.File("out"), error); it != fs::recursive_directory_iterator();
         it.increment(error))
      count += it->is_regular_file() ? 1 : 0;
    return count;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (chdir(dir.Path().c_str()) != 0 || in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execl(kez.c_str(), kez.c_str(), "x", "-q", "-o", "out", "many.kez", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && extracted() < 200) usleep(1000);
  ASSERT_EQ(ended, 0) << "kez ended before it could be interrupted";
  kill(child, SIGINT);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string output = Text(ReadWholeFile(err));
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 255) << output;
  int checked = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.File("out"))) {
    if (!entry.is_regular_file()) continue;
    std::string relative = fs::relative(entry.path(), dir.File("out")).string();
    EXPECT_TRUE(ReadWholeFile(entry.path().string()) == ReadWholeFile(dir.File(relative)))
        << relative << ": " << ReadWholeFile(entry.path().string()).size() << " bytes";
    checked++;
  }
  EXPECT_GE(checked, 1);
}

// Under a low limit on address space the system refuses threads and memory
// at different points of a run: kez must then either finish or say "Not
// enough memory" with code 8, never end by a signal, and leave no temporary
// file beside the archive.
TEST_F(KezTool, LowAddressSpaceNeverAbortsCreation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit a low address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit a low address-space limit";
#endif
#endif
  for (int i = 0; i < 12; i++) {
    std::string text;
    for (int line = 0; line < 3000 * (i + 1); line++) text += "item " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    WriteWholeFile(dir.File("src/many/f" + std::to_string(i) + ".txt"), text);
  }
  const std::string kez = fs::absolute(KezPath()).string();
  const std::string err = dir.File("err.txt");
  for (const char* level : {"-1", "-3", "-5"}) {
    for (rlim_t megabytes : {20, 40, 60, 120, 400}) {
      std::string trace = std::string(level) + " under " + std::to_string(megabytes) + " MB";
      fs::remove(dir.File("low.kez"));
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        struct rlimit limit = {megabytes << 20, megabytes << 20};
        int in = open("/dev/null", O_RDONLY);
        int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(dir.Path().c_str()) != 0 || in < 0 || out < 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(kez.c_str(), kez.c_str(), "a", "-q", "-j", "8", level, "low.kez", "src", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      std::string output = Text(ReadWholeFile(err));
      ASSERT_FALSE(WIFSIGNALED(status)) << trace << ": signal " << WTERMSIG(status) << "\n" << output;
      int code = WEXITSTATUS(status);
      if (code == 0) {
        EXPECT_TRUE(FileExists(dir.File("low.kez"))) << trace;
      } else {
        EXPECT_EQ(code, 8) << trace << "\n" << output;
        EXPECT_TRUE(Contains(output, "Not enough memory")) << trace << "\n" << output;
        EXPECT_FALSE(FileExists(dir.File("low.kez"))) << trace;
      }
      for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".kez-tmp"), std::string::npos) << trace << ": " << entry.path();
    }
  }
}

#else  // _WIN32

// kez.exe as a user starts it from cmd.exe, which expands no wildcards.
struct ToolRun {
  int code;
  std::string out, err;
};

std::string WindowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  if (!path.empty() && path[0] == '\\') path = "Z:" + path;  // a host path under Wine
  return path;
}

std::string KezPath() {
  const char* dir = getenv("KEZ_TEST_BINARY_DIR");
  return dir ? WindowsPath(std::string(dir) + "/src/kez.exe") : "";
}

fs::path U8Path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Standard output and error go to files in `outputs`, out of the way of
// the files being archived.
ToolRun Kez(const std::string& arguments, const std::string& folder, const std::string& outputs) {
  std::string out = outputs + "\\stdout.txt", err = outputs + "\\stderr.txt";
  std::string command = "cd /d \"" + folder + "\" && \"" + KezPath() + "\" " + arguments + " >\"" + out +
                        "\" 2>\"" + err + "\" <NUL";
  // The command is UTF-8, given to cmd.exe in UTF-16 as a user types it.
  ToolRun run{_wsystem(U8Path(command).wstring().c_str()), "", ""};
  std::vector<unsigned char> o = ReadWholeFile(out), e = ReadWholeFile(err);
  run.out.assign(o.begin(), o.end());
  run.err.assign(e.begin(), e.end());
  remove(out.c_str());
  remove(err.c_str());
  return run;
}

// No shell expands "*" on Windows: kez does, in every part of a path,
// and chooses archived names ignoring case as the file system does.
TEST(KezToolWindows, ExpandsWildcardsItself) {
  if (!FileExists(KezPath())) GTEST_SKIP() << "kez.exe not built at " << KezPath();
  TempDir dir;
  std::string root = WindowsPath(dir.Path());
  std::string work = root + "\\work";
  ASSERT_EQ(system(("mkdir \"" + work + "\\sub\"").c_str()), 0);
  for (const char* name : {"work/b.txt", "work/a.txt", "work/c.bin", "work/sub/d.txt", "work/sub/e.bin"})
    ASSERT_TRUE(WriteWholeFile(dir.File(name), std::string(name)));
  struct Case {
    const char* arguments;
    const char* names;
  } cases[] = {
      {"a -q ..\\all.kez *", "a.txt\nb.txt\nc.bin\nsub\nsub/d.txt\nsub/e.bin\n"},
      {"a -q ..\\txt.kez sub\\*.txt *.txt", "sub/d.txt\na.txt\nb.txt\n"},
      {"a -q ..\\one.kez ?.bin", "c.bin\n"},
      {"a -q ..\\deep.kez s*\\*.txt", "sub/d.txt\n"},
      {"a -q ..\\both.kez *\\*.bin", "sub/e.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = Kez(c.arguments, work, root);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::string archive = std::string(c.arguments).substr(5);
    archive = archive.substr(0, archive.find(' '));
    ToolRun list = Kez("l --format=names " + archive, work, root);
    EXPECT_EQ(list.out, c.names) << list.code << " " << list.err;
  }
  ToolRun none = Kez("a -q ..\\none.kez *.none", work, root);
  EXPECT_EQ(none.code, 6) << none.out << none.err;
  EXPECT_NE(none.err.find("kez: cannot find *.none"), std::string::npos) << none.err;
  EXPECT_FALSE(FileExists(root + "\\none.kez"));
  EXPECT_EQ(Kez("l --format=names all.kez SUB\\*.TXT", root, root).out, "sub/d.txt\n");
  // The table shows names the Windows way.
  EXPECT_NE(Kez("l all.kez", root, root).out.find(" sub\\d.txt\n"), std::string::npos);
}

// Ctrl+Break (what GenerateConsoleCtrlEvent can send to a process group of
// its own; kez takes it as it takes Ctrl+C) while kez a writes: exit 255, the
// unfinished archive removed, an archive already under the name kept.
TEST(KezToolWindows, InterruptedCreationLeavesNoArchive) {
  if (!FileExists(KezPath())) GTEST_SKIP() << "kez.exe not built at " << KezPath();
  TempDir dir;
  std::string root = WindowsPath(dir.Path());
  std::string text;
  for (uint32_t i = 0; text.size() < (8u << 20); i++) text += "word" + std::to_string((i * 2654435761u) % 5003) + ' ';
  ASSERT_TRUE(WriteWholeFile(root + "\\big.txt", text));
  ASSERT_TRUE(WriteWholeFile(root + "\\small.txt", std::string("small")));
  ASSERT_EQ(Kez("a -q -0 kept.kez small.txt", root, root).code, 0);
  const std::vector<unsigned char> kept = ReadWholeFile(root + "\\kept.kez");
  // Console events need a console to travel in, which a test run without a
  // terminal lacks; kez shares the one made here.
  AllocConsole();
  auto temporaries = [&] {
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(U8Path(root)))
      if (entry.path().filename().string().find(".kez-tmp") != std::string::npos) count++;
    return count;
  };
  for (const char* archive : {"new.kez", "kept.kez"}) {
    SCOPED_TRACE(archive);
    std::wstring command = U8Path("\"" + KezPath() + "\" a -q -3 -j 1 " + archive + " big.txt").wstring();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                               U8Path(root).wstring().c_str(), &startup, &process));
    while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT && temporaries() == 0) {
    }
    DWORD code = 0;
    bool running = GetExitCodeProcess(process.hProcess, &code) && code == STILL_ACTIVE;
    bool sent = running && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId);
    DWORD error = GetLastError();

    if (!sent) TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_TRUE(running) << "kez ended before it could be interrupted, code " << code;
    // Wine 8 refuses console events (error 12) even with a console.
    if (!sent) GTEST_SKIP() << "no console event could be sent here (error " << error << ")";
    EXPECT_EQ(code, 255u);
    EXPECT_EQ(temporaries(), 0);
  }
  EXPECT_FALSE(FileExists(root + "\\new.kez"));
  EXPECT_TRUE(ReadWholeFile(root + "\\kept.kez") == kept);
}

// Names outside the ANSI code page (Wine's is 1252 here: "日本" has no
// form in it) are read through the wide API, archived with their Unicode
// form and extracted under it; a '?' that the ANSI form of such an argument
// would hold is no wildcard.
TEST(KezToolWindows, KeepsNamesOutsideTheAnsiCodePage) {
  if (!FileExists(KezPath())) GTEST_SKIP() << "kez.exe not built at " << KezPath();
  TempDir dir;
  std::string root = WindowsPath(dir.Path());
  const fs::path work = U8Path(root + "\\work");
  const char* files[] = {"names/日本.txt", "names/café.txt", "names/ab.txt", "names/日本/ü.txt", "names/Ωmega/plain.txt"};
  for (const char* name : files) {
    fs::path path = work / U8Path(name);
    fs::create_directories(path.parent_path());
    FILE* file = _wfopen(path.wstring().c_str(), L"wb");
    ASSERT_NE(file, nullptr) << name;
    fputs(name, file);
    fclose(file);
  }
  auto treeOf = [](const fs::path& top) {
    std::string tree;
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
      std::u8string relative = entry.path().lexically_relative(top).generic_u8string();
      std::string line(relative.begin(), relative.end());
      if (entry.is_regular_file()) {
        FILE* file = _wfopen(entry.path().wstring().c_str(), L"rb");
        char content[64] = {};
        if (file) {
          content[fread(content, 1, sizeof content - 1, file)] = 0;
          fclose(file);
        }
        line += "=" + std::string(content);
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) tree += line + "\n";
    return tree;
  };
  struct Case {
    const char* arguments;
    const char* tree;  // what extraction gives
  } cases[] = {
      {"names",
       "names\nnames/ab.txt=names/ab.txt\nnames/café.txt=names/café.txt\nnames/Ωmega\n"
       "names/Ωmega/plain.txt=names/Ωmega/plain.txt\nnames/日本\nnames/日本.txt=names/日本.txt\n"
       "names/日本/ü.txt=names/日本/ü.txt\n"},
      {"names\\日本.txt", "names\nnames/日本.txt=names/日本.txt\n"},
      {"names\\日本", "names\nnames/日本\nnames/日本/ü.txt=names/日本/ü.txt\n"},
      {"n*\\*\\*.txt", "names\nnames/Ωmega\nnames/Ωmega/plain.txt=names/Ωmega/plain.txt\nnames/日本\n"
                          "names/日本/ü.txt=names/日本/ü.txt\n"},
      {"names\\Ω*\\plain.txt", "names\nnames/Ωmega\nnames/Ωmega/plain.txt=names/Ωmega/plain.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    fs::remove(U8Path(root + "\\x.kez"));
    fs::remove_all(U8Path(root + "\\out"));
    ToolRun run = Kez(std::string("a -q ..\\x.kez ") + c.arguments, work.string(), root);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    fs::create_directories(U8Path(root + "\\out"));
    ToolRun extract = Kez("x -q ..\\x.kez", root + "\\out", root);
    ASSERT_EQ(extract.code, 0) << extract.out << extract.err;
    // Folders only on the way to a file are created by extraction too.
    std::string expected = c.tree;
    EXPECT_EQ(treeOf(U8Path(root + "\\out")), expected);
  }
  // JSON is UTF-8 whatever the code page.
  ToolRun json = Kez("l --format=json ..\\x.kez", work.string(), root);
  EXPECT_NE(json.out.find("\"name\": \"names/Ωmega/plain.txt\""), std::string::npos) << json.out;
  ASSERT_EQ(Kez("a -q ..\\cafe.kez names\\café.txt", work.string(), root).code, 0);
  json = Kez("l --format=json ..\\cafe.kez", work.string(), root);
  EXPECT_NE(json.out.find("\"name\": \"names/café.txt\""), std::string::npos) << json.out;
  // Updating: 中国.txt shares the ANSI form "??.txt" with 日本.txt and is
  // added beside it, not in its place.
  FILE* file = _wfopen((work / U8Path("names/中国.txt")).wstring().c_str(), L"wb");
  ASSERT_NE(file, nullptr);
  fputs("china", file);
  fclose(file);
  fs::remove(U8Path(root + "\\x.kez"));
  ASSERT_EQ(Kez("a -q ..\\x.kez names\\日本.txt", work.string(), root).code, 0);
  ToolRun update = Kez("a -q ..\\x.kez names\\中国.txt", work.string(), root);
  ASSERT_EQ(update.code, 0) << update.out << update.err;
  fs::remove_all(U8Path(root + "\\out"));
  fs::create_directories(U8Path(root + "\\out"));
  ASSERT_EQ(Kez("x -q ..\\x.kez", root + "\\out", root).code, 0);
  EXPECT_EQ(treeOf(U8Path(root + "\\out")),
            "names\nnames/中国.txt=china\nnames/日本.txt=names/日本.txt\n");
  // Such a name cannot be chosen one by one (its ANSI form would choose
  // others), and nothing is deleted or extracted then.
  for (const char* command : {"d x.kez names\\中国.txt", "x -o out2 x.kez names\\中国.txt"}) {
    ToolRun refused = Kez(command, root, root);
    EXPECT_EQ(refused.code, 7) << command << ": " << refused.err;
    EXPECT_NE(refused.err.find("outside the ANSI code page"), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(fs::exists(U8Path(root + "\\out2")));
}

#endif

}  // namespace
}  // namespace kez::test
