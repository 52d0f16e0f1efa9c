/*
 * Builds small archives in temporary folders, runs the extraction pass over them and compares the
 * exit code, the reported errors and the tree left on disk with what went in. Input comes from the
 * archive builder, or from the low-level writer where a test sets header fields such as a
 * checksum, a version or a wide name by itself; one test reads sample archives and the last one
 * opens its archive with a reader instead of extracting. A ScriptedUi plays the user: its answers
 * are queued before the run, and the prompts it recorded are checked afterwards. The thread tests
 * also share the injected fault state, so each build that uses it is enclosed by calls that clear
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "extract/extract_fixture.h"
#include "format/block_format.h"
#include "os/fault_injection.h"
#include "support/charset.h"
#include "support/path_utils.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;

// The shared input for tests that need variety: a folder, a folder that exists only as part of a
// file's name (docs\deep), compressible text, random data, an empty file and long runs of one
// byte. Other tests rely on two details: element 1 is a file whose time they copy to the other
// items, and there is exactly one folder item.
std::vector<pack::SourceItem> MixedItems() {
  return {
      FolderItem("docs"),
      MemoryItem("docs\\readme.txt", TextLike(20000, 1)),
      MemoryItem("docs\\deep\\notes.txt", TextLike(3000, 2)),
      MemoryItem("random.bin", RandomBytes(70000, 3)),
      MemoryItem("empty.txt", ""),
      MemoryItem("repeat.bin", std::string(100000, 'x') + RandomBytes(1000, 4) + std::string(5000, 'y')),
  };
}

// Looks for each of the mixed items in the result, but does not object to extra files; a caller
// that adds items has to check the count itself. A failed ASSERT returns only from this helper, so
// the calling test goes on.
void ExpectMixedItems(const Extraction& result) {
  EXPECT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);
  for (const pack::SourceItem& item : MixedItems()) {
    std::string path = item.name;
    // Items are named with backslashes, while an Extraction lists its paths with '/'.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (item.folder) {
      EXPECT_NE(std::find(result.folders.begin(), result.folders.end(), path), result.folders.end()) << path;
      continue;
    }
    auto found = result.files.find(path);
    // Has to be an ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(found, result.files.end()) << path;
    EXPECT_EQ(found->second, std::string(item.data.begin(), item.data.end())) << path;
  }
}

// The parameters are the compression level and the solid flag.
class LevelsTest : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(LevelsTest, EveryItemComesBackIntact) {
  auto [level, solid] = GetParam();
  TempDir dir;
  pack::BuildOptions options;
  options.level = level;
  options.solid = solid;
  Build(dir.File("a.kez"), MixedItems(), options);
  ExpectMixedItems(ExtractArchive(dir.File("a.kez"), dir.File("out")));
}

// Four levels, each with and without solid, make eight runs.
INSTANTIATE_TEST_SUITE_P(All, LevelsTest,
                         ::testing::Combine(::testing::Values(0, 1, 3, 5), ::testing::Bool()));

// Items of a non-solid archive are compressed side by side; the archive must
// come out byte for byte as with one thread, whatever item precedes which,
// and also when the system refuses some or all of the threads (the writer
// then codes the items itself; with no worker at all it must not wait for
// one).
TEST(Extraction, ThreadCountsGiveTheSameArchive) {
  std::vector<pack::SourceItem> items = MixedItems();
  items.push_back(MemoryItem("code.bin", RandomBytes(3000, 5) + TextLike(90000, 6) + RandomBytes(40000, 7)));
  // Twelve short texts from 100 to 7800 bytes follow the large items, so that workers finish at
  // very different times and the writer still has to keep the order.
  for (int i = 0; i < 12; i++) items.push_back(MemoryItem("small" + std::to_string(i), TextLike(100 + 700 * i, 10 + i)));
  for (pack::SourceItem& item : items) item.modification = items[1].modification;  // folders: not "now"
  for (int level : {1, 3, 5}) {
    for (const char* password : {"", "secret"}) {
      TempDir dir;
      pack::BuildOptions options;
      options.level = level;
      options.password = password;
      // The archive built with one thread is the reference for the three builds with eight.
      options.threads = 1;
      Build(dir.File("one.kez"), items, options);
      // Only the thread count changes from here on, so a difference in the bytes can come from
      // nothing else in the options.
      options.threads = 8;
      // Thread starts refused from the nth on (0: none refused); the memory
      // budget leaves at least two item workers at every level.
      for (int refusedFrom : {2, 1, 0}) {
        // Faults left over from an earlier round would spoil both the build and the count that is
        // checked below.
        os::ClearFaults();
        os::InjectFault(os::FaultKind::Thread, refusedFrom, 0, os::FaultMode::FromThenOn);
        Build(dir.File("eight.kez"), items, options);
        // With 2, the first start succeeds and the second is refused; with 1, the first is refused
        // at once. Either way exactly one refusal is counted, since the writer then stops asking.
        // The count has to be read before the faults are cleared.
        EXPECT_EQ(os::FaultsTaken(), refusedFrom ? 1 : 0);  // no further try after a refusal
        os::ClearFaults();
        EXPECT_EQ(ReadWholeFile(dir.File("one.kez")), ReadWholeFile(dir.File("eight.kez")))
            << "level " << level << (*password ? " encrypted" : "") << ", threads refused from " << refusedFrom;
      }
      // The extraction below passes no password, so only the plain archives go through it.
      if (*password) continue;
      // The loop above ends with 0, so the file extracted here is the one built with no thread
      // refused.
      Extraction result = ExtractArchive(dir.File("eight.kez"), dir.File("out"));
      ExpectMixedItems(result);
      // Six mixed items, code.bin and twelve small ones make 19 items; all but the folder "docs"
      // are files, which leaves 18. This catches surplus files, which ExpectMixedItems would let
      // pass.
      EXPECT_EQ(result.files.size(), items.size() - 1);
    }
  }
}

// A solid archive holds its items while its stream is coded in segments
// side by side (a full segment and a part here): the archive is the same for
// every thread count, also with threads refused and with a password, and
// folders, empty files and service blocks keep their places between the
// items.
TEST(Extraction, SolidThreadCountsGiveTheSameArchive) {
  std::vector<pack::SourceItem> items = MixedItems();
  // The moduli spread the special cases over the stream: folders before parts 4, 13, 22, 31 and
  // 40, service blocks after parts 6, 19 and 32, and no text in parts 3, 10, 17, 24, 31 and 38.
  // Part 38 also meets the random data rule, so it holds 30000 random bytes and only the other
  // five are truly empty.
  for (int i = 0; i < 45; i++) {
    std::string name = "part" + std::to_string(i);
    if (i % 9 == 4) items.push_back(FolderItem(name));
    std::string data = i % 7 == 3 ? std::string() : TextLike(90000 + 1000 * i, 40 + i);
    if (i % 11 == 5) data += RandomBytes(30000, 100 + i);
    items.push_back(MemoryItem(name + ".txt", data));
    // Attached to the file just added, not to the folder that may precede it.
    if (i % 13 == 6) items.back().services.push_back({"EXT", {}, {'x', 'y'}});
  }
  for (pack::SourceItem& item : items) item.modification = items[1].modification;
  // Files read from disk among them, and one gone since it was found (left
  // out with a warning, the items around it unchanged).
  TempDir files;
  std::string onDisk = TextLike(50000, 90) + RandomBytes(20000, 91);
  ASSERT_TRUE(WriteWholeFile(files.File("disk.bin"), onDisk));
  // gone.bin is never created, so its path leads nowhere when the builder opens it.
  for (const char* name : {"disk.bin", "gone.bin"}) {
    pack::SourceItem item;
    item.name = name;
    item.diskPath = files.File(name);
    item.modification = items[1].modification;
    // Both go in at index 20, so gone.bin ends up directly before disk.bin and the missing file
    // has a real neighbour on either side. Index 1, whose time is copied above, does not move.
    items.insert(items.begin() + 20, item);
  }
  for (const char* password : {"", "secret"}) {
    TempDir dir;
    pack::BuildOptions options;
    options.solid = true;
    // Starts from zero for each password, so the total checked below covers one reference build
    // and two builds with eight threads.
    int warnings = 0;
    options.warning = [&](const std::string&) { warnings++; };
    options.password = password;
    // Items written whole and items completed afterwards: the same headers.
    options.encryptHeaders = *password != 0;
    // The encrypted archives are compared byte for byte, so all three builds have to work from the
    // same seed.
    options.saltSeed = 7;
    options.threads = 1;
    Build(dir.File("one.kez"), items, options);
    options.threads = 8;
    // The order matters for the extraction below: the last build, with threads refused from the
    // second on, is the one left in eight.kez.
    for (int refusedFrom : {0, 2}) {
      os::ClearFaults();
      os::InjectFault(os::FaultKind::Thread, refusedFrom, 0, os::FaultMode::FromThenOn);
      Build(dir.File("eight.kez"), items, options);
      os::ClearFaults();
      EXPECT_EQ(ReadWholeFile(dir.File("one.kez")), ReadWholeFile(dir.File("eight.kez")))
          << (*password ? "encrypted" : "plain") << ", threads refused from " << refusedFrom;
    }
    EXPECT_EQ(warnings, 3);  // one for each of the three builds
    Extraction result = ExtractArchive(dir.File("eight.kez"), dir.File("out"), nullptr, password);
    EXPECT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);
    // Indexing the map yields an empty string for a path that was not extracted, so a missing file
    // shows up here as a difference in content.
    EXPECT_EQ(result.files["disk.bin"], onDisk);
    // Uses count, because indexing would add the very entry whose absence is checked.
    EXPECT_EQ(result.files.count("gone.bin"), 0u);
    for (const pack::SourceItem& item : items) {
      // Folders have no content, and items read from disk carry none in their data field; both
      // disk items were dealt with above.
      if (item.folder || !item.diskPath.empty()) continue;
      std::string path = item.name;
      std::replace(path.begin(), path.end(), '\\', '/');
      EXPECT_EQ(result.files[path], std::string(item.data.begin(), item.data.end())) << path;
    }
  }
}

TEST(Extraction, TestModeWritesNothing) {
  TempDir dir;
  Build(dir.File("a.kez"), MixedItems());
  // The null front end makes ExtractArchive use a fresh one, and the last argument selects test
  // mode. The folder list has to stay empty as well, so "docs" must not be created either.
  Extraction result = ExtractArchive(dir.File("a.kez"), dir.File("out"), nullptr, "", true);
  EXPECT_EQ(result.code, ExitNoError);
  EXPECT_TRUE(result.files.empty());
  EXPECT_TRUE(result.folders.empty());
}

// Names that try to leave the destination: nothing may be written outside it,
// whatever form the name has.
TEST(Extraction, HostileNamesStayInsideTheDestination) {
  // Parent steps, rooted, drive, network and device forms, names that are only dots, a reserved
  // device name and a parent step with a trailing blank, with both kinds of slash. The numbers in
  // the file names tell which form got out when the test fails.
  const std::vector<std::string> names = {
      "..\\escape1.txt",         "..\\..\\escape2.txt",    "a\\..\\..\\escape3.txt", "a\\b\\..\\..\\..\\escape4.txt",
      "\\escape5.txt",           "\\\\server\\share\\escape6.txt", "C:\\escape7.txt", "C:escape8.txt",
      "../escape9.txt",          "a/../../escape10.txt",   "..\\",                   "...\\escape11.txt",
      ".\\..\\escape12.txt",     "\\\\?\\C:\\escape13.txt", "//server/share/escape14.txt", "/abs/escape15.txt",
      "a\\..",                   "..",                     "CON",                    "a\\.. \\escape16.txt",
  };
  TempDir dir;
  std::string archive = dir.File("hostile.kez");
  {
    pack::MemorySink sink;
    pack::ArchiveWriter writer(sink);
    writer.WriteMainHeader(pack::MainFields{});
    for (size_t i = 0; i < names.size(); i++) {
      // The content differs from name to name, so a stray file can be traced back to its entry in
      // the list.
      std::string data = "data " + std::to_string(i);
      pack::ItemHeader item = pack::StoredItem(names[i], data.data(), data.size());
      writer.WriteItem(item, data.data(), data.size());
      // The same name carried only by the wide form, with a harmless 8-bit name.
      pack::ItemHeader wide = pack::StoredItem("w" + std::to_string(i) + ".txt", data.data(), data.size());
      // Widening char by char is correct because the names are plain ASCII.
      wide.wideName = std::u16string(names[i].begin(), names[i].end());
      wide.nameEncoding = pack::NameEncoding::Packed;
      writer.WriteItem(wide, data.data(), data.size());
    }
    writer.WriteEnd(pack::EndFields{});
    ASSERT_TRUE(WriteWholeFile(archive, sink.bytes.data(), sink.bytes.size()));
  }
  // Two levels deep, so that a climb of one or two folders still lands where the walk below can
  // see it: "..\escape1.txt" would appear in "box" and "..\..\escape2.txt" beside the archive.
  std::string dest = dir.File("box/inner");
  // The result is dropped on purpose: names may be refused or changed, and only the place where
  // files appear is checked.
  ExtractArchive(archive, dest);
  // Only the archive and the destination tree exist in the temporary folder.
  for (auto& entry : fs::recursive_directory_iterator(dir.Path())) {
    std::string relative = fs::relative(entry.path(), dir.Path()).generic_string();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_TRUE(relative == "hostile.kez" || relative == "box" || relative.rfind("box/inner", 0) == 0)
        << "written outside the destination: " << relative;
  }
}

TEST(Extraction, CrcFailureLeavesNoFile) {
  TempDir dir;
  std::string archive = dir.File("bad.kez");
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  std::string good = "good data", bad = "bad data";
  pack::ItemHeader first = pack::StoredItem("bad.txt", bad.data(), bad.size());
  // Changes the expected checksum and leaves the data alone, so the item is read in full and fails
  // only at the final comparison.
  first.dataCrc ^= 1;
  writer.WriteItem(first, bad.data(), bad.size());
  writer.WriteItem(pack::StoredItem("good.txt", good.data(), good.size()), good.data(), good.size());
  writer.WriteEnd(pack::EndFields{});
  ASSERT_TRUE(WriteWholeFile(archive, sink.bytes.data(), sink.bytes.size()));
  Extraction result = ExtractArchive(archive, dir.File("out"));
  EXPECT_EQ(result.code, ExitDataDamaged);
  EXPECT_EQ(result.files.count("bad.txt"), 0u);
  // One damaged item must not stop the run; the item after it still comes out, and the damage
  // shows only in the exit code and in the single error.
  EXPECT_EQ(result.files["good.txt"], good);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0], "CRC failed in bad.txt");
}

TEST(Extraction, HiddenPrefixItemsAreNeverWritten) {
  for (bool solid : {false, true}) {
    TempDir dir;
    pack::BuildOptions options;
    options.solid = solid;
    // Both items have the same text. In the solid archive the second can therefore be coded as a
    // repeat of the first, and it comes out right only if the hidden item is decoded although it
    // is not written.
    Build(dir.File("a.kez"),
          {MemoryItem("__kez_setup.dat", TextLike(5000, 5)), MemoryItem("after.txt", TextLike(5000, 5))}, options);
    Extraction result = ExtractArchive(dir.File("a.kez"), dir.File("out"));
    EXPECT_EQ(result.code, ExitNoError);
    EXPECT_EQ(result.files.count("__kez_setup.dat"), 0u);
    EXPECT_EQ(result.files["after.txt"], TextLike(5000, 5));
    if (solid) {
      EXPECT_EQ(result.fileStarts[0], "Skipping __kez_setup.dat");
    }
  }
}

// In a solid archive a file the user keeps is still decoded, so the items
// after it come out right.
TEST(Extraction, SolidNoAnswerStillExtractsTheRest) {
  TempDir dir;
  pack::BuildOptions options;
  options.solid = true;
  // b starts with the whole of a, so its packed form can refer back to a's 30000 bytes. If a were
  // passed over without decoding, b would come out wrong.
  std::string a = TextLike(30000, 6), b = a + TextLike(3000, 7);
  Build(dir.File("s.kez"), {MemoryItem("a.txt", a), MemoryItem("b.txt", b)}, options);
  std::string dest = dir.File("out");
  fs::create_directories(dest);
  ASSERT_TRUE(WriteWholeFile(dest + "/a.txt", std::string("keep me")));
  ScriptedUi ui;
  ui.replaceAnswers = {"N"};
  Extraction result = ExtractArchive(dir.File("s.kez"), dest, &ui);
  EXPECT_EQ(result.code, ExitNoError);
  EXPECT_EQ(result.files["a.txt"], "keep me");
  EXPECT_EQ(result.files["b.txt"], b);
  // Only a.txt exists beforehand, so b.txt must not cause a question.
  EXPECT_EQ(ui.replacePrompts.size(), 1u);
}

// The prompts get the item's wide name where the archive has one, so that a
// dialog can show characters the 8-bit name has lost; other items get none.
TEST(Extraction, PromptsGetTheWideName) {
  const std::string wideItem = "caf\xe2\x82\xac.txt";  // the euro sign is not in the OEM page
  wchar16 wide[64];
  ASSERT_TRUE(AnsiToWide(wideItem.c_str(), wide, 64));
  char expected[256];
  // The expected name is worked out from the same 8-bit string, first to wide characters and then
  // to UTF-8, the form in which it is compared with what the front end recorded.
  ASSERT_TRUE(EncodeUtf8(wide, expected, sizeof expected));

  TempDir dir;
  pack::BuildOptions options;
  options.password = "s3cret";
  Build(dir.File("w.kez"), {MemoryItem(wideItem, "new"), MemoryItem("plain.txt", "new")}, options);
  std::string dest = dir.File("out");
  fs::create_directories(dest);
  // Both targets have to exist before the run, otherwise there would be no replace prompt whose
  // name could be checked.
  ASSERT_TRUE(WriteWholeFile(dest + "/" + wideItem, std::string("old")));
  ASSERT_TRUE(WriteWholeFile(dest + "/plain.txt", std::string("old")));

  ScriptedUi ui;
  ui.passwords = {"s3cret"};
  ui.replaceAnswers = {"Y", "Y"};
  Extraction result = ExtractArchive(dir.File("w.kez"), dest, &ui);
  EXPECT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);
  // Both items are encrypted but the password is asked for once, at the first of them, so the one
  // recorded name is that of the wide item.
  ASSERT_EQ(ui.passwordWideNames.size(), 1u);
  EXPECT_EQ(ui.passwordWideNames[0], expected);
  ASSERT_EQ(ui.replaceWideNames.size(), 2u);
  EXPECT_EQ(ui.replaceWideNames[0], expected);
  EXPECT_EQ(ui.replaceWideNames[1], "");
}

TEST(Extraction, EncryptedItemsWithPromptAndWrongPassword) {
  TempDir dir;
  pack::BuildOptions options;
  options.password = "s3cret";
  Build(dir.File("e.kez"), {MemoryItem("a.txt", TextLike(4000, 8)), MemoryItem("b.bin", RandomBytes(999, 9))},
        options);
  ScriptedUi ui;
  ui.passwords = {"s3cret"};
  // Each of the three runs gets its own destination; files left by the good run would otherwise be
  // listed in the results of the failing ones.
  Extraction good = ExtractArchive(dir.File("e.kez"), dir.File("good"), &ui);
  EXPECT_EQ(good.code, ExitNoError);
  EXPECT_EQ(good.files["a.txt"], TextLike(4000, 8));
  EXPECT_EQ(good.files["b.bin"], RandomBytes(999, 9));
  EXPECT_EQ(ui.passwordPrompts.size(), 1u);  // asked once for the run

  // A wrong password is noticed only when the decoded data fails its CRC, hence the damage code
  // and the question in the message. What had been decoded by then must not stay on disk.
  Extraction wrong = ExtractArchive(dir.File("e.kez"), dir.File("wrong"), nullptr, "guess");
  EXPECT_EQ(wrong.code, ExitDataDamaged);
  EXPECT_TRUE(wrong.files.empty());
  ASSERT_FALSE(wrong.errors.empty());
  EXPECT_EQ(wrong.errors[0], "CRC failed in the encrypted file a.txt (wrong password ?)");

  // Neither a password nor a scripted answer is given, so the prompt goes unanswered and the item
  // is reported by name instead of being decoded.
  Extraction cancelled = ExtractArchive(dir.File("e.kez"), dir.File("cancelled"));
  ASSERT_FALSE(cancelled.errors.empty());
  EXPECT_EQ(cancelled.errors[0], "Wrong password for a.txt");
  EXPECT_TRUE(cancelled.files.empty());
}

// With the headers encrypted as well, the password is needed before the first item name can be
// read, not just when an item's data is reached.
TEST(Extraction, EncryptedHeaders) {
  TempDir dir;
  pack::BuildOptions options;
  options.password = "pw";
  options.encryptHeaders = true;
  Build(dir.File("h.kez"), MixedItems(), options);
  ScriptedUi ui;
  ui.passwords = {"pw"};
  ExpectMixedItems(ExtractArchive(dir.File("h.kez"), dir.File("out"), &ui));
}

TEST(Extraction, ItemSplitOverThreeVolumes) {
  for (pack::VolumeNaming naming : {pack::VolumeNaming::Numbered, pack::VolumeNaming::Old}) {
    TempDir dir;
    pack::BuildOptions options;
    options.level = 0;
    options.volumeSize = 2000;
    options.naming = naming;
    std::string data = RandomBytes(4500, 10);
    // At level 0 nothing shrinks: 4500 bytes do not fit into two volumes of 2000 but do fit into
    // three, headers included. Build returns the volume paths, so the test need not know how
    // either naming scheme spells them.
    std::vector<std::string> volumes =
        Build(dir.File("set.kez"), {MemoryItem("small.txt", "x"), MemoryItem("big.bin", data)}, options);
    ASSERT_EQ(volumes.size(), 3u);
    ScriptedUi ui;
    Extraction result = ExtractArchive(volumes[0], dir.File("out"), &ui);
    EXPECT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);
    EXPECT_EQ(result.files["big.bin"], data);
    EXPECT_EQ(result.files["small.txt"], "x");
    // The first volume is opened by the call itself; only the switches to the second and third are
    // announced.
    EXPECT_EQ(ui.volumeStarts.size(), 2u);
  }
}

TEST(Extraction, CompressedEncryptedItemAcrossVolumes) {
  TempDir dir;
  pack::BuildOptions options;
  options.level = 3;
  options.volumeSize = 8000;
  options.password = "pw";
  // The 20000 random bytes do not compress and fill two and a half volumes of 8000 by themselves,
  // so at least three volumes result however well the text packs. Decoding and decryption both
  // have to carry on across each switch.
  std::string data = TextLike(200000, 11) + RandomBytes(20000, 12);
  std::vector<std::string> volumes = Build(dir.File("big.kez"), {MemoryItem("big.txt", data)}, options);
  ASSERT_GE(volumes.size(), 3u);
  Extraction result = ExtractArchive(volumes[0], dir.File("out"), nullptr, "pw");
  EXPECT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);
  EXPECT_EQ(result.files["big.txt"], data);
}

TEST(Extraction, MissingVolumeAnsweredByCancel) {
  TempDir dir;
  pack::BuildOptions options;
  options.level = 0;
  options.volumeSize = 2000;
  std::vector<std::string> volumes = Build(dir.File("set.kez"), {MemoryItem("big.bin", RandomBytes(4500, 13))}, options);
  ASSERT_EQ(volumes.size(), 3u);
  // Takes out the middle volume, so the item has begun but cannot go on.
  fs::remove(volumes[1]);
  ScriptedUi ui;  // no answers: the prompt is cancelled
  Extraction result = ExtractArchive(volumes[0], dir.File("out"), &ui);
  // The part that could be read fails its CRC, which outranks the missing
  // volume's code 1.
  EXPECT_EQ(result.code, ExitDataDamaged);
  // A cancelled prompt is final; the volume must not be asked for a second time.
  EXPECT_EQ(ui.volumePrompts.size(), 1u);
  EXPECT_NE(std::find(result.errors.begin(), result.errors.end(), "The required volume is absent"),
            result.errors.end());
  EXPECT_EQ(result.files.count("big.bin"), 0u);
}

// A small archive cut at every byte: each run ends with a sound code, nothing
// crashes, and no half-written file is left behind.
TEST(Extraction, TruncatedAtEveryOffset) {
  TempDir dir;
  pack::BuildOptions options;
  options.level = 3;
  std::vector<pack::SourceItem> items = {MemoryItem("one.txt", TextLike(300, 14)), FolderItem("f"),
                                         MemoryItem("f\\two.bin", RandomBytes(200, 15)),
                                         MemoryItem("three.txt", "three")};
  Build(dir.File("t.kez"), items, options);
  std::vector<unsigned char> whole = ReadWholeFile(dir.File("t.kez"));
  // Cut 0 gives an empty file, and the last cut lacks only the final byte.
  for (size_t cut = 0; cut < whole.size(); cut++) {
    std::string name = dir.File("cut.kez");
    ASSERT_TRUE(WriteWholeFile(name, whole.data(), cut));
    // A new folder for every cut, so that a file from an earlier run cannot pass for one of this
    // run.
    std::string dest = dir.File("out" + std::to_string(cut));
    Extraction result = ExtractArchive(name, dest);
    // A cut at a block boundary loses nothing that was announced (code 0). A
    // header cut short is still handed on with its damage reported; its empty
    // name then cannot be created (code 9).
    EXPECT_TRUE(result.code == ExitNoError || result.code == ExitNonFatal || result.code == ExitDataDamaged ||
                result.code == ExitCreateFailed)
        << "cut " << cut << " code " << result.code << " " << ::testing::PrintToString(result.errors);
    for (const auto& [path, content] : result.files) {
      // Stays false when no item has this path, so a file under an unexpected name fails just like
      // one with partial content.
      bool complete = false;
      for (const pack::SourceItem& item : items) {
        std::string itemPath = item.name;
        std::replace(itemPath.begin(), itemPath.end(), '\\', '/');
        if (itemPath == path) complete = content == std::string(item.data.begin(), item.data.end());
      }
      EXPECT_TRUE(complete) << "cut " << cut << ": " << path << " is incomplete";
    }
    fs::remove_all(dest);
  }
}

TEST(Extraction, AvBlockStopsAtTheNextItem) {
  TempDir dir;
  pack::SourceItem first = MemoryItem("first.txt", "1");
  // The block follows first.txt and precedes second.txt in the archive. The run must end there,
  // with the first file written and the second never reached.
  first.services.push_back({"AV", {}, {}});
  Build(dir.File("av.kez"), {first, MemoryItem("second.txt", "2")});
  Extraction result = ExtractArchive(dir.File("av.kez"), dir.File("out"));
  EXPECT_EQ(result.files.count("first.txt"), 1u);
  EXPECT_EQ(result.files.count("second.txt"), 0u);
}

TEST(Extraction, OlderVersionsAndUnknownMethods) {
  TempDir dir;
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  std::string data = "old stored";
  pack::ItemHeader stored = pack::StoredItem("stored20.txt", data.data(), data.size());
  // Stored data needs no decoder, so the older version alone must not keep this item from being
  // extracted.
  stored.unpackVersion = 20;
  writer.WriteItem(stored, data.data(), data.size());
  pack::ItemHeader packed = pack::StoredItem("packed20.txt", data.data(), data.size());
  packed.unpackVersion = 20;
  // Only the header claims a packed method; the bytes behind it are still plain text. The item has
  // to be turned down by its header, leaving one error and no file.
  packed.method = 0x33;
  writer.WriteItem(packed, data.data(), data.size());
  writer.WriteEnd(pack::EndFields{});
  ASSERT_TRUE(WriteWholeFile(dir.File("v.kez"), sink.bytes.data(), sink.bytes.size()));
  Extraction result = ExtractArchive(dir.File("v.kez"), dir.File("out"));
  EXPECT_EQ(result.code, ExitNonFatal);
  EXPECT_EQ(result.files["stored20.txt"], data);
  EXPECT_EQ(result.files.count("packed20.txt"), 0u);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0], "Unknown method in packed20.txt");
}

TEST(Extraction, NothingToExtractGivesOne) {
  TempDir dir;
  ASSERT_TRUE(WriteWholeFile(dir.File("none.kez"), std::string("not an archive at all")));
  // Three outcomes that are easily confused: a file that is no archive gives the non-fatal code, a
  // path that does not exist gives the open error, and a valid archive holding only a folder
  // counts as success.
  EXPECT_EQ(ExtractArchive(dir.File("none.kez"), dir.File("out")).code, ExitNonFatal);
  EXPECT_EQ(ExtractArchive(dir.File("missing.kez"), dir.File("out2")).code, ExitOpenFailed);
  Build(dir.File("folders.kez"), {FolderItem("only")});
  EXPECT_EQ(ExtractArchive(dir.File("folders.kez"), dir.File("out3")).code, ExitNoError);
}

TEST(Extraction, SamplesExtractWithMatchingCrcs) {
  std::string samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "sample archives not present";
  for (const auto& entry : fs::directory_iterator(samples)) {
    if (entry.path().extension() != ".kez") continue;
    TempDir dir;
    std::string name = entry.path().filename().string();
    Extraction result = ExtractArchive(entry.path().string(), dir.File("out"), nullptr,
                                       name.rfind("enc-", 0) == 0 ? "password" : "");
    EXPECT_EQ(result.code, ExitNoError) << name << ": " << ::testing::PrintToString(result.errors);
    EXPECT_FALSE(result.files.empty()) << name;
    for (const auto& [path, content] : result.files) {
      // Looked up by the bare file name, whatever folder the item was in. A file with no expected
      // copy is covered only by the exit code, which includes the CRC checks.
      std::string expected = samples + "/expected/" + fs::path(path).filename().string();
      if (FileExists(expected)) {
        std::vector<unsigned char> want = ReadWholeFile(expected);
        EXPECT_EQ(content, std::string(want.begin(), want.end())) << name << ": " << path;
      }
    }
  }
}

}  // namespace
}  // namespace kez::test

namespace kez::test {
namespace {

TEST(ExtractionMetadata, TimesAndAttributesAreRestored) {
  TempDir dir;
  pack::SourceItem file = MemoryItem("stamped.txt", "stamped");
  // Packed DOS time: the year counted from 1980, then month, day, hour, minute and two-second
  // units, so the final 10 stands for 20 seconds. An even number of seconds is all this form can
  // hold.
  file.modification.SetFromDosTime((40u << 25) | (6u << 21) | (15u << 16) | (8u << 11) | (30u << 5) | 10u);
  file.attributes = 0x21;  // read-only, archive
  pack::SourceItem folder = FolderItem("stampedfolder");
  folder.modification.SetFromDosTime((41u << 25) | (2u << 21) | (3u << 16) | (4u << 11));
  Build(dir.File("m.kez"), {file, folder});
  Extraction result = ExtractArchive(dir.File("m.kez"), dir.File("out"));
  ASSERT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);

  FoundFile found;
  std::string path = dir.File("out") + "\\stamped.txt";
  ASSERT_TRUE(FindSingle(path.c_str(), nullptr, found));
  // Compared in DOS form, because the file system may keep a finer or coarser time than the
  // archive does.
  EXPECT_EQ(found.modificationTime.ToDosTime(), file.modification.ToDosTime());
  EXPECT_TRUE(found.attributes & kAttrReadOnly);
  WriteAttributes(path.c_str(), nullptr, 0x20);  // so the folder can be removed
#ifdef _WIN32
  // Folder times exist on the NT family only.
  std::string folderPath = dir.File("out") + "\\stampedfolder";
  ASSERT_TRUE(FindSingle(folderPath.c_str(), nullptr, found));
  EXPECT_EQ(found.modificationTime.ToDosTime(), folder.modification.ToDosTime());
#endif
}

#ifdef _WIN32
// A named stream after an item is written to that item (NT family).
TEST(ExtractionMetadata, NamedStreamsAreApplied) {
  TempDir dir;
  pack::SourceItem file = MemoryItem("withstream.txt", "main data");
  // The colon is part of the stored stream name.
  std::u16string streamName = u":extra";
  pack::ServiceBlock stream;
  stream.name = "STM";
  for (char16_t unit : streamName) {
    // The name goes into the block as 16-bit units, low byte first: ':' becomes 3A 00, and the six
    // characters take 12 bytes. The content travels separately, in the data field.
    stream.serviceData.push_back(static_cast<uint8_t>(unit & 0xFF));
    stream.serviceData.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::string content = "stream content";
  stream.data.assign(content.begin(), content.end());
  file.services.push_back(stream);
  Build(dir.File("s.kez"), {file});
  Extraction result = ExtractArchive(dir.File("s.kez"), dir.File("out"));
  ASSERT_EQ(result.code, ExitNoError) << ::testing::PrintToString(result.errors);
  EXPECT_EQ(result.files["withstream.txt"], "main data");
  // On NTFS, "file:stream" opens the named stream. The check before it makes sure that the main
  // content was not replaced by the stream's.
  std::vector<unsigned char> read = ReadWholeFile(dir.File("out") + "\\withstream.txt:extra");
  EXPECT_EQ(std::string(read.begin(), read.end()), content);
}
#endif

}  // namespace
}  // namespace kez::test

namespace kez::test {
namespace {

// A long comment is stored compressed and reads back as it was written.
TEST(Builder, CommentIsCompressedAndReadBack) {
  TempDir dir;
  pack::BuildOptions options;
  std::string script;
  // Each line has 42 characters and only the digit changes, from 0 to 6, which gives 8400 very
  // repetitive bytes.
  for (int i = 0; i < 200; i++) script += "Shortcut=D, \"program" + std::to_string(i % 7) + ".exe\", , , \"Program\"\n";
  options.comment.assign(script.begin(), script.end());
  Build(dir.File("c.kez"), {MemoryItem("a.txt", "a")}, options);
  // The whole archive, with its headers and a.txt, has to be smaller than the comment alone, which
  // is impossible if the comment is stored as it is.
  EXPECT_LT(ReadWholeFile(dir.File("c.kez")).size(), script.size());
  ArchiveReader reader;
  ASSERT_TRUE(reader.OpenAsArchive(dir.File("c.kez").c_str(), nullptr));
  GrowableArray<uint8_t> bytes;
  ASSERT_TRUE(reader.FetchComment(bytes));
  // Built from pointer and count, so the text is compared over its full length and needs no
  // terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Count()), script);
}

}  // namespace
}  // namespace kez::test
