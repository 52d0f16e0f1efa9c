// Folder creation, attributes, search and the name list, on the real file
// system below a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/temp_dir.h"
#include "os/filesystem.h"
#include "os/process.h"
#include "paths/paths_test_util.h"
#include "support/file_access.h"
#include "support/path_utils.h"

namespace kez {
namespace {

using test::ScopedCurrentDir;
using test::TempDir;
using test::ToU16;
using test::WideName;
using test::WriteWholeFile;

// CreateFolder tells three outcomes apart: created, failed, and parent missing. The names here are
// relative, so they resolve below the temporary folder only while `inside` keeps it current.
TEST(Folders, CreateFolderResults) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  EXPECT_EQ(CreateFolder("new", nullptr, 0x10), kFolderCreated);
  EXPECT_TRUE(IsFolderAttr(ReadAttributes("new")));
  EXPECT_EQ(CreateFolder("new", nullptr, 0x10), kFolderFailed);  // already there
  // The missing parent gets a result of its own and isn't made on the way. A caller can react by
  // creating the parents, which kFolderFailed wouldn't suggest.
  EXPECT_EQ(CreateFolder("missing\\child", nullptr, 0), kFolderPathMissing);
  ASSERT_TRUE(WriteWholeFile(dir.File("file"), "x"));
  // A file standing at the name gives the same result as an existing folder, so kFolderFailed
  // alone doesn't prove that a folder is there.
  EXPECT_EQ(CreateFolder("file", nullptr, 0), kFolderFailed);
}

TEST(Folders, CreateParentFolders) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  // With true as the last argument, the part after the last separator is taken as a file name and
  // not created: a, a\b and a\b\c are made, file.txt is not. With false, the last part becomes a
  // folder too.
  EXPECT_TRUE(CreateParentFolders("a\\b\\c\\file.txt", nullptr, true));
  EXPECT_TRUE(IsFolderAttr(ReadAttributes("a\\b\\c")));
  EXPECT_FALSE(PathExists("a\\b\\c\\file.txt"));
  // Existing folders count as failures, the new one is still created.
  EXPECT_FALSE(CreateParentFolders("a\\b\\d", nullptr, false));
  // The false result came from a and a\b, which the first call had made. It must not be read as
  // "nothing was created", so the folder itself is checked.
  EXPECT_TRUE(IsFolderAttr(ReadAttributes("a\\b\\d")));
  // A trailing separator names the folder itself.
  EXPECT_TRUE(CreateParentFolders("e\\f\\", nullptr, true));
  EXPECT_TRUE(IsFolderAttr(ReadAttributes("e\\f")));
  // Forward slashes are separators too.
  EXPECT_TRUE(CreateParentFolders("g/h/i", nullptr, false));
  EXPECT_TRUE(IsFolderAttr(ReadAttributes("g\\h\\i")));
  // The wide name is walked when given.
  WideName wide(u"w\u00E9\\x\\y.txt");
  // The narrow form is converted from the wide one so that both name the same place. The folder
  // made from the wide name is then looked up through the narrow name, with y.txt cut off first.
  char name8[kMaxPath];
  ASSERT_TRUE(WideToAnsi(wide.text, name8, sizeof name8));
  EXPECT_TRUE(CreateParentFolders(name8, wide.text, true));
  char folder8[kMaxPath];
  FolderPartOf(name8, folder8, sizeof folder8);
  EXPECT_TRUE(IsFolderAttr(ReadAttributes(folder8)));
}

TEST(Attributes, ReadOnlyRoundTripAndMissingNames) {
  TempDir dir;
  std::string name = dir.File("f.txt");
  ASSERT_TRUE(WriteWholeFile(name, "data"));
  uint32_t attributes = ReadAttributes(name.c_str());
  ASSERT_NE(attributes, kNoAttributes);
  EXPECT_FALSE(IsFolderAttr(attributes));
  EXPECT_EQ(attributes & kAttrReadOnly, 0u);
  EXPECT_TRUE(WriteAttributes(name.c_str(), nullptr, kAttrReadOnly | 0x20));
  EXPECT_NE(ReadAttributes(name.c_str()) & kAttrReadOnly, 0u);
  // Writing 0 must clear the read-only bit, not just add nothing to it. It also keeps the removal
  // further down from depending on how a read-only file is treated.
  EXPECT_TRUE(WriteAttributes(name.c_str(), nullptr, 0));
  EXPECT_EQ(ReadAttributes(name.c_str()) & kAttrReadOnly, 0u);

  std::string missing = dir.File("nope");
  EXPECT_EQ(ReadAttributes(missing.c_str()), kNoAttributes);
  EXPECT_FALSE(PathExists(missing.c_str()));
  // The value returned for a missing name must not pass as a folder, so the result of
  // ReadAttributes can go straight into IsFolderAttr.
  EXPECT_FALSE(IsFolderAttr(kNoAttributes));
  EXPECT_FALSE(WriteAttributes(missing.c_str(), nullptr, 0));
  EXPECT_TRUE(RemoveFile(name.c_str()));
  EXPECT_FALSE(RemoveFile(name.c_str()));
}

// A read-only folder stays usable for the files extracted into it.
TEST(Attributes, ReadOnlyFolderStillTakesFiles) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  ASSERT_EQ(CreateFolder("ro", nullptr, 0x10 | kAttrReadOnly), kFolderCreated);
  ASSERT_TRUE(WriteWholeFile(dir.File("ro/inner.txt"), "x"));
  EXPECT_TRUE(PathExists("ro\\inner.txt"));
}

TEST(FullPath, ResolvesRelativeNames) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  char full[kMaxPath];
  // No folder "a" exists here: the ".." has to cancel it in the text of the name. The result must
  // equal the full path of plain "b.txt", compared below.
  FullPathOf("a\\..\\b.txt", full);
  std::string text = full;
  EXPECT_NE(text.find("b.txt"), std::string::npos);
  EXPECT_EQ(text.find(".."), std::string::npos);
  EXPECT_NE(std::string(NamePartOf(full)), "");
  char expected[kMaxPath];
  FullPathOf("b.txt", expected);
  EXPECT_STREQ(full, expected);
  // In place, and a name too long for the buffer stays unchanged.
  char name[kMaxPath] = "c.txt";
  // Source and destination are the same buffer, so the name must not be overwritten before it has
  // been read.
  FullPathOf(name, name);
  EXPECT_NE(strcmp(name, "c.txt"), 0);
  char small[4] = "d";
  // Four bytes can't hold the full path of anything in the temporary folder. The short name has to
  // survive whole, not cut off or emptied.
  FullPathOf(small, small, sizeof small);
  EXPECT_STREQ(small, "d");
}

TEST(Search, ListsAFolderWithoutDotEntries) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  ASSERT_TRUE(CreateParentFolders("s\\sub\\", nullptr, true));
  ASSERT_TRUE(WriteWholeFile(dir.File("s/one.txt"), "1"));
  ASSERT_TRUE(WriteWholeFile(dir.File("s/two.bin"), "22"));

  FileSearch search;
  search.SetMask("s\\*");
  FoundFile found;
  // The order of entries is up to the file system, so the names are gathered in a set. Comparing
  // the whole set later also proves that "." and ".." were left out.
  std::set<std::string> names;
  while (search.NextMatch(found)) {
    // Found names carry the folder part of the mask, as in "s\one.txt", and can be opened as they
    // are.
    names.insert(found.name);
    if (std::string(found.name) == "s\\sub") {
      EXPECT_TRUE(found.isFolder);
    }
    if (std::string(found.name) == "s\\two.bin") {
      EXPECT_FALSE(found.isFolder);
      EXPECT_EQ(found.size, 2u);
      EXPECT_EQ(found.wideName[0], 0);  // plain ASCII
      EXPECT_GE(found.modificationTime.year, 2020);
      EXPECT_EQ(found.dosTime, found.modificationTime.ToDosTime());
    }
  }
  // NextMatch returns false both at the end and on an error; only this flag tells the two apart.
  EXPECT_FALSE(found.searchError);
  EXPECT_EQ(names, (std::set<std::string>{"s\\one.txt", "s\\sub", "s\\two.bin"}));
  EXPECT_FALSE(search.NextMatch(found));

  // A new mask starts the same object afresh, although its previous search has run out.
  search.SetMask("s\\*.txt");
  ASSERT_TRUE(search.NextMatch(found));
  EXPECT_STREQ(found.name, "s\\one.txt");
  EXPECT_FALSE(search.NextMatch(found));

  // Missing files and folders end a search without a search error.
  search.SetMask("s\\*.none");
  EXPECT_FALSE(search.NextMatch(found));
  EXPECT_FALSE(found.searchError);
  search.SetMask("nofolder\\*");
  EXPECT_FALSE(search.NextMatch(found));
  EXPECT_FALSE(found.searchError);
  search.SetMask("");
  EXPECT_FALSE(search.NextMatch(found));
}

TEST(Search, FindSingle) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  ASSERT_TRUE(WriteWholeFile(dir.File("single.txt"), "abc"));
  FoundFile found;
  ASSERT_TRUE(FindSingle("single.txt", nullptr, found));
  EXPECT_STREQ(found.name, "single.txt");
  EXPECT_EQ(found.size, 3u);
  EXPECT_FALSE(found.isFolder);
  EXPECT_NE(found.rawWriteTime, 0u);
  // As a mask this would match single.txt, so the false result shows that the pattern is not
  // expanded.
  EXPECT_FALSE(FindSingle("single.*", nullptr, found));  // wildcards: no search
  EXPECT_FALSE(FindSingle("absent.txt", nullptr, found));
  ASSERT_EQ(CreateFolder("folder", nullptr, 0x10), kFolderCreated);
  ASSERT_TRUE(FindSingle("folder", nullptr, found));
  EXPECT_TRUE(found.isFolder);
  // A non-ASCII name keeps its wide twin.
  WideName wide(u"n\u00E9.txt");
  char name8[kMaxPath];
  ASSERT_TRUE(WideToAnsi(wide.text, name8, sizeof name8));
  FileAccess file;
  ASSERT_TRUE(file.CreateNew(name8, wide.text));
  ASSERT_TRUE(file.CloseFile());
  ASSERT_TRUE(FindSingle(name8, wide.text, found));
  EXPECT_EQ(ToU16(found.wideName), u"n\u00E9.txt");
}

// What stands at a name, with its attributes and times; and where '\\' is an
// ordinary character of names, a verbatim name reaches the file whose name
// holds one, while every other name still takes '\\' for a separator.
TEST(Inspect, KindsTimesAndVerbatimNames) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  ASSERT_TRUE(WriteWholeFile(dir.File("f.txt"), "abc"));
  ASSERT_EQ(CreateFolder("d", nullptr, 0x10), kFolderCreated);
  os::PathInfo info;
  ASSERT_TRUE(os::InspectPath("f.txt", &info));
  EXPECT_EQ(info.kind, os::PathKind::File);
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(info.attributes & kAttrDirectory, 0u);
  FoundFile found;
  ASSERT_TRUE(FindSingle("f.txt", nullptr, found));
  EXPECT_EQ(info.writeTime, found.rawWriteTime);
  ASSERT_TRUE(os::InspectPath("d", &info));
  EXPECT_EQ(info.kind, os::PathKind::Folder);
  EXPECT_NE(info.attributes & kAttrDirectory, 0u);
  EXPECT_FALSE(os::InspectPath("missing", &info));
  // The rest needs a system where a file name can hold '\\'; elsewhere the test ends here.
  if (os::BackslashSeparates()) return;

  // Two files now differ only in how the name is read: in.txt inside d gets 2 bytes, the one
  // literally called "d\in.txt" gets 5. The sizes show which one a call reached.
  ASSERT_TRUE(WriteWholeFile(dir.File("d/in.txt"), "xy"));
  std::string verbatim = std::string(os::kVerbatimPrefix) + "d\\in.txt";
  EXPECT_FALSE(os::InspectPath(verbatim.c_str(), &info));  // no file of that name
  ASSERT_TRUE(os::InspectPath("d\\in.txt", &info));        // the file in d
  FileAccess file;
  ASSERT_TRUE(file.CreateNew(verbatim.c_str(), nullptr));
  file.WriteBytes("12345", 5);
  ASSERT_TRUE(file.CloseFile());
  // The standard library checks the literal name independently of the os functions under test.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("d\\in.txt")));
  ASSERT_TRUE(os::InspectPath(verbatim.c_str(), &info));
  EXPECT_EQ(info.size, 5u);
  ASSERT_TRUE(os::InspectPath("d\\in.txt", &info));
  EXPECT_EQ(info.size, 2u);
}

TEST(NameList, NamesWithAndWithoutTwins) {
  NameList list;
  WideName twin(u"b\u00E9");
  list.AddName("a");
  list.AddName("b?", twin.text);
  // An empty twin counts as no twin: the total of twins at the end doesn't include "c".
  WideName empty(u"");
  list.AddName("c", empty.text);
  EXPECT_EQ(list.Count(), 3u);
  char name[kMaxPath];
  wchar16 wide[kMaxPath];
  // The second round shows that Rewind goes back to the first name even after the list has run
  // out.
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(list.NextName(name, sizeof name, wide, kMaxPath));
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(wide[0], 0);
    ASSERT_TRUE(list.NextName(name, sizeof name, wide, kMaxPath));
    EXPECT_STREQ(name, "b?");
    EXPECT_EQ(ToU16(wide), u"b\u00E9");
    // A caller without interest in twins may pass no wide buffer and still moves on to the next
    // name.
    ASSERT_TRUE(list.NextName(name, sizeof name, nullptr, 0));
    EXPECT_STREQ(name, "c");
    EXPECT_FALSE(list.NextName(name, sizeof name, wide, kMaxPath));
    list.Rewind();
  }
  // Many names force the arrays to grow.
  for (int i = 0; i < 1000; i++) list.AddName(std::to_string(i).c_str(), i % 3 ? nullptr : twin.text);
  list.Rewind();
  int count = 0, twins = 0;
  while (list.NextName(name, sizeof name, wide, kMaxPath)) {
    count++;
    // NextName has to empty `wide` for a name without a twin. Otherwise the twin of entry 0 would
    // still be there for entries 1 and 2 and be counted again.
    twins += wide[0] != 0;
  }
  EXPECT_EQ(count, 1003);
  // One twin belongs to "b?"; the loop gives one to each i divisible by 3, and 0, 3, ... 999 are
  // 334 numbers.
  EXPECT_EQ(twins, 1 + 334);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(list.NextName(name, sizeof name));
}

}  // namespace
}  // namespace kez
