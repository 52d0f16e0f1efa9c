// Archive comments: 8-bit and 16-bit "CMT" blocks, the older layout, damaged
// comment data, and the comment pass that hands the comment to the script.
#include <algorithm>
#include <cstring>

#include "archive_test_util.h"
#include "crypt/crc32.h"
#include "pack/aes_encryptor.h"
#include "pack/lz_encoder.h"
#include "support/charset.h"
#include "support/memory.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"

namespace kez::test {
namespace {

using pack::ArchiveWriter;
using pack::MemorySink;
using pack::StoredItem;

// The comment pass leaves its result in the global settings, so the script text is freed and
// cleared after each test; otherwise one test would see the comment of another.
class CommentTest : public ArchiveTest {
 protected:
  void TearDown() override {
    if (gSettings.ScriptText != nullptr) HeapFree(gSettings.ScriptText);
    gSettings.ScriptText = nullptr;
    gSettings.ScriptTextLength = 0;
    ArchiveTest::TearDown();
  }

  // The comment as FetchComment delivers it, or "<none>".
  std::string Fetch(const Bytes& archive) {
    // This reader gets no command, so no password is supplied to it.
    ArchiveReader reader;
    if (!Open(reader, archive)) return "<not opened>";
    GrowableArray<uint8_t> bytes;
    if (!reader.FetchComment(bytes)) return "<none>";
    return std::string(bytes.Data(), bytes.Data() + bytes.Count());
  }
};

// Puts whatever `write` adds between the main header and a one-byte stored file, then ends the
// archive. The added block starts at offset 20, after the 7-byte marker and the 13-byte main
// header; the tests that flip single bytes count from there.
Bytes WithComment(const std::function<void(ArchiveWriter&)>& write) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  write(writer);
  writer.WriteItem(StoredItem("a", "b", 1), "b", 1);
  writer.WriteEnd(pack::EndFields{});
  return sink.bytes;
}

TEST_F(CommentTest, EightAndSixteenBitComments) {
  EXPECT_EQ(Fetch(WithComment([](ArchiveWriter& w) { w.WriteComment("Title=Demo\r\n", 12, false); })),
            "Title=Demo\r\n");
  // A 16-bit comment arrives in the ANSI code page, cut at a zero unit.
  char expected[64];
  // The expected bytes are converted at run time, since what these letters become depends on the
  // ANSI code page of the machine.
  ASSERT_TRUE(WideToAnsi(u"Gr\u00fc\u00dfe \u0416", expected, sizeof expected));
  EXPECT_EQ(Fetch(WithComment([](ArchiveWriter& w) {
              // The explicit count keeps the zero unit inside the string: 7 units of text, the
              // zero and the 4 of "rest" make 12. Without it the string would end at the zero and
              // the cut would go untested.
              w.WriteComment16(std::u16string(u"Gr\u00fc\u00dfe \u0416\0rest", 12));
            })),
            expected);
  // An odd last byte is ignored.
  EXPECT_EQ(Fetch(WithComment([](ArchiveWriter& w) {
              // Five bytes hold two whole units and half of a third, so 'x' has no partner and is
              // dropped.
              const uint8_t text[] = {'h', 0, 'i', 0, 'x'};
              w.WriteComment(text, sizeof text, true);
            })),
            "hi");
  // A missing comment block and an empty one give the same answer, and neither counts as an error.
  EXPECT_EQ(Fetch(WithComment([](ArchiveWriter&) {})), "<none>");
  EXPECT_EQ(Fetch(WithComment([](ArchiveWriter& w) { w.WriteComment("", 0, false); })), "<none>");
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(CommentTest, CommentAfterOtherServiceBlocks) {
  Bytes archive = WithComment([](ArchiveWriter& w) {
    // The search has to pass over this block and its two data bytes, so it cannot simply take the
    // first service block it meets.
    pack::ItemHeader other = StoredItem("RR", "xx", 2);
    other.type = kServiceBlock;
    w.WriteItem(other, "xx", 2);
    w.WriteComment("late", 4, false);
  });
  EXPECT_EQ(Fetch(archive), "late");
}

TEST_F(CommentTest, OlderLayoutHasNoComment) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  pack::MainFields main;
  main.flags = kMainOldComment;
  main.oldComment = {'o', 'l', 'd'};
  writer.WriteMainHeader(main);
  writer.WriteItem(StoredItem("a", "b", 1), "b", 1);
  writer.WriteEnd(pack::EndFields{});
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, sink.bytes)) << ErrorText();
  // HasComment is true although FetchComment then returns false: the embedded block of the older
  // layout is recognised, as the last block type shows, but its text is not delivered.
  EXPECT_TRUE(reader.HasComment());
  GrowableArray<uint8_t> bytes;
  EXPECT_FALSE(reader.FetchComment(bytes));
  EXPECT_EQ(reader.LastBlockType(), kOldCommentBlock);
  // The main header's size covers the embedded block; reading goes on after it.
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_STREQ(reader.FileHead().ItemName, "a");
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(CommentTest, DamagedCommentData) {
  Bytes archive = WithComment([](ArchiveWriter& w) { w.WriteComment("script", 6, false); });
  // The comment's data follows its 35-byte header after the main header.
  archive[20 + 35 + 1] ^= 0x20;
  EXPECT_EQ(Fetch(archive), "<none>");
  EXPECT_EQ(gErrors.Code(), 3);
  EXPECT_EQ(ErrorText(), "");  // the message has no text
}

TEST_F(CommentTest, UnreadableServiceData) {
  struct Case {
    const char* what;
    uint8_t method;
    uint8_t version;
    uint16_t flags;
    uint32_t unpacked;
  };
  // Each row spoils an otherwise readable stored comment, whose method is 0x30 and version 29. The
  // last row also switches to the compressed method 0x33, with a claimed size of almost 4 GiB.
  const Case cases[] = {
      {"unknown method", 0x36, 29, 0, 6},
      {"newer version", 0x30, 37, 0, 6},
      {"encrypted without password", 0x30, 29, kFileEncrypted, 6},
      {"claims more than memory allows", 0x33, 29, 0, 0xFFFFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, so that a code raised by one case is not blamed on the next.
    gErrors.ResetCode();
    Bytes archive = WithComment([&](ArchiveWriter& w) {
      pack::ItemHeader item = StoredItem("CMT", "script", 6);
      item.type = kServiceBlock;
      item.method = c.method;
      item.unpackVersion = c.version;
      item.flags = c.flags;
      item.unpackedSize = c.unpacked;
      w.WriteItem(item, "script", 6);
    });
    EXPECT_EQ(Fetch(archive), "<none>");
    // Data that cannot be unpacked is passed over quietly, unlike a failed data check, which
    // raises code 3.
    EXPECT_EQ(gErrors.Code(), 0);
    EXPECT_EQ(ErrorText(), "");
  }
}

TEST_F(CommentTest, ServiceDataOfADamagedHeaderIsNotRead) {
  Bytes archive = WithComment([](ArchiveWriter& w) {
    pack::ItemHeader item = StoredItem("ACL", "descriptor", 10);
    item.type = kServiceBlock;
    w.WriteItem(item, "descriptor", 10);
  });
  // Offset 16 follows the 7 common bytes, the two 4-byte sizes and the host byte. The size fields
  // stay intact, so the reader can still find the end of the block.
  archive[20 + 16] ^= 0x01;  // the data CRC field: the header check fails
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  // Drops whatever opening reported, so that the checks below cover just the damaged block.
  ui.lines.clear();
  gErrors.ResetCode();
  // A failed header check still returns a positive size; the damage shows in the error code alone.
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(gErrors.Code(), 1);
  GrowableArray<uint8_t> bytes;
  EXPECT_FALSE(reader.UnpackServiceData(&bytes, nullptr));
  EXPECT_EQ(bytes.Count(), 0u);
  // The refused unpacking raises the code from 1 to 3, and the array stays empty.
  EXPECT_EQ(gErrors.Code(), 3);
  EXPECT_EQ(ErrorText(), "The file \"ACL- ???\" header is corrupt\n");
}

TEST_F(CommentTest, ServiceDataIntoAFile) {
  Bytes archive = WithComment([](ArchiveWriter& w) {
    pack::ItemHeader item = StoredItem("STM", "stream data", 11);
    item.type = kServiceBlock;
    // These two bytes belong to the header, so they must not turn up in the output file, which
    // receives the 11 data bytes alone.
    item.serviceData = {':', 'z'};
    w.WriteItem(item, "stream data", 11);
  });
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  ASSERT_GT(reader.FindServiceBlock("STM"), 0);
  FileAccess out;
  std::string path = dir.File("stream.out");
  ASSERT_TRUE(out.CreateNew(path.c_str(), nullptr));
  EXPECT_TRUE(reader.UnpackServiceData(nullptr, &out));
  // Closed first, because the file is then read back by its path.
  EXPECT_TRUE(out.CloseFile());
  std::vector<unsigned char> written = ReadWholeFile(path);
  EXPECT_EQ(std::string(written.begin(), written.end()), "stream data");
}

TEST_F(CommentTest, StoredDataShorterThanClaimed) {
  // Only the bytes that were stored become the comment; nothing of the
  // claimed rest is made up.
  Bytes archive = WithComment([](ArchiveWriter& w) {
    pack::ItemHeader item = StoredItem("CMT", "abc", 3);
    item.type = kServiceBlock;
    item.unpackedSize = 1000;
    w.WriteItem(item, "abc", 3);
  });
  // The result has 3 bytes rather than 1000, so the array's count follows what was really written
  // and not the size in the header.
  EXPECT_EQ(Fetch(archive), "abc");
}

TEST_F(CommentTest, CompressedAndEncryptedCommentData) {
  std::string text;
  // Seven repeating variants of a 25-byte line give 5000 bytes that compress well.
  for (int i = 0; i < 200; i++) text += "Shortcut=D, \"prog" + std::to_string(i % 7) + ".exe\"\r\n";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());

  pack::MemorySink packed;
  LzEncoder encoder(3);
  encoder.BeginFile(false, &packed);
  encoder.Encode(bytes, text.size());
  encoder.EndFile();
  // Makes sure the data really is compressed; otherwise the round trip would prove little about
  // unpacking.
  ASSERT_LT(packed.bytes.size(), text.size() / 4);
  // The item is described by the plain text, because the header states the unpacked size; the
  // packed bytes and their length go to WriteItem separately.
  pack::ItemHeader compressed = StoredItem("CMT", text.data(), text.size());
  compressed.type = kServiceBlock;
  compressed.method = 0x33;
  EXPECT_EQ(Fetch(WithComment([&](ArchiveWriter& w) {
              w.WriteItem(compressed, packed.bytes.data(), packed.bytes.size());
            })),
            text);

  // Stored and encrypted with the item's salt: read with the command's
  // password, refused without one.
  const uint8_t salt[8] = {1, 1, 2, 3, 5, 8, 13, 21};
  Bytes data(bytes, bytes + text.size());
  // The cipher works on whole 16-byte blocks, so the 5000 bytes are filled up to 5008. The header
  // still states 5000, and the reader has to leave the 8 fill bytes out of the comment.
  data.resize((data.size() + 15) & ~size_t(15), 0);
  Aes128Encryptor encryptor;
  encryptor.SetPasswordKey("pw", salt, false);
  encryptor.EncryptBlocks(data.data(), static_cast<int64_t>(data.size()));
  pack::ItemHeader encrypted = StoredItem("CMT", text.data(), text.size());
  encrypted.type = kServiceBlock;
  encrypted.flags = kFileEncrypted;
  encrypted.hasSalt = true;
  // The header must carry the same salt that went into the key, since the reader derives its key
  // from the password and this field.
  memcpy(encrypted.salt, salt, 8);
  Bytes archive = WithComment([&](ArchiveWriter& w) { w.WriteItem(encrypted, data.data(), data.size()); });
  EXPECT_EQ(Fetch(archive), "<none>");
  ExtractCommand command;
  strcpy(command.CommandPassword, "pw");
  ArchiveReader reader(&command);
  ASSERT_TRUE(Open(reader, archive, "encrypted.kez"));
  GrowableArray<uint8_t> comment;
  ASSERT_TRUE(reader.FetchComment(comment));
  EXPECT_EQ(std::string(comment.Data(), comment.Data() + comment.Count()), text);
  EXPECT_EQ(gErrors.Code(), 0);
}

TEST_F(CommentTest, CommentPassFillsTheScript) {
  Bytes archive = WithComment([](ArchiveWriter& w) { w.WriteComment(";comment\r\nSilent=1", 18, false); });
  // The archive sits behind 5000 filler bytes, like one attached to a program, so the pass has to
  // search for the marker instead of expecting it at offset 0.
  Bytes module(5000 + archive.size(), 0x90);
  std::copy(archive.begin(), archive.end(), module.begin() + 5000);
  std::string path = Save(module, "setup.exe");
  gErrors.RaiseCode(9);  // the pass starts with a fresh code
  ReadArchiveComment(path.c_str());
  ASSERT_NE(gSettings.ScriptText, nullptr);
  EXPECT_STREQ(gSettings.ScriptText, ";comment\r\nSilent=1");
  // The length leaves out the terminating zero: 8 characters, the line break of 2 and another 8
  // make 18.
  EXPECT_EQ(gSettings.ScriptTextLength, 18);
  EXPECT_EQ(gErrors.Code(), 0);
}

TEST_F(CommentTest, CommentPassWithoutArchive) {
  std::string path = Save(Bytes(3000, 0x4D), "plain.exe");
  ReadArchiveComment(path.c_str());
  // Without an archive the text stays null rather than becoming an empty string, and the failure
  // is reported to the user.
  EXPECT_EQ(gSettings.ScriptText, nullptr);
  EXPECT_EQ(gSettings.ScriptTextLength, 0);
  EXPECT_EQ(ErrorText(), "The archive is either in unknown format or damaged\n");
}

TEST_F(CommentTest, CommentOfEncryptedHeaders) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  // Set before any header is written, so that the blocks after the main header are encrypted.
  writer.SetHeaderPassword("pw");
  pack::MainFields main;
  main.flags = kMainEncryptedHeaders;
  writer.WriteMainHeader(main);
  writer.WriteComment("hidden", 6, false);
  writer.WriteEnd(pack::EndFields{});
  std::string path = Save(sink.bytes);
  // ReadArchiveComment takes just a path, so the password has to come from the scripted prompt.
  ui.passwords.push_back("pw");
  ReadArchiveComment(path.c_str());
  ASSERT_NE(gSettings.ScriptText, nullptr);
  EXPECT_STREQ(gSettings.ScriptText, "hidden");
  // One prompt serves the whole pass; the user is not asked again for later blocks.
  EXPECT_EQ(ui.passwordPrompts.size(), 1u);
}

}  // namespace
}  // namespace kez::test
