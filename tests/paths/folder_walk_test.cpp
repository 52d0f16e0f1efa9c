// The folder walk of extraction: while it is active, no call of the seam
// reaches anything through a link in a folder part of a name, also when a
// folder is swapped for a link after it was walked; folders removed or renamed
// are walked again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/temp_dir.h"
#include "os/error.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "paths/paths_test_util.h"
#include "support/path_utils.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using test::ScopedCurrentDir;
using test::TempDir;
using test::WriteWholeFile;

class FolderWalk {
 public:
  FolderWalk() { EXPECT_TRUE(os::BeginFolderWalk()); }
  ~FolderWalk() { os::EndFolderWalk(); }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
};

bool Created(os::FileHandle file) {
  if (file == os::kInvalidFile) return false;
  os::CloseFile(file);
  return true;
}

// Names, types and contents below `root`, links not followed.
std::map<std::string, std::string> Listing(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string value = std::to_string(static_cast<int>(entry.symlink_status().type()));
    if (entry.is_regular_file()) {
      std::vector<unsigned char> bytes = test::ReadWholeFile(entry.path().string());
      value += std::string(bytes.begin(), bytes.end());
    }
    state[fs::relative(entry.path(), root).generic_string()] = value;
  }
  return state;
}

// A walk is only needed (and only made) where links can stand in a folder
// part; Windows finds reparse points by the caller's check of every part.
bool WalkAvailable() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

TEST(FolderWalk, NoCallGoesThroughALinkedFolder) {
  if (!WalkAvailable()) GTEST_SKIP() << "the folder walk holds nothing on this system";
  TempDir dir;
  fs::path dest = dir.File("dest"), outside = dir.File("outside");
  fs::create_directories(dest / "real");
  fs::create_directories(outside);
  ASSERT_TRUE(WriteWholeFile((outside / "t.txt").string(), "outside"));
  ASSERT_TRUE(WriteWholeFile((dest / "mine.txt").string(), "mine"));
  fs::create_directory_symlink(outside, dest / "link");
  fs::create_directory_symlink(dest / "link", dest / "real" / "deeper");
  const std::map<std::string, std::string> before = Listing(outside);

  ScopedCurrentDir inside(dest.string());
  FolderWalk walk;
  os::OpenMode writing;
  writing.write = true;
  struct Call {
    const char* what;
    std::function<bool()> run;
  };
  const std::vector<Call> calls = {
      {"create a new file", [] { return Created(os::CreateExclusiveFile("link\\new.txt", nullptr)); }},
      {"create over a file", [] { return Created(os::CreateNewFile("link\\t.txt", nullptr)); }},
      {"open for writing", [&] { return Created(os::OpenFile("link\\t.txt", nullptr, writing)); }},
      {"a link two levels down", [] { return Created(os::CreateExclusiveFile("real\\deeper\\n.txt", nullptr)); }},
      {"make a folder", [] { return os::MakeFolder("link\\d", nullptr); }},
      {"remove a file", [] { return os::RemoveFile("link\\t.txt", nullptr); }},
      {"set attributes", [] { return os::SetAttributes("link\\t.txt", nullptr, os::kAttrReadOnly); }},
      {"set a mode", [] { return os::SetUnixMode("link\\t.txt", 0); }},
      {"rename out of it", [] { return os::MovePath("link\\t.txt", nullptr, "taken.txt", nullptr); }},
      {"rename into it", [] { return os::MovePathReplacing("mine.txt", nullptr, "link\\t.txt", nullptr); }},
      {"make a link", [] { return os::MakeSymbolicLink("link\\l", "t.txt"); }},
      {"climb out with ..", [] { return Created(os::CreateExclusiveFile("..\\outside\\up.txt", nullptr)); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    os::SetLastError(0);
    EXPECT_FALSE(call.run());
    EXPECT_NE(os::LastError(), 0u);
  }
  EXPECT_EQ(ReadAttributes("link\\t.txt"), kNoAttributes);
  EXPECT_TRUE(os::IsLink("link", nullptr));
  EXPECT_TRUE(os::IsLink("real\\deeper", nullptr));
  EXPECT_FALSE(os::IsLink("real", nullptr));
  EXPECT_EQ(Listing(outside), before);
  EXPECT_TRUE(test::FileExists((dest / "mine.txt").string()));
}

// The race the walk closes: a folder checked and then swapped for a link
// before the file is created in it. The walk holds the folder it checked, so
// the file goes there, never through the link.
TEST(FolderWalk, AFolderSwappedForALinkAfterTheCheck) {
  if (!WalkAvailable()) GTEST_SKIP() << "the folder walk holds nothing on this system";
  TempDir dir;
  fs::path dest = dir.File("dest"), outside = dir.File("outside");
  fs::create_directories(dest / "sub");
  fs::create_directories(outside);
  ScopedCurrentDir inside(dest.string());
  FolderWalk walk;
  ASSERT_FALSE(os::IsLink("sub", nullptr));
  ASSERT_TRUE(Created(os::CreateExclusiveFile("sub\\1.txt", nullptr)));
  fs::rename(dest / "sub", dest / "old");
  fs::create_directory_symlink(outside, dest / "sub");
  EXPECT_TRUE(Created(os::CreateExclusiveFile("sub\\2.txt", nullptr)));
  EXPECT_TRUE(os::MakeFolder("sub\\f", nullptr));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(dest / "old" / "2.txt"));
  EXPECT_TRUE(fs::is_directory(dest / "old" / "f"));
}

TEST(FolderWalk, RemovedAndRenamedFoldersAreWalkedAgain) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  FolderWalk walk;
  ASSERT_TRUE(os::MakeFolder("a", nullptr));
  ASSERT_TRUE(Created(os::CreateExclusiveFile("a\\1.txt", nullptr)));
  ASSERT_TRUE(os::RemoveFile("a\\1.txt", nullptr));
  ASSERT_TRUE(os::RemoveFolder("a", nullptr));
  ASSERT_TRUE(os::MakeFolder("a", nullptr));
  EXPECT_TRUE(Created(os::CreateExclusiveFile("a\\2.txt", nullptr)));
  ASSERT_TRUE(os::MovePath("a", nullptr, "b", nullptr));
  ASSERT_TRUE(os::MakeFolder("a", nullptr));
  EXPECT_TRUE(Created(os::CreateExclusiveFile("a\\3.txt", nullptr)));
  EXPECT_TRUE(fs::exists(fs::path(dir.Path()) / "b" / "2.txt"));
  EXPECT_TRUE(fs::exists(fs::path(dir.Path()) / "a" / "3.txt"));
  // A missing folder part is a missing path, a missing file a missing file.
  EXPECT_FALSE(Created(os::CreateExclusiveFile("none\\x.txt", nullptr)));
  EXPECT_EQ(ReadAttributes("none\\x.txt"), kNoAttributes);
  EXPECT_EQ(os::LastError(), os::kErrorPathNotFound);
  EXPECT_EQ(ReadAttributes("a\\none.txt"), kNoAttributes);
  EXPECT_EQ(os::LastError(), os::kErrorFileNotFound);
}

// Deeper than the folders a walk keeps open, and back up again.
TEST(FolderWalk, DeepFolders) {
  TempDir dir;
  ScopedCurrentDir inside(dir.Path());
  FolderWalk walk;
  std::string deep;
  for (int i = 0; i < 100; i++) deep += "d\\";
  ASSERT_TRUE(CreateParentFolders((deep + "f.txt").c_str(), nullptr, true));
  EXPECT_TRUE(Created(os::CreateExclusiveFile((deep + "f.txt").c_str(), nullptr)));
  EXPECT_TRUE(Created(os::CreateExclusiveFile((deep + "g.txt").c_str(), nullptr)));
  EXPECT_TRUE(Created(os::CreateExclusiveFile("d\\d\\h.txt", nullptr)));
  EXPECT_FALSE(IsFolderAttr(ReadAttributes((deep + "f.txt").c_str())));
  EXPECT_NE(ReadAttributes((deep + "g.txt").c_str()), kNoAttributes);
  EXPECT_NE(ReadAttributes("d\\d\\h.txt"), kNoAttributes);
}

}  // namespace
}  // namespace kez
