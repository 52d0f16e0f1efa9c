// What already stands in the destination: links that must never be followed,
// existing files that must survive a failed replacement, the archive itself.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "format/block_format.h"
#include "extract/extract_fixture.h"
#include "support/file_access.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;

// One archive item for the tables: stored, a folder, or with a wrong CRC.
struct Item {
  // Backslashes separate folders, as in "sub\\f.txt".
  std::string name;
  std::string data;
  bool folder = false;
  bool damaged = false;
};

// Writes through the low-level writer because the tables need things set directly in the header,
// such as a wrong CRC. The archive is assembled in memory and saved at the end. The order main
// header, items, end block is the order in which the blocks land in the file.
void WriteArchive(const std::string& path, const std::vector<Item>& items) {
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  for (const Item& item : items) {
    pack::ItemHeader header = pack::StoredItem(item.name, item.data.data(), item.data.size());
    // A folder is marked twice, by the directory bits in the flags and by the attribute value
    // FolderItem also uses.
    if (item.folder) {
      header.flags |= kFileDirectoryMask;
      header.attributes = 0x10;
    }
    // Only the stored CRC changes, by one bit, so it can no longer match the data, which stays
    // readable to its end.
    if (item.damaged) header.dataCrc ^= 1;
    writer.WriteItem(header, item.data.data(), item.data.size());
  }
  writer.WriteEnd(pack::EndFields{});
  // A failed assertion leaves only this helper; the calling test goes on and then reports the
  // follow-up errors too.
  ASSERT_TRUE(WriteWholeFile(path, sink.bytes.data(), sink.bytes.size()));
}

// Everything below `root` as text: type, permissions, link target, content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> state;
  // With an error code the iterator becomes the end iterator on failure instead of throwing, so a
  // folder that can't be read gives an empty or shorter map.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // The status of the link itself is taken, so a link shows as a link even when its target is
    // missing. The walk does not descend into linked folders either, which keeps the contents of
    // `outside` from appearing under the destination.
    fs::file_status status = it->symlink_status();
    std::string key = fs::relative(it->path(), root).generic_string();
    std::string value = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      value += "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::vector<unsigned char> bytes = ReadWholeFile(it->path().string());
      std::string content(bytes.begin(), bytes.end());
      // Short content stays readable in a failure message; from 100 bytes on a hash stands for it.
      value += content.size() < 100 ? content : std::to_string(std::hash<std::string>{}(content));
      // The time exposes a file rewritten with the same content. Folders get none, so a file
      // created and removed again inside one does not count as a change.
      value += " " + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    }
    state[key] = value;
  }
  return state;
}

// True for a dangling link as well, because the target is not looked at; false when nothing has
// that name.
bool IsLinkAt(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// Reading goes through a link. Equal content alone therefore doesn't prove that a link was
// replaced; IsLinkAt or the snapshot of the outside folder has to settle that.
std::string Content(const fs::path& path) {
  std::vector<unsigned char> bytes = ReadWholeFile(path.string());
  return std::string(bytes.begin(), bytes.end());
}

// One row of the link table. The outside folder is compared for every row, so `check` needs to
// look only at the destination and may be empty.
struct LinkCase {
  const char* what;
  // Prepares the destination; `outside` is a folder beside it with a few files.
  std::function<void(const fs::path& dest, const fs::path& outside)> setup;
  std::vector<Item> items;
  const char* answer;  // to every replace prompt
  int code;
  std::function<void(const fs::path& dest)> check;
};

// Tries it out, since the right to create links depends on the system and the account. The target
// need not exist for the attempt to succeed.
bool CanMakeLinks() {
  TempDir dir;
  std::error_code error;
  fs::create_symlink(dir.File("nothing"), dir.File("link"), error);
  return !error;
}

// Whatever links stand in the destination, nothing outside it changes.
TEST(Destination, LinksAreNeverFollowed) {
  if (!CanMakeLinks()) GTEST_SKIP() << "no symbolic links here";
  // The place of the link decides the outcome. In the middle of an item's path it makes the item
  // fail with ExitCreateFailed even though the prompt answer is "Y"; at the item's own name it is
  // treated like an existing file, and the answer decides whether it is replaced or stays.
  const std::vector<LinkCase> cases = {
      {"a link to a folder on the item's path",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "sub"); },
       {{"sub\\f.txt", "new"}}, "Y", ExitCreateFailed,
       [](const fs::path& d) { EXPECT_TRUE(IsLinkAt(d / "sub")); }},
      {"a link deeper on the path",
       [](const fs::path& d, const fs::path& o) {
         // Here `a` is a real folder and `b` the link, so checking just the first part of the path
         // would miss it. A folder `c` created through the link would show up in the outside
         // snapshot, which is why this row has no check of its own.
         fs::create_directories(d / "a");
         fs::create_directory_symlink(o, d / "a" / "b");
       },
       {{"a\\b\\c\\f.txt", "new"}}, "Y", ExitCreateFailed, [](const fs::path&) {}},
      {"a link to a file, replaced",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "target.txt", d / "f.txt"); },
       {{"f.txt", "new"}}, "Y", ExitNoError,
       [](const fs::path& d) {
         // Both are needed: had the data been written through the link, the content would also
         // read "new".
         EXPECT_FALSE(IsLinkAt(d / "f.txt"));
         EXPECT_EQ(Content(d / "f.txt"), "new");
       }},
      {"a link to a file, kept",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "target.txt", d / "f.txt"); },
       {{"f.txt", "new"}}, "N", ExitNonFatal, [](const fs::path& d) { EXPECT_TRUE(IsLinkAt(d / "f.txt")); }},
      {"a dangling link, replaced",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "missing.txt", d / "f.txt"); },
       {{"f.txt", "new"}}, "Y", ExitNoError, [](const fs::path& d) { EXPECT_EQ(Content(d / "f.txt"), "new"); }},
      {"a dangling link, kept",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "missing.txt", d / "f.txt"); },
       {{"f.txt", "new"}}, "N", ExitNonFatal, [](const fs::path& d) { EXPECT_TRUE(IsLinkAt(d / "f.txt")); }},
      {"a link to a read-only file",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "readonly.txt", d / "f.txt"); },
       {{"f.txt", "new"}}, "Y", ExitNoError, [](const fs::path& d) { EXPECT_EQ(Content(d / "f.txt"), "new"); }},
      {"a folder item named like a link, replaced",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "sub"); },
       {{"sub", "", true}, {"sub\\f.txt", "new"}}, "Y", ExitNoError,
       [](const fs::path& d) {
         // The link has to become a real folder first, because the second item is then written
         // below it. In the next row the link is kept, and that same second item fails since its
         // path would lead through the link.
         EXPECT_FALSE(IsLinkAt(d / "sub"));
         EXPECT_EQ(Content(d / "sub" / "f.txt"), "new");
       }},
      {"a folder item named like a link, kept",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "sub"); },
       {{"sub", "", true}, {"sub\\f.txt", "new"}}, "N", ExitCreateFailed,
       [](const fs::path& d) { EXPECT_TRUE(IsLinkAt(d / "sub")); }},
      {"a damaged item over a link",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "target.txt", d / "f.txt"); },
       {{"f.txt", "damaged", false, true}}, "Y", ExitDataDamaged,
       [](const fs::path& d) { EXPECT_TRUE(IsLinkAt(d / "f.txt")); }},
      {"a hard link to a file outside",
       [](const fs::path& d, const fs::path& o) { fs::create_hard_link(o / "target.txt", d / "f.txt"); },
       {{"f.txt", "new"}}, "Y", ExitNoError, [](const fs::path& d) { EXPECT_EQ(Content(d / "f.txt"), "new"); }},
  };
  // A fresh temporary folder for each row, so nothing one row leaves behind can affect another.
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path dest = dir.File("dest"), outside = dir.File("outside");
    fs::create_directories(dest);
    fs::create_directories(outside);
    // The targets must exist before `setup` runs, as a hard link can't be made to a missing file.
    // No missing.txt is created, so links to it dangle.
    ASSERT_TRUE(WriteWholeFile((outside / "target.txt").string(), "old target"));
    ASSERT_TRUE(WriteWholeFile((outside / "readonly.txt").string(), "read-only target"));
    fs::permissions(outside / "readonly.txt", fs::perms::owner_read | fs::perms::group_read);
    std::error_code error;
    c.setup(dest, outside);
    // Taken after the setup and before the extraction, so any difference later comes from the
    // extraction alone.
    std::map<std::string, std::string> before = Snapshot(outside);
    std::string archive = dir.File("a.kez");
    WriteArchive(archive, c.items);

    ScriptedUi ui;
    // No row has more than two items, so four answers cover a repeated prompt too.
    for (int i = 0; i < 4; i++) ui.replaceAnswers.push_back(c.answer);
    Extraction result = ExtractArchive(archive, dest.string(), &ui);
    EXPECT_EQ(result.code, c.code) << ::testing::PrintToString(result.errors);
    // Covers content, permissions, times and new names at once. For the hard link it shows that
    // the replacement was a new file: writing into the existing one would have changed target.txt
    // as well.
    EXPECT_EQ(Snapshot(outside), before);
    c.check(dest);
    // Windows does not delete read-only files, so access is given back before the temporary folder
    // goes.
    fs::permissions(outside / "readonly.txt", fs::perms::owner_all);
  }
}

// An existing file is replaced only by a complete, checked item; a failed one
// leaves it exactly as it was, and no temporary file stays behind.
TEST(Destination, FailedReplacementKeepsTheOldFile) {
  // `password` is what the extraction is given, while the one the archive was built with is in
  // `options`; the wrong password row relies on the two differing.
  struct Case {
    const char* what;
    std::vector<pack::SourceItem> items;
    pack::BuildOptions options;
    std::string password;
    bool damage;  // flip a byte of the packed data
    int code;
  };
  pack::BuildOptions encrypted;
  encrypted.password = "secret";
  pack::BuildOptions stored;
  stored.level = 0;
  // Long enough to leave well over 2000 bytes after compression, which the damage below counts on.
  const std::string data = TextLike(50000, 7);
  const std::vector<Case> cases = {
      {"damaged compressed data", {MemoryItem("f.txt", data)}, {}, "", true, ExitDataDamaged},
      {"damaged stored data", {MemoryItem("f.txt", data)}, stored, "", true, ExitDataDamaged},
      {"a wrong password", {MemoryItem("f.txt", data)}, encrypted, "wrong", false, ExitDataDamaged},
      {"a good item", {MemoryItem("f.txt", data)}, {}, "", false, ExitNoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string archive = dir.File("a.kez");
    Build(archive, c.items, c.options);
    if (c.damage) {
      std::vector<unsigned char> bytes = ReadWholeFile(archive);
      // Counted from the end to land in the packed data, past the headers at the front. The XOR
      // with a nonzero value changes the byte whatever it was. An archive under 2000 bytes would
      // make the unsigned index wrap around.
      bytes[bytes.size() - 2000] ^= 0x55;
      ASSERT_TRUE(WriteWholeFile(archive, bytes.data(), bytes.size()));
    }
    fs::path dest = dir.File("dest");
    fs::create_directories(dest);
    ASSERT_TRUE(WriteWholeFile((dest / "f.txt").string(), "the old file"));
    // Read-only and 1000 hours old, so that a file put back with fresh permissions or a fresh time
    // differs from the snapshot, even if its text is right. Both must be set before the snapshot
    // is taken.
    fs::permissions(dest / "f.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::last_write_time(dest / "f.txt", fs::last_write_time(dest / "f.txt") - std::chrono::hours(1000));
    std::map<std::string, std::string> before = Snapshot(dest);

    ScriptedUi ui;
    ui.replaceAnswers.push_back("Y");
    Extraction result = ExtractArchive(archive, dest.string(), &ui, c.password);
    EXPECT_EQ(result.code, c.code) << ::testing::PrintToString(result.errors);
    if (c.code == ExitNoError) {
      // The whole map is compared, so a leftover temporary file fails the good case too.
      EXPECT_EQ(result.files, (std::map<std::string, std::string>{{"f.txt", data}}));
    } else {
      // Equality covers the old file's text, permissions and time as well as the absence of other
      // names.
      EXPECT_EQ(Snapshot(dest), before);
    }
    fs::permissions(dest / "f.txt", fs::perms::owner_all);
  }
}

// The CRC does not cover the length: an item whose data ends before its
// declared size is damaged, in extraction and in test mode, and leaves no file.
TEST(Destination, ItemShorterThanItsSizeIsDamaged) {
  struct Case {
    const char* what;
    std::string data;
    uint64_t declared;
  };
  const std::vector<Case> cases = {
      {"1000 bytes declared as 2,000,000", RandomBytes(1000, 5), 2000000},
      {"nothing declared as 100 bytes", "", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string archive = dir.File("a.kez");
    pack::MemorySink sink;
    pack::ArchiveWriter writer(sink);
    writer.WriteMainHeader(pack::MainFields{});
    pack::ItemHeader header = pack::StoredItem("f.bin", c.data.data(), c.data.size());
    // Raised after StoredItem has filled the header from the real data, so the CRC still matches
    // and the length is the only thing wrong.
    header.unpackedSize = c.declared;
    writer.WriteItem(header, c.data.data(), c.data.size());
    writer.WriteEnd(pack::EndFields{});
    ASSERT_TRUE(WriteWholeFile(archive, sink.bytes.data(), sink.bytes.size()));
    // Both runs share one destination. A file left by the extraction would also fail the test run
    // that follows it.
    for (bool testMode : {false, true}) {
      Extraction result = ExtractArchive(archive, dir.File("dest"), nullptr, "", testMode);
      EXPECT_EQ(result.code, ExitDataDamaged) << testMode;
      EXPECT_TRUE(result.files.empty()) << testMode;
    }
  }
}

// An item named like the archive, or like one of its volumes, is skipped even
// when replacing is allowed; the set stays readable.
TEST(Destination, TheArchiveItselfIsNeverReplaced) {
  TempDir dir;
  // The set lies in the destination itself, so items named like its volumes collide with files the
  // pass is reading.
  fs::path dest = dir.File("dest");
  fs::create_directories(dest);
  pack::BuildOptions options;
  options.level = 0;
  // 50000 stored bytes can't fit into one volume of 30000, so there are at least two.
  options.volumeSize = 30000;
  std::vector<std::string> volumes =
      Build((dest / "v.kez").string(), {MemoryItem("big.bin", RandomBytes(50000, 9)), MemoryItem("last.txt", "last")},
            options);
  ASSERT_GE(volumes.size(), 2u);
  // The first build serves to learn the volume names, which the builder chooses; the second uses
  // them as item names.
  std::string first = fs::path(volumes[0]).filename().string();
  std::string second = fs::path(volumes[1]).filename().string();
  // Rebuilt with items named like the first and the second volume.
  volumes = Build((dest / "v.kez").string(),
                  {MemoryItem(first, "self"), MemoryItem("big.bin", RandomBytes(50000, 9)), MemoryItem(second, "volume")},
                  options);
  // If the second build named its volumes differently, the item would meet no volume and the test
  // would prove nothing.
  ASSERT_EQ(fs::path(volumes[1]).filename().string(), second);
  std::map<std::string, std::string> before = Snapshot(dest);
  // A process-wide setting, so it is put back right after the run to keep it from reaching other
  // tests.
  gSettings.OverwriteAll = true;
  Extraction result = ExtractArchive(volumes[0], dest.string());
  gSettings.OverwriteAll = false;
  EXPECT_EQ(result.code, ExitCreateFailed) << ::testing::PrintToString(result.errors);
  // One message for each of the two items named like a volume.
  EXPECT_EQ(result.errors.size(), 2u) << ::testing::PrintToString(result.errors);
  // This item continues into the second volume, so its content shows that the set could be read to
  // the end.
  EXPECT_EQ(result.files["big.bin"], RandomBytes(50000, 9));
  std::map<std::string, std::string> after = Snapshot(dest);
  // The one addition allowed; with it removed, the volumes must be unchanged down to their times.
  after.erase("big.bin");
  EXPECT_EQ(after, before);
}

#ifndef _WIN32
// Raises a signal in the middle of an item's data: on the second progress
// report after that item started.
class SignalingUi : public ScriptedUi {
 public:
  SignalingUi(const std::string& item, int signal) : item_(item), signal_(signal) {}
  bool ShowFileStart(const char* name, bool skipped) override {
    // Decided anew at each start, so the start of another item disarms it.
    armed_ = item_ == name;
    return ScriptedUi::ShowFileStart(name, skipped);
  }
  void UpdateProgress(uint64_t total, uint64_t done, uint64_t size, uint64_t written) override {
    // Reports are counted only while armed, because the right side is not evaluated otherwise. For
    // old.txt the reports of new.bin before it don't count. Testing for exactly 2 raises the
    // signal once.
    if (armed_ && ++reports_ == 2) raise(signal_);
    ScriptedUi::UpdateProgress(total, done, size, written);
  }

 private:
  std::string item_;
  int signal_;
  bool armed_ = false;
  int reports_ = 0;
};

// A stop request during extraction ends the run with 255 and a message; the
// file in progress is gone, a file it was replacing is untouched.
TEST(Destination, StopRequestRemovesTheFileInProgress) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const char* item : {"new.bin", "old.txt"}) {
      SCOPED_TRACE(std::string(item) + " " + std::to_string(signal));
      TempDir dir;
      std::string archive = dir.File("a.kez");
      pack::BuildOptions stored;
      stored.level = 0;
      // Each item must be long enough for two progress reports; with fewer, no signal would be
      // raised and the child would exit with 0.
      Build(archive, {MemoryItem("new.bin", RandomBytes(300000, 1)), MemoryItem("old.txt", RandomBytes(300000, 2))},
            stored);
      fs::path dest = dir.File("dest");
      fs::create_directories(dest);
      ASSERT_TRUE(WriteWholeFile((dest / "old.txt").string(), "the old file"));
      std::map<std::string, std::string> before = Snapshot(dest);
      // The block runs in a child process, so the stop handling and OverwriteAll don't reach the
      // other tests. Files are shared with the parent, which can look at what the child left.
      // Reaching _exit(0) means the signal did not end the run, and the expected 255 then fails.
      EXPECT_EXIT(
          {
            EndOnStopRequest("stopped\n");
            gSettings.OverwriteAll = true;
            SignalingUi ui(item, signal);
            ExtractArchive(archive, dest.string(), &ui);
            _exit(0);
          },
          ::testing::ExitedWithCode(255), "stopped");
      std::map<std::string, std::string> after = Snapshot(dest);
      if (std::string(item) == "old.txt") {
        ASSERT_TRUE(after.count("new.bin"));  // finished before the stop
        after.erase("new.bin");
      }
      EXPECT_EQ(after, before);
    }
  }
}
#endif

}  // namespace
}  // namespace kez::test
