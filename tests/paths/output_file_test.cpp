// Output files and the replace answers, with the scripted front end.
#include "extract/output_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/scripted_ui.h"
#include "common/temp_dir.h"
#include "os/process.h"
#include "paths/paths_test_util.h"
#include "support/file_access.h"
#include "support/path_utils.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::ScopedCurrentDir;
using test::ScopedUi;
using test::ScriptedUi;
using test::TempDir;
using test::ToU16;
using test::WideName;
using test::WriteWholeFile;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings.OverwriteAll = false;
    gSettings.SkipExisting = false;
    here_ = std::make_unique<ScopedCurrentDir>(dir_.Path());
  }
  void TearDown() override {
    here_.reset();
    gSettings.OverwriteAll = false;
    gSettings.SkipExisting = false;
  }

  // Runs CreateOutputFile for `name` and, when it created the file, writes
  // `content`, closes it and puts it in place.
  bool Create(char* name, bool* skipped, const std::string& content = "new",
              wchar16* wide = nullptr) {
    FileAccess out;
    bool created = CreateOutputFile(command_, &out, name, 0x5A5A1234, content.size(), skipped, wide);
    if (created) {
      out.WriteBytes(content.data(), static_cast<uint32_t>(content.size()));
      EXPECT_TRUE(out.CloseFile());
      EXPECT_TRUE(CommitOutputFile(out, name, wide && wide[0] ? wide : nullptr));
    }
    return created;
  }

  std::string Content(const char* name) {
    auto bytes = ReadWholeFile(dir_.File(name));
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir dir_;
  std::unique_ptr<ScopedCurrentDir> here_;
  ExtractCommand command_;
  ScriptedUi ui_;
};

TEST_F(OutputFileTest, NewFileWithMissingFoldersNeedsNoPrompt) {
  ScopedUi scope(ui_);
  char name[kMaxPath] = "sub\\deeper\\f.txt";
  bool skipped = true;
  EXPECT_TRUE(Create(name, &skipped));
  EXPECT_FALSE(skipped);
  EXPECT_TRUE(ui_.replacePrompts.empty());
  EXPECT_EQ(Content("sub/deeper/f.txt"), "new");
}

TEST_F(OutputFileTest, ReplaceAnswers) {
  ScopedUi scope(ui_);
  ASSERT_TRUE(WriteWholeFile(dir_.File("y.txt"), "old"));
  ASSERT_TRUE(WriteAttributes("y.txt", nullptr, kAttrReadOnly));
  ASSERT_TRUE(WriteWholeFile(dir_.File("n.txt"), "old"));

  // Y: the read-only file is replaced.
  ui_.replaceAnswers = {"Y"};
  char name[kMaxPath] = "y.txt";
  bool skipped = true;
  EXPECT_TRUE(Create(name, &skipped));
  EXPECT_FALSE(skipped);
  EXPECT_EQ(Content("y.txt"), "new");
  EXPECT_EQ(ReadAttributes("y.txt") & kAttrReadOnly, 0u);
  ASSERT_EQ(ui_.replacePrompts.size(), 1u);
  EXPECT_EQ(ui_.replacePrompts[0], "y.txt");

  // N: skipped by the user, the old file stays.
  ui_.replaceAnswers = {"N"};
  strcpy(name, "n.txt");
  EXPECT_FALSE(Create(name, &skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(Content("n.txt"), "old");

  // A front end that cannot ask keeps the existing file too.
  ui_.replaceAnswers.clear();
  EXPECT_FALSE(Create(name, &skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(Content("n.txt"), "old");
}

TEST_F(OutputFileTest, RenameAnswers) {
  ScopedUi scope(ui_);
  ASSERT_TRUE(CreateParentFolders("d\\", nullptr, true));
  ASSERT_TRUE(WriteWholeFile(dir_.File("d/a.txt"), "old"));
  ASSERT_TRUE(WriteWholeFile(dir_.File("d/taken.txt"), "taken"));

  // A bare name stays in the item's folder; the new name is tested again, and
  // the prompt comes back when it exists too.
  ui_.replaceAnswers = {"R:taken.txt", "R:b.txt"};
  char name[kMaxPath] = "d\\a.txt";
  WideName wide(u"d\\a.txt");
  bool skipped = true;
  EXPECT_TRUE(Create(name, &skipped, "new", wide.text));
  EXPECT_STREQ(name, "d\\b.txt");
  EXPECT_EQ(wide.text[0], 0);  // the wide name no longer matches
  EXPECT_EQ(ui_.replacePrompts.size(), 2u);
  EXPECT_EQ(Content("d/b.txt"), "new");
  EXPECT_EQ(Content("d/a.txt"), "old");
  EXPECT_EQ(Content("d/taken.txt"), "taken");

  // A name with a folder part replaces the whole output name.
  ui_.replaceAnswers = {"R:other\\c.txt"};
  strcpy(name, "d\\a.txt");
  EXPECT_TRUE(Create(name, &skipped));
  EXPECT_STREQ(name, "other\\c.txt");
  EXPECT_EQ(Content("other/c.txt"), "new");
}

TEST_F(OutputFileTest, ScriptSettingsAnswerWithoutPrompt) {
  ScopedUi scope(ui_);
  ASSERT_TRUE(WriteWholeFile(dir_.File("e.txt"), "old"));
  ASSERT_TRUE(WriteAttributes("e.txt", nullptr, kAttrReadOnly));
  char name[kMaxPath] = "e.txt";
  bool skipped = false;

  gSettings.SkipExisting = true;
  EXPECT_FALSE(Create(name, &skipped));
  EXPECT_TRUE(skipped);
  EXPECT_EQ(Content("e.txt"), "old");

  gSettings.OverwriteAll = true;  // wins over SkipExisting
  EXPECT_TRUE(Create(name, &skipped));
  EXPECT_FALSE(skipped);
  EXPECT_EQ(Content("e.txt"), "new");
  EXPECT_TRUE(ui_.replacePrompts.empty());
}

// Without an output file the same steps remove a file that stands where a
// folder is to be created.
TEST_F(OutputFileTest, ObstacleForAFolderIsRemovedOnYes) {
  ScopedUi scope(ui_);
  ASSERT_TRUE(WriteWholeFile(dir_.File("folder"), "a file"));
  ui_.replaceAnswers = {"Y"};
  char name[kMaxPath] = "folder";
  bool skipped = true;
  EXPECT_TRUE(CreateOutputFile(command_, nullptr, name, 0, 0, &skipped, nullptr));
  EXPECT_FALSE(PathExists("folder"));
  EXPECT_EQ(CreateFolder("folder", nullptr, 0x10), kFolderCreated);
  ui_.replaceAnswers = {"N"};
  ASSERT_TRUE(WriteWholeFile(dir_.File("kept"), "a file"));
  strcpy(name, "kept");
  EXPECT_FALSE(CreateOutputFile(command_, nullptr, name, 0, 0, &skipped, nullptr));
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(PathExists("kept"));
}

TEST_F(OutputFileTest, CreationFailureIsNotASkip) {
  ScopedUi scope(ui_);
  // A name below a file cannot be created, not even after the folders.
  ASSERT_TRUE(WriteWholeFile(dir_.File("plain"), "x"));
  char name[kMaxPath] = "plain\\inside.txt";
  bool skipped = true;
  EXPECT_FALSE(Create(name, &skipped));
  EXPECT_FALSE(skipped);
}

// Only a name that is the 8.3 alias of a file with another long name is an
// alias collision; elsewhere the normal replace rules apply.
TEST_F(OutputFileTest, NoAliasCollisionForRealNames) {
  ASSERT_TRUE(WriteWholeFile(dir_.File("long file name.text"), "x"));
  EXPECT_FALSE(ReleaseShortAlias("long file name.text", nullptr));
  EXPECT_FALSE(ReleaseShortAlias("absent.txt", nullptr));
  EXPECT_TRUE(PathExists("long file name.text"));
}

// An item named like the 8.3 alias of an unrelated file: the unrelated file
// keeps its long name and content, and no temporary name is left behind. On
// Windows the alias moves and the item is created without a prompt; Wine
// derives aliases from the long name, so there the collision stays and the
// prompt decides.
TEST_F(OutputFileTest, ShortAliasCollision) {
  ScopedUi scope(ui_);
  ASSERT_TRUE(WriteWholeFile(dir_.File("long file name.text"), "unrelated"));
  FoundFile found;
  ASSERT_TRUE(FindSingle("long file name.text", nullptr, found));
  if (!found.shortName[0]) GTEST_SKIP() << "this file system has no 8.3 aliases";
  char name[kMaxPath];
  strcpy(name, found.shortName);
  ui_.replaceAnswers = {"N"};
  bool skipped = false;
  bool created = Create(name, &skipped, "item");
  EXPECT_EQ(Content("long file name.text"), "unrelated");
  FileSearch search;
  search.SetMask("rtmp*");
  EXPECT_FALSE(search.NextMatch(found));
  if (!test::RunningUnderWine()) {
    EXPECT_TRUE(created);
    EXPECT_TRUE(ui_.replacePrompts.empty());
    EXPECT_EQ(Content(name), "item");
  } else {
    EXPECT_FALSE(created);
    EXPECT_TRUE(skipped);
  }
}

void CancelInPrompt(const std::string& folder) {
  ScopedCurrentDir here(folder);
  ScriptedUi ui;
  ScopedUi scope(ui);
  ui.replaceAnswers = {"C"};
  ExtractCommand command;
  FileAccess out;
  char name[kMaxPath] = "c.txt";
  bool skipped;
  CreateOutputFile(command, &out, name, 0, 0, &skipped, nullptr);
  os::ExitProcess(0);
}

TEST(OutputFileDeathTest, CancelEndsTheRunWith255) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.File("c.txt"), "old"));
  EXPECT_EXIT(CancelInPrompt(dir.Path()), ::testing::ExitedWithCode(ExitCancelled), "");
  auto bytes = ReadWholeFile(dir.File("c.txt"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
}

}  // namespace
}  // namespace kez
