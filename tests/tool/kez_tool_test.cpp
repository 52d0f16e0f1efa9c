// The kez command as a user runs it: a child process per command, checked by
// exit code, output and the files it leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/temp_dir.h"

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
};

ToolRun Kez(const std::string& arguments, const std::string& folder = ".") {
  std::string command = "cd '" + folder + "' && '" + KezPath() + "' " + arguments + " 2>&1 </dev/null";
  ToolRun run{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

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
    EXPECT_NE(list.output.find("src\\sub\\readme.txt"), std::string::npos) << list.output;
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
  }
  EXPECT_EQ(Kez("--help").code, 0);
}

TEST_F(KezTool, PasswordsAndEncryptedHeaders) {
  ASSERT_EQ(Kez("a -q --password=pw1 --encrypt-headers e.kez src", dir.Path()).code, 0);
  // Without the password nothing can be read (no terminal to ask).
  ToolRun list = Kez("list e.kez", dir.Path());
  EXPECT_NE(list.code, 0);
  EXPECT_EQ(list.output.find("readme"), std::string::npos) << list.output;
  EXPECT_EQ(Kez("t -p wrong e.kez", dir.Path()).code, 3);
  EXPECT_EQ(Kez("t -ppw1 e.kez", dir.Path()).code, 0);
  ASSERT_EQ(Kez("x -q --password pw1 -o out e.kez", dir.Path()).code, 0);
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
  ASSERT_EQ(Kez("x -q -o out2 old.kez", dir.Path()).code, 0);
  EXPECT_TRUE(SameTree(dir.File("src"), dir.File("out2/src")));
}

TEST_F(KezTool, SelfExtractingFileAndComment) {
  std::string stub(40000, 'M');
  stub[0] = 'M';
  stub[1] = 'Z';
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

TEST_F(KezTool, DamagedArchiveCodes) {
  ASSERT_EQ(Kez("a -q -0 a.kez src", dir.Path()).code, 0);
  std::vector<unsigned char> bytes = ReadWholeFile(dir.File("a.kez"));
  bytes[bytes.size() - 200] ^= 0xFF;  // inside the last file's data
  WriteWholeFile(dir.File("bad.kez"), bytes.data(), bytes.size());
  ToolRun test = Kez("t bad.kez", dir.Path());
  EXPECT_EQ(test.code, 3) << test.output;
  EXPECT_NE(test.output.find("CRC failed in"), std::string::npos);
  EXPECT_EQ(Kez("t missing.kez", dir.Path()).code, 6);
  WriteWholeFile(dir.File("junk.kez"), std::string(100, 'j'));
  EXPECT_EQ(Kez("t junk.kez", dir.Path()).code, 1);
}

TEST_F(KezTool, SamplesTestAndExtract) {
  std::string samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "sample archives not present";
  for (const auto& entry : fs::directory_iterator(samples)) {
    if (entry.path().extension() != ".kez") continue;
    std::string name = entry.path().filename().string();
    std::string password = name.rfind("enc-", 0) == 0 ? " -p password" : "";
    std::string archive = "'" + entry.path().string() + "'";
    ToolRun test = Kez("t -q" + password + " " + archive, dir.Path());
    EXPECT_EQ(test.code, 0) << name << ": " << test.output;
    ToolRun extract = Kez("x -q -y -o out-" + name + password + " " + archive, dir.Path());
    EXPECT_EQ(extract.code, 0) << name << ": " << extract.output;
  }
}

#endif

}  // namespace
}  // namespace kez::test
