// The reader's failure rows, the marker search and the encrypted-header rules.
#include <cstring>

#include "archive/packed_data_pipe.h"
#include "archive/volume_switch.h"
#include "archive_test_util.h"
#include "crypt/crc32.h"
#include "support/charset.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

using pack::ArchiveWriter;
using pack::ItemHeader;
using pack::MemorySink;
using pack::StoredItem;

// A small archive: one stored file "a.txt" with "hello", then the end block.
Bytes SimpleArchive(const std::string& name = "a.txt", bool withEnd = true) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  writer.WriteItem(StoredItem(name, "hello", 5), "hello", 5);
  // Without the end block the bytes stop right after the five data bytes. EndOfFileCases relies on
  // this: it cuts the result at chosen lengths and expects a clean end when nothing is cut.
  if (withEnd) writer.WriteEnd(pack::EndFields{});
  return sink.bytes;
}

// 7 marker bytes plus 13 bytes of main header make 20. The value holds while the main header has
// no optional fields and no tail, so a test that adds them must work out its own offsets.
constexpr size_t kFirstBlock = 20;  // marker and plain main header

// Builds archives in memory, damages or cuts the bytes at known offsets, and compares the reader's
// return values with two side effects: the lines gathered in ErrorText() and the exit code in
// gErrors. Both outlive a single reader, so loops with failing rounds have to clear what they
// compare.
class ReaderTest : public ArchiveTest {
 protected:
  // Opening looks at the first block after the main header (for comments),
  // so a damaged first block is reported there once already. Checks that
  // and forgets the lines.
  void ExpectLookAheadReported(const std::string& lines) {
    // The lines are dropped here but the exit code is kept, so a later check of gErrors.Code()
    // covers the opening and the explicit read together.
    EXPECT_EQ(ErrorText(), lines) << "while opening";
    ui.lines.clear();
  }
};

// ---- marker search

struct MarkerCase {
  // Number of filler bytes in front of the archive, which is also the position the reader has to
  // report for the marker.
  size_t offset;
  bool found;
};

TEST_F(ReaderTest, MarkerSearchEdges) {
  // A marker counts at position 0 or from position 7 on; anything starting inside the first 7
  // bytes is missed. At the far end, a marker at 524272 fills bytes up to 524279 and is still
  // found, while one at 524273 would need one byte more.
  const MarkerCase cases[] = {
      {0, true},        {1, false},      {6, false},
      {7, true},        {1000, true},    {524272, true},
      {524273, false},
      // Its marker starts in the last 3 bytes the search reads.
      {524276, false},
  };
  Bytes archive = SimpleArchive();
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.offset);
    // The filler byte does not occur in the six marker bytes copied below. Those land at positions
    // 10 to 15 and are followed by filler, so the search has to give up on them and carry on to
    // the real marker.
    Bytes file(c.offset, 0x55);
    // A partial marker in front must not confuse the search.
    if (c.offset > 20) memcpy(file.data() + 10, "Kez!\x1A\x07", 6);
    file.insert(file.end(), archive.begin(), archive.end());
    ui.lines.clear();
    ArchiveReader reader;
    EXPECT_EQ(Open(reader, file), c.found);
    if (c.found) {
      EXPECT_EQ(reader.MarkerOffset(), c.offset);
      ASSERT_GT(reader.ReadNextHeader(), 0);
      EXPECT_STREQ(reader.FileHead().ItemName, "a.txt");
      // Block positions count from the start of the file, not from the marker: with 1000 filler
      // bytes the first block starts at 1020.
      EXPECT_EQ(reader.CurrentBlockStart(), c.offset + kFirstBlock);
    } else {
      EXPECT_EQ(ErrorText(), "The archive is either in unknown format or damaged\n");
    }
  }
}

TEST_F(ReaderTest, StubFromTheWriter) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  Bytes stub(4321, 0xAB);
  writer.WriteStub(stub.data(), stub.size());
  writer.WriteMainHeader(pack::MainFields{});
  writer.WriteItem(StoredItem("x", "1", 1), "1", 1);
  writer.WriteEnd(pack::EndFields{});
  // The writer counts the stub in its positions, so its marker position and the one the reader
  // finds must be the same number.
  EXPECT_EQ(writer.MarkerPosition(), 4321u);
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, sink.bytes, "setup.exe"));
  EXPECT_EQ(reader.MarkerOffset(), 4321u);
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_STREQ(reader.FileHead().ItemName, "x");
}

// ---- opening

TEST_F(ReaderTest, OpenFailures) {
  {
    ArchiveReader reader;
    std::string path = dir.File("missing.kez");
    // Open() takes the bytes of an archive, so a file that does not exist has to be passed by
    // path. The failure is reported as a line, yet the exit code stays 0.
    EXPECT_FALSE(reader.OpenAsArchive(path.c_str(), nullptr));
    EXPECT_EQ(ErrorText(), "Cannot open " + path + "\n");
    EXPECT_EQ(gErrors.Code(), 0);
  }
  ui.lines.clear();
  {
    ArchiveReader reader;
    EXPECT_FALSE(Open(reader, Bytes(100, 'x')));
    EXPECT_EQ(ErrorText(), "The archive is either in unknown format or damaged\n");
    EXPECT_EQ(gErrors.Code(), 0);
    EXPECT_FALSE(reader.IsOpen());
  }
  ui.lines.clear();
  {
    // A marker and nothing else.
    ArchiveReader reader;
    // Finding the marker is not enough: with no main header behind it, the result is the same line
    // as for a file with no marker at all.
    EXPECT_FALSE(Open(reader, MarkerBytes()));
    EXPECT_EQ(ErrorText(), "The archive is either in unknown format or damaged\n");
  }
}

TEST_F(ReaderTest, CipherVersionLimit) {
  for (int version : {36, 37}) {
    SCOPED_TRACE(version);
    gErrors.ResetCode();
    ui.lines.clear();
    MemorySink sink;
    ArchiveWriter writer(sink);
    pack::MainFields main;
    // The version is judged although this test sets no flag for encrypted headers. 36 is the
    // highest value accepted, and 37 makes the opening fail.
    main.hasCipherVersion = true;
    main.cipherVersion = static_cast<uint8_t>(version);
    writer.WriteMainHeader(main);
    writer.WriteEnd(pack::EndFields{});
    ArchiveReader reader;
    bool opened = Open(reader, sink.bytes);
    EXPECT_EQ(opened, version == 36);
    // The line for version 37 is the one for an unknown format, but here the exit code becomes 1,
    // whereas a file without a marker leaves it at 0.
    EXPECT_EQ(gErrors.Code(), version == 36 ? 0 : 1);
    EXPECT_EQ(ErrorText(),
              version == 36 ? "" : "The archive is either in unknown format or damaged\n");
  }
}

TEST_F(ReaderTest, MainHeaderCheckFailure) {
  Bytes archive = SimpleArchive();
  // 7 skips the marker and 8 is the offset within the main header, past its 7 common bytes. The
  // type and size stay intact, so the header still parses and only its check fails.
  archive[7 + 8] ^= 0x01;  // a reserved byte of the main header
  {
    ArchiveReader reader;
    EXPECT_FALSE(Open(reader, archive));
    EXPECT_EQ(ErrorText(),
              "The archive header is corrupt\n"
              "The archive is either in unknown format or damaged\n");
    EXPECT_EQ(gErrors.Code(), 0);
  }
  ui.lines.clear();
  {
    // Errors ignored, as the extraction pass does: the archive is read.
    ArchiveReader reader;
    std::string path = Save(archive);
    // OpenExisting and ValidateArchive are called one by one because the tolerant argument belongs
    // to the second. With true, the damage is still reported, but the second line is absent and
    // reading goes on.
    ASSERT_TRUE(reader.OpenExisting(path.c_str(), nullptr));
    EXPECT_TRUE(reader.ValidateArchive(true));
    EXPECT_EQ(ErrorText(), "The archive header is corrupt\n");
    ASSERT_GT(reader.ReadNextHeader(), 0);
    EXPECT_STREQ(reader.FileHead().ItemName, "a.txt");
  }
}

TEST_F(ReaderTest, ValidateArchiveOrStopEndsTheRun) {
  std::string path = Save(Bytes(64, 'x'));
  // The statement runs in a child process, so the exit does not end the test program. The file has
  // no marker, and that stops the run with status 2 even though true is passed. The empty pattern
  // accepts whatever the child prints.
  EXPECT_EXIT(
      {
        ArchiveReader reader;
        reader.OpenExisting(path.c_str(), nullptr);
        reader.ValidateArchiveOrStop(true);
      },
      ::testing::ExitedWithCode(2), "");
}

// ---- header failures

TEST_F(ReaderTest, HeaderSizeBelowSeven) {
  Bytes archive = SimpleArchive();
  // Bytes 5 and 6 of a block hold its header size, low byte first. 6 is one less than the 7 bytes
  // common to all blocks, so a reader trusting it would not even step past those.
  archive[kFirstBlock + 5] = 6;
  archive[kFirstBlock + 6] = 0;
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  ExpectLookAheadReported("The file \"???\" header is corrupt\n");
  EXPECT_EQ(reader.ReadNextHeader(), 0);
  EXPECT_EQ(ErrorText(), "The file \"???\" header is corrupt\n");
  EXPECT_EQ(gErrors.Code(), 3);
  EXPECT_TRUE(reader.DamagedHeaderSeen());
}

TEST_F(ReaderTest, NoProgressToTheNextBlock) {
  // High sizes whose sum wraps the position around to the block's start, and
  // sizes that point beyond any reachable position.
  struct Case {
    uint64_t packed;
  };
  const size_t headerSize = 32 + 8 + 5;
  // The block starts at 20 and its header takes 45 bytes. Adding 2^64 - 45 wraps the next position
  // back to 20, which would read the same block forever; one less gives 19, before the block. The
  // last value plus 65 is 0x8000000000000031, above the largest signed 64-bit position.
  const Case cases[] = {{0ull - headerSize}, {0ull - headerSize - 1}, {0x7FFFFFFFFFFFFFF0ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed);
    gErrors.ResetCode();
    ui.lines.clear();
    MemorySink sink;
    ArchiveWriter writer(sink);
    writer.WriteMainHeader(pack::MainFields{});
    ItemHeader item = StoredItem("a.txt", "", 0);
    item.packedSize = c.packed;
    Bytes header;
    ASSERT_TRUE(pack::EncodeItemHeader(item, header));
    // The sizes above rest on this layout: 32 fixed bytes, 8 for the high size parts and 5 for the
    // name. If the encoder changed it, the wrapped sums would no longer hit the block's start.
    ASSERT_EQ(header.size(), headerSize);
    // The header is written as raw bytes because no data of the claimed size can follow it. Its
    // own check is valid, so the rejection comes from the sizes alone.
    writer.WriteBytes(header.data(), header.size());
    ArchiveReader reader;
    ASSERT_TRUE(Open(reader, sink.bytes));
    ExpectLookAheadReported("The file \"???\" header is corrupt\n");
    EXPECT_EQ(reader.ReadNextHeader(), 0);
    EXPECT_EQ(ErrorText(), "The file \"???\" header is corrupt\n");
    EXPECT_EQ(gErrors.Code(), 3);
  }
}

TEST_F(ReaderTest, FileHeaderCheckFailureStillReturnsTheBlock) {
  // 0x82 is e-acute in the OEM code page; the message shows it in ANSI.
  Bytes archive = SimpleArchive("caf\x82.txt");
  // Offset 20 lies behind the sizes and before the name length, so the check fails while the name
  // and the way to the next block remain usable. That is why the block can still be returned.
  archive[kFirstBlock + 20] ^= 0xFF;  // inside DosTime
  char ansi[32];
  // The hex escape ends at the dot, which is not a hex digit, so it stands for the single byte
  // 0x82. The expected text goes through the library's own conversion because it depends on the
  // code pages of the machine.
  OemToAnsiText("caf\x82.txt", ansi, sizeof ansi);
  const std::string line = std::string("The file \"") + ansi + "\" header is corrupt\n";
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  ExpectLookAheadReported(line);
  EXPECT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(reader.LastBlockType(), kFileBlock);
  EXPECT_STREQ(reader.FileHead().ItemName, "caf\x82.txt");
  EXPECT_EQ(ErrorText(), line);
  // A failed check on a block that can still be stepped over gives code 1. The tests above, where
  // no next block can be reached, expect 3.
  EXPECT_EQ(gErrors.Code(), 1);
  EXPECT_TRUE(reader.DamagedHeaderSeen());
  reader.SkipToNextHeader();
  EXPECT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(reader.LastBlockType(), kEndBlock);
}

TEST_F(ReaderTest, DamagedCommentBlockIsPassedBy) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  size_t damaged = sink.bytes.size();
  writer.WriteComment("first", 5, false);
  writer.WriteComment("second", 6, false);
  writer.WriteEnd(pack::EndFields{});
  Bytes archive = sink.bytes;
  archive[damaged + 15] ^= 0x01;  // HostSystem of the first "CMT" block

  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  // The validation pass met the damaged block already.
  EXPECT_EQ(ErrorText(), "The file \"CMT- ???\" header is corrupt\n");
  EXPECT_TRUE(reader.HasComment());  // from the second block
  GrowableArray<uint8_t> comment;
  ASSERT_TRUE(reader.FetchComment(comment));
  // The string is built from the start and the element count, so the test does not depend on a
  // zero byte after the comment.
  EXPECT_EQ(std::string(comment.Data(), comment.Data() + comment.Count()), "second");
  EXPECT_EQ(gErrors.Code(), 1);
}

TEST_F(ReaderTest, DamagedOnlyCommentMeansNoComment) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  writer.WriteComment("text", 4, false);
  writer.WriteItem(StoredItem("a", "b", 1), "b", 1);
  writer.WriteEnd(pack::EndFields{});
  Bytes archive = sink.bytes;
  archive[kFirstBlock + 15] ^= 0x01;
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  EXPECT_FALSE(reader.HasComment());
  GrowableArray<uint8_t> comment;
  EXPECT_FALSE(reader.FetchComment(comment));
  // Opening has already looked at this block for a comment, yet the first explicit read returns it
  // again: the look-ahead must put the reading position back.
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(reader.LastBlockType(), kServiceBlock);
  EXPECT_STREQ(reader.ServiceHead().ItemName, "CMT- ???");
  reader.SkipToNextHeader();
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_STREQ(reader.FileHead().ItemName, "a");
}

// ---- ends of the file

TEST_F(ReaderTest, EndOfFileCases) {
  Bytes full = SimpleArchive("a.txt", false);
  // Header of "a.txt" alone: 32 fixed bytes and 5 for the name. With the 20 bytes in front and 5
  // of data, the whole archive has 62 bytes.
  const size_t fileBlock = 32 + 5;
  struct Case {
    const char* what;
    size_t keep;  // bytes of the archive kept
    const char* lines;
    int code;
    int headers;  // blocks read before the end
  };
  // Stopping at a block boundary is no error even without an end block. A cut within the first 7
  // bytes of a header yields no block and code 3. A cut further on, at 50 or 52 of the 62 bytes,
  // still yields the block, with an empty name because the name bytes are gone, and code 1.
  const Case cases[] = {
      {"clean end without end block", full.size(), "", 0, 1},
      {"packed data cut short", full.size() - 2, "Unexpected end of archive\n", 1, 1},
      {"three bytes of a header", kFirstBlock + 3, "The file \"???\" header is corrupt\n", 3, 0},
      {"header cut after its fields", kFirstBlock + 30,
       "The file \"\" header is corrupt\nUnexpected end of archive\n", 1, 1},
      {"only the fixed part", kFirstBlock + fileBlock - 5,
       "The file \"\" header is corrupt\nUnexpected end of archive\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gErrors.ResetCode();
    ui.lines.clear();
    Bytes archive(full.begin(), full.begin() + c.keep);
    ArchiveReader reader;
    ASSERT_TRUE(Open(reader, archive));
    ui.lines.clear();  // the look-ahead of opening reads the first block too
    int headers = 0;
    // The loop ends on 0 for a clean end and for damage alike, so only the lines and the exit code
    // tell the rows apart.
    while (reader.ReadNextHeader() > 0) {
      headers++;
      reader.SkipToNextHeader();
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(ErrorText(), c.lines);
    EXPECT_EQ(gErrors.Code(), c.code);
  }
}

TEST_F(ReaderTest, BlockFarBeyondTheEndOfTheFile) {
  // Seeking there fails on most file systems; the archive simply ends.
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  ItemHeader item = StoredItem("huge", "", 0);
  // Large, but 20 + 44 + 2^62 still fits a signed 64-bit position and lies ahead of the block.
  // Unlike the sizes in NoProgressToTheNextBlock, it passes the header read, and the trouble shows
  // when the next header is wanted.
  item.packedSize = 1ull << 62;
  Bytes header;
  ASSERT_TRUE(pack::EncodeItemHeader(item, header));
  writer.WriteBytes(header.data(), header.size());
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, sink.bytes));
  ASSERT_GT(reader.ReadNextHeader(), 0);
  reader.SkipToNextHeader();
  EXPECT_EQ(reader.ReadNextHeader(), 0);
  EXPECT_EQ(ErrorText(), "Unexpected end of archive\n");
  EXPECT_EQ(gErrors.Code(), 1);
}

// ---- block types

TEST_F(ReaderTest, OtherBlockTypesAreSkipped) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  Bytes extra(300, 0x7A);
  // The 300 extra bytes follow the header as data. The reader does not know type 0x77, so it has
  // to find the next block from the stored sizes alone.
  writer.WriteRawBlock(0x77, 0, Bytes{1, 2, 3}, &extra);
  writer.WriteRawBlock(kOldAvBlock, 0, Bytes(10, 0), nullptr);
  writer.WriteItem(StoredItem("z", "q", 1), "q", 1);
  writer.WriteEnd(pack::EndFields{});
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, sink.bytes));
  std::vector<uint32_t> types;
  while (reader.ReadNextHeader() > 0) {
    types.push_back(reader.LastBlockType());
    reader.SkipToNextHeader();
  }
  // Unfamiliar types are returned to the caller like any other block, not swallowed by
  // ReadNextHeader; passing over them is up to the loop.
  EXPECT_EQ(types, (std::vector<uint32_t>{0x77, kOldAvBlock, kFileBlock, kEndBlock}));
  EXPECT_EQ(gErrors.Code(), 0);

  // FindBlockOfType stops at the end block unless it is what is searched.
  ArchiveReader again;
  ASSERT_TRUE(Open(again, sink.bytes, "again.kez"));
  EXPECT_GT(again.FindBlockOfType(kFileBlock), 0);
  EXPECT_STREQ(again.FileHead().ItemName, "z");
  again.SkipToNextHeader();
  // The file block has been passed, so this search runs into the end block, returns 0 and leaves
  // that block as the last one read. A caller can tell this from a damaged archive by
  // LastBlockType().
  EXPECT_EQ(again.FindBlockOfType(kServiceBlock), 0);
  EXPECT_EQ(again.LastBlockType(), kEndBlock);
  ArchiveReader third;
  ASSERT_TRUE(Open(third, sink.bytes, "third.kez"));
  EXPECT_GT(third.FindBlockOfType(kEndBlock), 0);
}

// A block of the main header's type after the main header is passed by: it
// must not turn on header encryption or an unknown cipher version for the
// rest of the volume, nor carry them into the check of the next volume (a
// volume whose first block is damaged is then checked as it would be on its
// own, not stopped for the stray block's cipher version).
TEST_F(ReaderTest, StrayMainBlockChangesNothing) {
  MemorySink first;
  ArchiveWriter writer(first);
  pack::MainFields main;
  main.flags = kMainVolume;
  writer.WriteMainHeader(main);
  Bytes stray{0, 0, 0, 0, 0, 0, 57};  // reserved fields, cipher version 57
  writer.WriteRawBlock(kMainBlock,
                       kMainVolume | kMainEncryptedHeaders | kMainCipherVersion | kMainNewNumbering,
                       stray, nullptr);
  writer.WriteItem(StoredItem("a.txt", "hello", 5), "hello", 5);
  pack::EndFields end;
  end.flags = kEndNextVolume;
  writer.WriteEnd(end);

  Bytes second = MarkerBytes();
  size_t start = second.size();
  PutText(second, "xx");
  Put8(second, 0x67);  // not a main header
  Put16(second, 0);
  Put16(second, 0);
  SealHeader(second, start);
  Bytes rest = SimpleArchive("b.txt");
  second.insert(second.end(), rest.begin() + kFirstBlock, rest.end());
  Save(second, "set.k00");

  EXPECT_EXIT(
      {
        ArchiveReader reader;
        if (!Open(reader, first.bytes, "set.kez")) exit(10);
        std::vector<uint32_t> types;
        while (reader.ReadNextHeader() > 0) {
          types.push_back(reader.LastBlockType());
          if (reader.LastBlockType() == kFileBlock && strcmp(reader.FileHead().ItemName, "a.txt") != 0) exit(11);
          reader.SkipToNextHeader();
        }
        if (types != std::vector<uint32_t>{kMainBlock, kFileBlock, kEndBlock}) exit(12);
        if (reader.MainHead().HeaderFlags != kMainVolume || reader.MainHead().CipherVersion != 0) exit(13);
        if (!SwitchToNextVolume(reader, nullptr, 'T')) exit(14);
        if (reader.LastBlockType() != kFileBlock || strcmp(reader.FileHead().ItemName, "b.txt") != 0) exit(15);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- encrypted headers

Bytes EncryptedArchive(const char* password, uint8_t cipherVersion = 0) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  // The password has to be set before the main header is written: with the encryption flag and no
  // password, WriteMainHeader refuses.
  writer.SetHeaderPassword(password);
  writer.SetSaltSeed(42);
  pack::MainFields main;
  main.flags = kMainEncryptedHeaders;
  if (cipherVersion != 0) {
    main.hasCipherVersion = true;
    main.cipherVersion = cipherVersion;
  }
  writer.WriteMainHeader(main);
  // The comment comes first, so it is the encrypted block that the look-ahead of opening meets. A
  // wrong or missing password therefore shows during opening.
  writer.WriteComment("the comment", 11, false);
  writer.WriteItem(StoredItem("secret.txt", "hello", 5), "hello", 5);
  writer.WriteEnd(pack::EndFields{});
  return sink.bytes;
}

TEST_F(ReaderTest, EncryptedHeadersRoundTrip) {
  for (uint8_t version : {0, 29, 36}) {
    // The cast makes the trace print a number; a uint8_t would come out as a character.
    SCOPED_TRACE(int(version));
    // A password beyond 64 bytes of derivation input tells the two digests apart.
    const char* password = version == 36 ? "a much longer password that makes the input "
                                           "of the derivation exceed one block"
                                         : "pw";
    Bytes archive = EncryptedArchive(password, version);
    ExtractCommand command;
    strcpy(command.CommandPassword, password);
    ArchiveReader reader(&command);
    ASSERT_TRUE(Open(reader, archive)) << ErrorText();
    EXPECT_TRUE(reader.HasComment());
    GrowableArray<uint8_t> comment;
    ASSERT_TRUE(reader.FetchComment(comment));
    EXPECT_EQ(std::string(comment.Data(), comment.Data() + comment.Count()), "the comment");
    ASSERT_GT(reader.FindBlockOfType(kFileBlock), 0);
    EXPECT_STREQ(reader.FileHead().ItemName, "secret.txt");
    char data[5];
    // An encrypted header is padded to whole cipher blocks on disk. Reading "hello" here shows
    // that the position after the header takes in the padding and not just the header size.
    EXPECT_EQ(reader.ReadBytes(data, 5), 5);
    EXPECT_EQ(0, memcmp(data, "hello", 5));
    reader.SkipToNextHeader();
    ASSERT_GT(reader.ReadNextHeader(), 0);
    EXPECT_EQ(reader.LastBlockType(), kEndBlock);
    EXPECT_EQ(gErrors.Code(), 0);
    EXPECT_EQ(ErrorText(), "");
  }
}

TEST_F(ReaderTest, WrongHeaderPasswordStopsReading) {
  Bytes archive = EncryptedArchive("right");
  ExtractCommand command;
  strcpy(command.CommandPassword, "wrong");
  ArchiveReader reader(&command);
  std::string path = Save(archive);
  // The validation pass reads the first encrypted block and fails there.
  ASSERT_TRUE(reader.OpenAsArchive(path.c_str(), nullptr));
  EXPECT_EQ(ErrorText(), "CRC failed in the encrypted file " + path + " (wrong password ?)\n");
  EXPECT_EQ(gErrors.Code(), 3);
  // Opening returned true because the main header is plain and valid, but the reader closed the
  // file when the first encrypted block failed. Code that opens such an archive has to look at
  // IsOpen() as well as at the result.
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_TRUE(reader.DamagedHeaderSeen());
  EXPECT_EQ(reader.ReadNextHeader(), 0);
  GrowableArray<uint8_t> comment;
  EXPECT_FALSE(reader.FetchComment(comment));
  // The later calls fail quietly: after ReadNextHeader and FetchComment there is still just the
  // one line from opening.
  EXPECT_EQ(ui.ErrorLines().size(), 1u);
}

// The volume switch looks for an item's continuation past blocks the check
// of the new volume never read: an encrypted header there that fails its
// check closes the volume, and the switch fails instead of reading on
// (the pipe then treats the next volume as missing).
TEST_F(ReaderTest, SwitchFailsWhenTheContinuationHeaderFailsItsCheck) {
  MemorySink first;
  ArchiveWriter writer(first);
  pack::MainFields main;
  main.flags = kMainVolume;
  writer.WriteMainHeader(main);
  ItemHeader split = StoredItem("a.txt", "hello", 5);
  split.flags |= kFileContinuesInNext;
  writer.WriteItem(split, "hello", 5);
  pack::EndFields end;
  end.flags = kEndNextVolume;
  writer.WriteEnd(end);

  MemorySink second;
  ArchiveWriter next(second);
  next.SetHeaderPassword("pw");
  next.SetSaltSeed(42);
  main.flags = kMainVolume | kMainEncryptedHeaders;
  next.WriteMainHeader(main);
  next.WriteRawBlock(0x77, 0, Bytes{1, 2, 3}, nullptr);  // where the check's look stops
  size_t damaged = second.bytes.size() + kSaltSize + 3;
  ItemHeader rest = StoredItem("a.txt", " world", 6);
  rest.flags |= kFileContinuedFromPrevious;
  next.WriteItem(rest, " world", 6);
  next.WriteEnd(pack::EndFields{});
  second.bytes[damaged] ^= 0x40;
  Save(second.bytes, "set.k00");

  EXPECT_EXIT(
      {
        ExtractCommand command;
        strcpy(command.CommandPassword, "pw");
        ArchiveReader reader(&command);
        if (!Open(reader, first.bytes, "set.kez")) exit(10);
        if (reader.ReadNextHeader() <= 0 || (reader.FileHead().HeaderFlags & kFileContinuesInNext) == 0) exit(11);
        PackedDataPipe pipe;
        if (SwitchToNextVolume(reader, &pipe, 'T')) exit(12);
        if (reader.IsOpen()) exit(13);
        if (ErrorText().find("CRC failed in the encrypted file") == std::string::npos) exit(14);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ReaderTest, HeaderPasswordIsAskedDuringValidation) {
  Bytes archive = EncryptedArchive("pw");
  ui.passwords.push_back("pw");
  std::string path = Save(archive);
  {
    // The marker and main header alone decide whether the file passes:
    // reading only them asks for nothing.
    ArchiveReader probe;
    ASSERT_TRUE(probe.OpenExisting(path.c_str(), nullptr));
    EXPECT_TRUE(probe.ReadMainHeader(false));
    EXPECT_TRUE(probe.HeadersEncrypted());
    EXPECT_TRUE(ui.passwordPrompts.empty());
  }
  ArchiveReader reader;  // its own command, empty password
  ASSERT_TRUE(reader.OpenAsArchive(path.c_str(), nullptr));
  ASSERT_EQ(ui.passwordPrompts.size(), 1u);
  EXPECT_EQ(ui.passwordPrompts[0], path);
  EXPECT_STREQ(reader.Command().CommandPassword, "pw");
  ASSERT_GT(reader.FindBlockOfType(kFileBlock), 0);
  EXPECT_STREQ(reader.FileHead().ItemName, "secret.txt");
  EXPECT_EQ(ui.passwordPrompts.size(), 1u);  // asked once
}

TEST_F(ReaderTest, CancelledHeaderPasswordEndsTheRun) {
  std::string path = Save(EncryptedArchive("pw"));
  // The user interface is replaced in the child process, so the fixture's own stays in place here.
  // A cancelled prompt exits with 255, unlike the 2 of an invalid archive.
  EXPECT_EXIT(
      {
        ScriptedUi cancelling;  // no preset answer: the prompt is cancelled
        SetUserInterface(&cancelling);
        ArchiveReader reader;
        reader.OpenAsArchive(path.c_str(), nullptr);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(ReaderTest, EncryptedEndBlockWithReservedTail) {
  // An end block longer than one cipher block whose last 7 stored bytes are
  // zero passes although its check fails; the same block with any other tail
  // is a wrong password.
  for (bool zero : {true, false}) {
    SCOPED_TRACE(zero);
    gErrors.ResetCode();
    ui.lines.clear();
    MemorySink sink;
    ArchiveWriter writer(sink);
    writer.SetHeaderPassword("pw");
    pack::MainFields main;
    main.flags = kMainEncryptedHeaders;
    writer.WriteMainHeader(main);
    writer.WriteItem(StoredItem("a", "b", 1), "b", 1);
    pack::EndFields end;
    end.hasArchiveCrc = true;
    // 7 common bytes, 4 of archive CRC and 12 of tail make the 23, which is more than one 16-byte
    // block.
    end.tail.assign(12, 0);  // a 23-byte header: two cipher blocks
    end.zeroReservedTail = true;
    writer.WriteEnd(end);
    Bytes archive = sink.bytes;
    // The very last stored byte is changed, after encryption, so the two rounds differ in nothing
    // but the tail rule.
    if (!zero) archive.back() = 1;
    ExtractCommand command;
    strcpy(command.CommandPassword, "pw");
    ArchiveReader reader(&command);
    ASSERT_TRUE(Open(reader, archive));
    ASSERT_GT(reader.ReadNextHeader(), 0);
    reader.SkipToNextHeader();
    int32_t size = reader.ReadNextHeader();
    if (zero) {
      EXPECT_GT(size, 0);
      EXPECT_EQ(reader.LastBlockType(), kEndBlock);
      // The block is accepted with a failed check, so callers that ask HeaderCheckMatches() must
      // expect false on a valid end block of this kind.
      EXPECT_FALSE(reader.HeaderCheckMatches());
      EXPECT_EQ(gErrors.Code(), 0);
    } else {
      EXPECT_EQ(size, 0);
      EXPECT_EQ(gErrors.Code(), 3);
      EXPECT_FALSE(reader.IsOpen());
    }
  }
}

TEST_F(ReaderTest, EncryptedArchiveCutInsideASalt) {
  Bytes archive = EncryptedArchive("pw");
  ExtractCommand command;
  strcpy(command.CommandPassword, "pw");
  // Keep the main header and 3 bytes of the first salt.
  Bytes cut(archive.begin(), archive.begin() + kFirstBlock + 3);
  ArchiveReader reader(&command);
  // The main header is complete, so opening succeeds. The missing salt bytes count as an early end
  // with code 1, not as a wrong password with code 3.
  ASSERT_TRUE(Open(reader, cut));
  EXPECT_EQ(ErrorText(), "Unexpected end of archive\n");
  EXPECT_EQ(gErrors.Code(), 1);
}

// ---- records

TEST_F(ReaderTest, FolderLabelAndForeignAttributes) {
  struct Case {
    uint8_t host;
    uint16_t flags;
    uint8_t version;
    uint32_t attributes;
    bool folder, label;
    uint32_t fixed;
  };
  // A folder is marked by all the directory bits in the flags; 0x0020 sets just some of them and
  // does not count. The attribute 0x10 alone is enough for version 15 but not for 20. For Unix,
  // 0x41ED is a directory mode and becomes 0x10, and 0x81A4 is a regular file and becomes 0x20.
  const Case cases[] = {
      {kHostWindows, kFileDirectoryMask, 29, 0x10, true, false, 0x10},
      {kHostWindows, 0x0020, 29, 0x08, false, true, 0x08},  // dictionary bits only
      {kHostMsDos, 0, 15, 0x10, true, false, 0x10},         // old version, folder attribute
      {kHostMsDos, 0, 20, 0x10, false, false, 0x10},
      {kHostUnix, kFileDirectoryMask, 29, 0x41ED, true, false, 0x10},
      {kHostUnix, 0, 29, 0x81A4, false, false, 0x20},
      {kHostUnix, 0, 29, 0x08, false, false, 0x20},  // no label on foreign hosts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.host) << " " << c.flags << " " << c.attributes);
    MemorySink sink;
    ArchiveWriter writer(sink);
    writer.WriteMainHeader(pack::MainFields{});
    ItemHeader item = StoredItem("d", "", 0);
    item.hostSystem = c.host;
    item.flags = c.flags;
    item.unpackVersion = c.version;
    item.attributes = c.attributes;
    writer.WriteItem(item, "", 0);
    ArchiveReader reader;
    ASSERT_TRUE(Open(reader, sink.bytes));
    ASSERT_GT(reader.ReadNextHeader(), 0);
    EXPECT_EQ(reader.IsFolderItem(), c.folder);
    EXPECT_EQ(reader.IsLabelItem(), c.label);
    // Called after the folder and label checks because it overwrites Attributes. Values from
    // Windows and MS-DOS stay as they were.
    reader.FixForeignAttributes();
    EXPECT_EQ(reader.FileHead().Attributes, c.fixed);
  }
}

}  // namespace
}  // namespace kez::test
