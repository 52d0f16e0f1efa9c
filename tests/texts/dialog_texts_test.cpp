/*
 * Checks how dialog and string texts are replaced by translations from a messages block inside an
 * installer file. LoadDialogTexts finds the block between the module and the archive,
 * ProcessMessagesBlock resolves its escapes in place, AdoptDialogTexts hands the text to a store,
 * and TranslateText looks records up by a CRC key of kind, context and text. A text without a
 * record comes back unchanged, which is how the tests tell that no block was found. The store owns
 * its text until FreeDialogTexts.
 */
#include "ui/dialog_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/resources.h"
#include "ui/text_loader.h"
#include "support/memory.h"
#include "common/temp_dir.h"

namespace kez {
namespace {

// The block marker, assembled so that no test binary holds it in one piece
// (an installer built from it would find the wrong block).
std::string Marker() { return std::string(3, '*') + "messages" + std::string(2, '*'); }

// The length is given because the last of the 7 bytes is zero and would otherwise be lost.
const std::string kArchiveMarker("Kez!\x1a\x07\x00", 7);

// Builds one line of a block: the key as 8 lower-case hex digits, then the quoted value. The value
// goes in as it is, so callers write its escapes themselves.
std::string Record(char kind, const char* context, const char* text, const std::string& value) {
  char key[16];
  snprintf(key, sizeof key, "%08x", DialogTextKey(kind, context, text));
  return std::string(key) + "=\"" + value + "\"";
}

// A store holding `block` as the module would after reading it.
struct Store {
  DialogTextStore store;
  explicit Store(std::string block) {
    // The block comes from HeapAllocate because the store takes it over and FreeDialogTexts
    // releases it; the extra byte is for the terminating zero.
    char* text = static_cast<char*>(HeapAllocate(block.size() + 1));
    memcpy(text, block.data(), block.size());
    uint32_t length = ProcessMessagesBlock(text, static_cast<uint32_t>(block.size()));
    AdoptDialogTexts(store, text, length, false);
  }
  ~Store() { FreeDialogTexts(store); }
  std::string Translate(const char* text, const char* context = nullptr, char kind = 's',
                        int capacity = kStringTextCapacity) {
    std::vector<char> out(size_t(capacity), '#');
    TranslateText(store, text, out.data(), capacity, context, kind);
    return out.data();
  }
};

TEST(DialogTexts, KeyIsTheCrcOfKindContextAndText) {
  // CRC-32 of "123456789" is the standard check value.
  EXPECT_EQ(DialogTextKey('1', nullptr, "23456789"), 0xCBF43926u);
  // Kind, context and text are joined without a separator, "1" + "2345" + "6789", so another split
  // of the same characters has the same key; a null and an empty context are equal.
  EXPECT_EQ(DialogTextKey('1', "2345", "6789"), 0xCBF43926u);
  EXPECT_EQ(DialogTextKey('1', "", "23456789"), 0xCBF43926u);
}

TEST(DialogTexts, BlockEscapesAndLines) {
  // An unknown escape keeps its backslash. Line ends turn into form feeds, one for each character,
  // so that a line feed from an escape does not end a record. The pass runs once: two backslashes
  // and an n give a backslash and an n, not a line feed. A zero byte ends the text.
  struct Case {
    std::string raw;
    std::string processed;
  } cases[] = {
      {"a\\rb\\tc\\nd\\\"e\\\\f", "a\rb\tc\nd\"e\\f"},
      {"keep \\x and \\", "keep \\x and \\"},
      {"one\r\ntwo\nthree\r", "one\f\ftwo\fthree\f"},
      {"\\\\n", "\\n"},
      {std::string("stop\0here", 9), "stop"},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.raw.begin(), c.raw.end());
    buffer.push_back('?');  // room for the terminator, never read
    uint32_t n = ProcessMessagesBlock(buffer.data(), static_cast<uint32_t>(c.raw.size()));
    EXPECT_EQ(std::string(buffer.data(), n), c.processed) << c.raw;
    EXPECT_EQ(buffer[n], 0);
  }
}

TEST(DialogTexts, TranslateFindsRecordsByKey) {
  Store s(Marker() + "\r\n" +                                                   //
          Record('s', nullptr, "Close", "Schliessen") + "\r\n" +               //
          Record('$', "STARTDLG", "Install", "Installieren") + "\n" +          //
          Record('$', "OTHERDLG", "Install", "Other") + "\n" +                 //
          Record('s', nullptr, "Quote", "say \\\"hi\\\" now") + "\n" +         //
          Record('s', nullptr, "Two", "a\" b\" c") + "\n" +                    //
          Record('s', nullptr, "Esc", "tab\\there") + "\n" +                   //
          "garbage line\n" +                                                   //
          Record('s', nullptr, "Long", std::string(300, 'x')) + "\n");
  struct Case {
    const char* text;
    const char* context;
    char kind;
    std::string expected;
  } cases[] = {
      {"Close", nullptr, 's', "Schliessen"},
      {"Install", "STARTDLG", '$', "Installieren"},
      {"Install", "OTHERDLG", '$', "Other"},
      {"Install", nullptr, 's', "Install"},  // other kind, other key
      {"Close", "STARTDLG", '$', "Close"},
      {"Quote", nullptr, 's', "say \"hi\" now"},
      {"Two", nullptr, 's', "a\" b\" c"},  // the closing quote is the last one
      {"Esc", nullptr, 's', "tab\there"},
      {"Missing", nullptr, 's', "Missing"},
      {"Long", nullptr, 's', std::string(255, 'x')},  // cut to the caller's buffer
  };
  // Escapes were already resolved in the whole block, so the inner quotes of "Quote" are bare
  // here, and the search for the last quote of the line keeps them in the value.
  for (const Case& c : cases) EXPECT_EQ(s.Translate(c.text, c.context, c.kind), c.expected) << c.text;
  EXPECT_EQ(s.Translate("Long", nullptr, 's', 1024), std::string(300, 'x'));
  EXPECT_EQ(s.Translate("Close", nullptr, 's', 4), "Sch");

  // In place, as the text loader does it.
  char text[kStringTextCapacity] = "Close";
  // Source and output are the same buffer, so the key has to be computed before anything is
  // written.
  TranslateText(s.store, text, text, sizeof text, nullptr, 's');
  EXPECT_STREQ(text, "Schliessen");
}

TEST(DialogTexts, MalformedRecordsNeverMatch) {
  char key[16];
  snprintf(key, sizeof key, "%08x", DialogTextKey('s', nullptr, "A"));
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // A key made of digits alone has no upper-case form; the "upper" line would then be a valid
  // record that competes with the good one.
  bool hasLetters = upper != key;
  Store s(Marker() + "\n" + key + "=no quote\n" + key + " =\"space\"\n" +
          (hasLetters ? upper + "=\"upper\"\n" : std::string()) + key + "=\"good\"");
  EXPECT_EQ(s.Translate("A"), "good");
}

TEST(DialogTexts, LastRecordIsReadFromAtMost255Characters) {
  // The same value with a line feed after it came back whole in an earlier test, so the limit of
  // 255 belongs to the missing line end, not to the value.
  Store s(Marker() + "\n" + Record('$', "D", "T", std::string(300, 'y')));
  // Without a line end the record's closing quote lies beyond the first 255
  // characters, so the value is what they hold.
  EXPECT_EQ(s.Translate("T", "D", '$', kDialogTextCapacity), std::string(255, 'y'));
}

TEST(DialogTexts, WithoutBlockTextsStay) {
  DialogTextStore empty;
  char out[8];
  TranslateText(empty, "Install", out, sizeof out, "STARTDLG", '$');
  EXPECT_STREQ(out, "Install");
  TranslateText(empty, "Install", out, 4, nullptr, 's');
  EXPECT_STREQ(out, "Ins");
}

TEST(DialogTexts, ScaleAndRightToLeftRecords) {
  struct Case {
    const char* value;
    bool scaling;
    int width, height;
  } cases[] = {
      {"150*100", true, 150, 100}, {"100*100", false, 100, 100}, {"120*110", true, 120, 110},
      {"", false, 100, 100},       {"150", false, 100, 100},     {"x*y", true, 0, 0},
      {"80*", true, 80, 0},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that both sizes are written even when the result is false. Without a
    // '*' the scale stays 100 by 100; with one, a part without digits counts as 0, so "80*" gives
    // 80 and 0.
    int width = -1, height = -1;
    EXPECT_EQ(ParseDialogScale(c.value, &width, &height), c.scaling) << c.value;
    EXPECT_EQ(width, c.width) << c.value;
    EXPECT_EQ(height, c.height) << c.value;
  }

  Store scaled(Marker() + "\n" + Record('$', "STARTDLG", "", "150*100"));
  EXPECT_EQ(scaled.Translate("", "STARTDLG", '$'), "150*100");
  EXPECT_FALSE(scaled.store.rightToLeft);

  // AdoptDialogTexts looks up the text "LTR" in the context "LTR"; the value "RTL" sets the flag.
  // Its last argument sets it even without a block.
  Store mirrored(Marker() + "\n" + Record('$', "LTR", "LTR", "RTL"));
  EXPECT_TRUE(mirrored.store.rightToLeft);
  Store notMirrored(Marker() + "\n" + Record('$', "LTR", "LTR", "LTR"));
  EXPECT_FALSE(notMirrored.store.rightToLeft);

  DialogTextStore byResource;
  AdoptDialogTexts(byResource, nullptr, 0, true);
  EXPECT_TRUE(byResource.rightToLeft);
}

// The text loader translates every string-table text.
TEST(DialogTexts, LoadedTextsAreTranslated) {
  char original[kStringTextCapacity];
  // Read straight from the resource, without translation, so the key fits whatever text the string
  // table holds.
  ASSERT_GT(os::LoadStringResource(TxtClose, original, sizeof original), 0);
  Store s(Marker() + "\n" + Record('s', nullptr, original, "Fermer"));
  DialogTextStore saved = gDialogTexts;
  // LoadText reads the global store. The result is copied to a string and the old store put back
  // before s frees the text the global would still point to.
  gDialogTexts = s.store;
  std::string loaded = LoadText(TxtClose);
  gDialogTexts = saved;
  EXPECT_EQ(loaded, "Fermer");
  EXPECT_EQ(std::string(LoadText(TxtClose)), original);
}

// Files laid out like an installer: module bytes, maybe the block, the archive.
class MessagesFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    std::string path = dir_.File("installer.exe");
    EXPECT_TRUE(test::WriteWholeFile(path, bytes));
    return path;
  }
  // Loads the file's block and returns the translation of "Install".
  std::string LoadAndTranslate(const std::string& bytes) {
    std::string path = Write(bytes);
    DialogTextStore store;
    LoadDialogTexts(store, path.c_str());
    char out[kDialogTextCapacity];
    TranslateText(store, "Install", out, sizeof out, "STARTDLG", '$');
    FreeDialogTexts(store);
    return out;
  }
  // The zero byte ends the block, so the archive marker after it is not read as text.
  std::string Block(const char* value = "Yes") {
    return Marker() + "\r\n" + Record('$', "STARTDLG", "Install", value) + "\r\n" + std::string(1, '\0');
  }

  test::TempDir dir_;
};

TEST_F(MessagesFile, FoundBetweenModuleAndArchive) {
  std::string module(3000, 'M');
  EXPECT_EQ(LoadAndTranslate(module + Block() + kArchiveMarker + std::string(100, 'A')), "Yes");
  // Right at the start of the file.
  EXPECT_EQ(LoadAndTranslate(Block() + kArchiveMarker + std::string(100, 'A')), "Yes");
}

// A name without a folder is looked for next to the running program.
TEST_F(MessagesFile, NameAloneIsTakenFromTheModulesFolder) {
  char module[kMaxPath];
  ASSERT_TRUE(os::ModuleFileName(module, kMaxPath));
  std::string folder(module);
  size_t slash = folder.find_last_of("\\/");
  ASSERT_NE(slash, std::string::npos);
  std::string name = "texts-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".exe";
  std::string path = folder.substr(0, slash + 1) + name;
  ASSERT_TRUE(test::WriteWholeFile(path, std::string(100, 'M') + Block() + kArchiveMarker));
  DialogTextStore store;
  LoadDialogTexts(store, name.c_str());
  // The file lies in the program's folder, not in a TempDir, so it goes before the checks; the
  // store has its own copy of the text.
  remove(path.c_str());
  char out[kDialogTextCapacity];
  TranslateText(store, "Install", out, sizeof out, "STARTDLG", '$');
  FreeDialogTexts(store);
  EXPECT_STREQ(out, "Yes");
}

// The search ends at the archive marker, and without one after 64 blocks. With an overlap of 16
// those cover 64 * 8,176 + 16 = 523,280 bytes, less than the 600,000 written before the block.
TEST_F(MessagesFile, NotFoundAfterTheArchiveMarkerOrOutsideTheSearch) {
  std::string module(3000, 'M');
  EXPECT_EQ(LoadAndTranslate(module + kArchiveMarker + Block() + std::string(100, 'A')), "Install");
  // Beyond 64 blocks of the search.
  EXPECT_EQ(LoadAndTranslate(std::string(600000, 'M') + Block() + kArchiveMarker + "A"), "Install");
  // A missing file is no block either.
  DialogTextStore store;
  LoadDialogTexts(store, dir_.File("absent.exe").c_str());
  EXPECT_EQ(store.text, nullptr);
}

TEST_F(MessagesFile, LookalikesNeitherStopNorStartTheSearch) {
  // Each piece misses a marker by a little: too few stars in front, a wrong or absent last byte,
  // no first letter. The M keeps the three stars before it from completing the marker.
  std::string lookalikes = "*messages***" + std::string("M**messages**") + "Kez!" + "Kez!\x1a" +
                           std::string("Kez!\x1a\x08") + "ez!\x1a\x07";
  EXPECT_EQ(LoadAndTranslate(std::string(500, 'M') + lookalikes + Block() + kArchiveMarker), "Yes");
}

// The marker has 13 characters. At 8,179 it just ends with the first block, at 8,176 it opens the
// second, and at 8,191 one character lies in the first block. The last value, 16,349, is 3 bytes
// before the third block.
TEST_F(MessagesFile, MarkersAcrossTheSearchBlocksAreSeen) {
  // The 8 KB blocks overlap by 16 bytes: a marker starting anywhere near a
  // border is seen whole in one of them.
  for (size_t start : {8192u - 16u, 8192u - 13u, 8192u - 1u, 8192u, 2u * (8192u - 16u) - 3u}) {
    EXPECT_EQ(LoadAndTranslate(std::string(start, 'M') + Block() + kArchiveMarker + std::string(64, 'A')),
              "Yes")
        << start;
    // The archive marker has to be seen at a border too; if it were missed, the block behind it
    // would be found.
    EXPECT_EQ(LoadAndTranslate(std::string(start, 'M') + kArchiveMarker + Block() + std::string(64, 'A')),
              "Install")
        << start;
  }
}

TEST_F(MessagesFile, BlockEndsAtZeroByteOrAfter64K) {
  std::string module(100, 'M');
  // A record after the zero byte is not part of the block.
  std::string block = Marker() + "\n" + std::string(1, '\0') + Record('$', "STARTDLG", "Install", "Late");
  EXPECT_EQ(LoadAndTranslate(module + block + kArchiveMarker), "Install");
  // Without a zero byte the block ends after 64 KB; a record beyond is lost.
  std::string padding = Marker() + "\n" + std::string(70000, 'p') + "\n";
  EXPECT_EQ(LoadAndTranslate(module + padding + Record('$', "STARTDLG", "Install", "Far") + "\n"), "Install");
  EXPECT_EQ(LoadAndTranslate(module + Marker() + "\n" + Record('$', "STARTDLG", "Install", "Near") +
                             "\n" + std::string(70000, 'p')),
            "Near");
}

}  // namespace
}  // namespace kez

namespace kez {
namespace {

// The messages files the installer tests use: their keys match the texts of
// the dialogs and of the string table.
TEST_F(MessagesFile, FixturesTranslateTheInstallerTexts) {
  struct Case {
    const char* file;
    bool wide;
  } cases[] = {{"german.txt", false}, {"german_wide_rtl.txt", true}};
  for (const Case& c : cases) {
    std::vector<unsigned char> fixture = test::ReadWholeFile(std::string(KEZ_TEST_DATA_DIR) + "/messages/" + c.file);
    ASSERT_FALSE(fixture.empty()) << c.file;
    bool terminated = true;
    EXPECT_EQ(MessagesBlockProblem(fixture.data(), fixture.size(), &terminated), nullptr) << c.file;
    EXPECT_FALSE(terminated);
    std::string path = Write(std::string(2000, 'M') + std::string(fixture.begin(), fixture.end()) +
                             std::string(1, '\0') + kArchiveMarker);
    DialogTextStore store;
    LoadDialogTexts(store, path.c_str());
    char text[kDialogTextCapacity];
    TranslateText(store, "Install", text, sizeof text, "STARTDLG", '$');
    EXPECT_STREQ(text, "Installieren") << c.file;
    TranslateText(store, "Decline", text, sizeof text, "LICENSEDLG", '$');
    EXPECT_STREQ(text, "Ablehnen") << c.file;
    TranslateText(store, "Close", text, sizeof text, nullptr, 's');
    EXPECT_STREQ(text, "Schliessen") << c.file;
    TranslateText(store, "", text, sizeof text, "STARTDLG", '$');
    EXPECT_STREQ(text, c.wide ? "150*100" : "") << c.file;
    EXPECT_EQ(store.rightToLeft, c.wide) << c.file;
    FreeDialogTexts(store);
  }
}

TEST(DialogTexts, MessagesFilesThatWouldNotWorkAreNamed) {
  std::string marker = Marker();
  // The content must begin with the whole 13-character marker and hold no zero byte except as its
  // last byte. An archive marker is refused, even without its own final zero, since a zero byte
  // added at the end would complete it. Up to 65,536 bytes are allowed, not counting the final
  // zero; 65,537 are too many.
  struct Case {
    std::string content;
    bool usable, terminated;
  } cases[] = {
      {marker + "\n", true, false},
      {marker + "\n" + std::string(1, '\0'), true, true},
      {"x" + marker, false, false},
      {marker.substr(0, 12), false, false},
      {marker + std::string("\n\0\n", 3), false, false},
      {marker + "\n" + kArchiveMarker, false, true},
      {marker + "\nKez!\x1a\x07", false, false},
      {marker + std::string(65536 - marker.size(), 'x'), true, false},
      {marker + std::string(65536 - marker.size(), 'x') + std::string(1, '\0'), true, true},
      {marker + std::string(65537 - marker.size(), 'x'), false, false},
  };
  for (const Case& c : cases) {
    // Set to the opposite of what is expected, so an output that is never written fails the check.
    bool terminated = !c.terminated;
    const char* problem =
        MessagesBlockProblem(reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size(), &terminated);
    EXPECT_EQ(problem == nullptr, c.usable) << c.content.substr(0, 20) << " " << c.content.size();
    EXPECT_EQ(terminated, c.terminated) << c.content.substr(0, 20);
  }
}

}  // namespace
}  // namespace kez
