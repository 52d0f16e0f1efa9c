// Every header feature written by the writer and read back by the reader.
#include <cstring>
#include <functional>

#include "archive_test_util.h"
#include "crypt/crc32.h"
#include "support/charset.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

using pack::ArchiveWriter;
using pack::ItemHeader;
using pack::MemorySink;
using pack::NameEncoding;
using pack::StoredItem;

// Every archive that goes through WriteAndRead must come back without a single message, with exit
// code 0 and with matching header checks. The helper returns void because the ASSERT macros need
// that; a failed one leaves the helper, not the test that called it.
class RoundTripTest : public ArchiveTest {
 protected:
  // Writes the items with "data" as their packed data (an end block after
  // them) and reads them back in order.
  void WriteAndRead(const std::vector<ItemHeader>& items,
                    const std::function<void(ArchiveReader&, size_t)>& check,
                    const pack::MainFields& main = pack::MainFields{}) {
    MemorySink sink;
    ArchiveWriter writer(sink);
    ASSERT_TRUE(writer.WriteMainHeader(main));
    for (const ItemHeader& item : items) ASSERT_TRUE(writer.WriteItem(item, "data", 4));
    ASSERT_TRUE(writer.WriteEnd(pack::EndFields{}));
    ArchiveReader reader;
    ASSERT_TRUE(Open(reader, sink.bytes)) << ErrorText();
    for (size_t i = 0; i < items.size(); i++) {
      ASSERT_GT(reader.ReadNextHeader(), 0) << i;
      ASSERT_EQ(reader.LastBlockType(), items[i].type);
      EXPECT_TRUE(reader.HeaderCheckMatches()) << i;
      // The file position is at the packed data now, and the four bytes are read right after this
      // call. A check may look at the header but must not read from the archive.
      check(reader, i);
      // The data follows the header.
      char data[4];
      EXPECT_EQ(reader.ReadBytes(data, 4), 4);
      EXPECT_EQ(0, memcmp(data, "data", 4));
      // The data has been read to its end already, and other tests call this without reading any.
      // Both arrive at the next block, because the skip goes to the block's end and is not
      // relative to the current position.
      reader.SkipToNextHeader();
    }
    ASSERT_GT(reader.ReadNextHeader(), 0);
    EXPECT_EQ(reader.LastBlockType(), kEndBlock);
    EXPECT_EQ(ErrorText(), "");
    EXPECT_EQ(gErrors.Code(), 0);
  }
};

// The sizes and the CRC must describe the four bytes that WriteAndRead stores for each item, or
// the next header would be looked for in the wrong place.
ItemHeader Item(const std::string& name) { return StoredItem(name, "data", 4); }

TEST_F(RoundTripTest, FixedFieldsAndSizes) {
  std::vector<ItemHeader> items(4, Item("file.bin"));
  items[0].hostSystem = kHostUnix;
  items[0].dataCrc = 0xDEADBEEF;
  items[0].dosTime = 0x5A6B7C8D;
  items[0].unpackVersion = 36;
  items[0].method = 0x35;
  items[0].attributes = 0x81ED;
  items[0].flags = kFileSolid | kFileEncrypted | kFileContinuedFromPrevious;
  // 5000000000 is above 4294967295, so it is split into a high part of 1 and a low part of
  // 705032704. The test sets no flag for this; the writer has to add it.
  items[1].unpackedSize = 5000000000ull;  // needs the high parts
  items[2].unknownUnpackedSize = true;
  items[3].highSizes = true;
  // Items 2 and 3 store the same low value, 0xFFFFFFFF. Without high parts it means that the size
  // is unknown; with them it is an ordinary size of 4294967295 bytes.
  items[3].unknownUnpackedSize = true;  // with high sizes 0xFFFFFFFF is a size
  WriteAndRead(items, [&](ArchiveReader& r, size_t i) {
    const FileHeader& f = r.FileHead();
    switch (i) {
      case 0:
        EXPECT_EQ(f.HostSystem, kHostUnix);
        EXPECT_EQ(f.DataCrc, 0xDEADBEEFu);
        EXPECT_EQ(f.DosTime, 0x5A6B7C8Du);
        EXPECT_EQ(f.UnpackVersion, 36);
        EXPECT_EQ(f.Method, 0x35);
        EXPECT_EQ(f.Attributes, 0x81EDu);
        // Just the low five bits are compared, since the writer may add flags of its own above
        // them.
        EXPECT_EQ(f.HeaderFlags & 0x1F, kFileSolid | kFileEncrypted | kFileContinuedFromPrevious);
        EXPECT_EQ(f.FullUnpackedSize, 4u);
        break;
      case 1:
        EXPECT_TRUE(f.HeaderFlags & kFileHighSizes);
        EXPECT_EQ(f.FullUnpackedSize, 5000000000ull);
        EXPECT_EQ(f.FullPackedSize, 4u);
        break;
      case 2:
        EXPECT_FALSE(f.HeaderFlags & kFileHighSizes);
        // The reader's value for an unknown size: 0x7FFFFFFF as the high part and 0 as the low
        // part, larger than any real file.
        EXPECT_EQ(f.FullUnpackedSize, 0x7FFFFFFF00000000ull);
        EXPECT_EQ(f.UnpackedSize, 0u);
        break;
      case 3:
        EXPECT_TRUE(f.HeaderFlags & kFileHighSizes);
        EXPECT_EQ(f.FullUnpackedSize, 0xFFFFFFFFull);
        break;
    }
  });
}

TEST_F(RoundTripTest, NameForms) {
  struct Case {
    std::string oem;
    std::u16string wide;
    NameEncoding encoding;
    std::string expectOem;  // after the reader's conversions
    std::u16string expectWide;
  };
  char16_t cyrillic[] = u"\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442.txt";
  // Slashes turn into backslashes in both names. For the Utf8 row expectOem is left empty and not
  // compared, because the 8-bit name depends on the code pages of the machine. The emoji lies
  // above U+FFFF and so takes two char16_t units.
  const Case cases[] = {
      {"", u"", NameEncoding::Plain, "", u""},
      {"dir/sub/file.txt", u"", NameEncoding::Plain, "dir\\sub\\file.txt", u""},
      {"x", u"caf\u00e9/\U0001F600.txt", NameEncoding::Utf8, "", u"caf\u00e9\\\U0001F600.txt"},
      {"????????.txt", cyrillic, NameEncoding::Packed, "????????.txt", cyrillic},
      {"dir/caf\x82.txt", u"dir/caf\u00e9.txt", NameEncoding::Packed, "dir\\caf\x82.txt",
       u"dir\\caf\u00e9.txt"},
      // A Unicode name that decodes to nothing leaves the 8-bit name alone.
      {"plain.txt", u"", NameEncoding::Packed, "plain.txt", u""},
  };
  std::vector<ItemHeader> items;
  for (const Case& c : cases) {
    ItemHeader item = Item(c.oem);
    item.wideName = c.wide;
    item.nameEncoding = c.encoding;
    items.push_back(item);
  }
  WriteAndRead(items, [&](ArchiveReader& r, size_t i) {
    const Case& c = cases[i];
    const FileHeader& f = r.FileHead();
    std::u16string wide(f.ItemWideName);
    EXPECT_EQ(wide, c.expectWide) << i;
    // The flag has to follow the decoded name: it is set exactly when there is a wide name, so
    // callers can use it to choose between the two.
    EXPECT_EQ((f.HeaderFlags & kFileUnicodeName) != 0, !c.expectWide.empty()) << i;
    if (c.encoding == NameEncoding::Utf8) {
      // The 8-bit name comes from the wide one, in the OEM code page.
      char ansi[kMaxPath];
      // An ASSERT inside the lambda leaves just the lambda; WriteAndRead then goes on with the
      // data of this item.
      ASSERT_TRUE(WideToAnsi(f.ItemWideName, ansi, sizeof ansi));
      char oem[kMaxPath];
      AnsiToOemText(ansi, oem, sizeof oem);
      EXPECT_STREQ(f.ItemName, oem);
    } else {
      EXPECT_EQ(std::string(f.ItemName), c.expectOem) << i;
    }
  });
}

TEST_F(RoundTripTest, UnicodeFlagWithAndWithoutZeroByte) {
  // The same bytes read as UTF-8 without a zero byte, and as 8-bit name plus
  // packed data with one.
  const uint8_t utf8[] = {'a', 0xC3, 0xA9};
  ItemHeader first = Item("");
  // The raw field goes in place of an encoded name, so the flag has to be set by hand. 0xC3 0xA9
  // is the UTF-8 form of U+00E9.
  first.rawNameField.assign(utf8, utf8 + 3);
  first.flags = kFileUnicodeName;
  ItemHeader second = Item("");
  // 8-bit "a", zero, then packed data: high byte 0x04, flags 0x40 (one unit
  // with that high byte), low byte 0x10 -> U+0410.
  second.rawNameField = {'a', 0, 0x04, 0x40, 0x10};
  second.flags = kFileUnicodeName;
  WriteAndRead({first, second}, [&](ArchiveReader& r, size_t i) {
    std::u16string wide(r.FileHead().ItemWideName);
    // Both items carry the same flag, so the zero byte alone decides how the field is decoded.
    EXPECT_EQ(wide, i == 0 ? u"a\u00e9" : u"\u0410");
    if (i == 1) {
      EXPECT_STREQ(r.FileHead().ItemName, "a");
    }
  });
}

TEST_F(RoundTripTest, SaltTimesAndFileComment) {
  ItemHeader item = Item("timed.txt");
  item.hasSalt = true;
  for (int i = 0; i < 8; i++) item.salt[i] = static_cast<uint8_t>(0xA0 + i);
  ArchiveTime modified;
  modified.year = 2023;
  modified.month = 7;
  modified.day = 14;
  modified.hour = 9;
  modified.minute = 41;
  modified.second = 57;  // odd: stored in the extension
  // 1234567 is 0x12D687 and needs all three fraction bytes, so a dropped or swapped byte would
  // show.
  modified.remainder = 1234567;
  item.SetModificationTime(modified, true);
  ArchiveTime created = modified;
  created.year = 2001;
  created.second = 2;
  created.remainder = 0x120000;  // one fraction byte is enough
  item.creation = {true, created, -1};
  ArchiveTime accessed = modified;
  accessed.year = 2030;
  accessed.remainder = 0x123456;
  item.access = {true, accessed, 1};  // keeps only the top byte
  ArchiveTime archived = modified;
  // Even seconds and no fraction: the case where the extension has nothing to add to the DOS time.
  archived.year = 1999;
  archived.second = 0;
  archived.remainder = 0;
  item.archiving = {true, archived, -1};
  item.fileComment = {'n', 'o', 't', 'e'};

  ItemHeader plain = Item("untimed");
  plain.dosTime = 0x56789ABC;

  WriteAndRead({item, plain}, [&](ArchiveReader& r, size_t i) {
    const FileHeader& f = r.FileHead();
    if (i == 1) {
      ArchiveTime expect;
      // Without the extension the time comes from the DOS value alone, in steps of two seconds.
      // The low five bits of 0x56789ABC are 28, which gives second 56.
      expect.SetFromDosTime(0x56789ABC);
      EXPECT_EQ(f.ModificationTime.second, expect.second);
      EXPECT_TRUE(f.CreationTime.IsAbsent());
      EXPECT_TRUE(f.AccessTime.IsAbsent());
      EXPECT_TRUE(f.ArchivingTime.IsAbsent());
      EXPECT_FALSE(f.HeaderFlags & (kFileSalt | kFileTimeExtension | kFileComment));
      return;
    }
    EXPECT_TRUE(f.HeaderFlags & kFileSalt);
    EXPECT_TRUE(f.HeaderFlags & kFileComment);
    for (int k = 0; k < 8; k++) EXPECT_EQ(f.Salt[k], 0xA0 + k);
    // The expected remainder is passed apart from the time because it can differ from what was
    // written: the access time goes in with 0x123456 and, with one byte kept, comes back as
    // 0x120000.
    auto same = [](const ArchiveTime& a, const ArchiveTime& b, int32_t remainder) {
      EXPECT_EQ(a.year, b.year);
      EXPECT_EQ(a.month, b.month);
      EXPECT_EQ(a.day, b.day);
      EXPECT_EQ(a.hour, b.hour);
      EXPECT_EQ(a.minute, b.minute);
      EXPECT_EQ(a.second, b.second);
      EXPECT_EQ(a.remainder, remainder);
    };
    same(f.ModificationTime, modified, 1234567);
    same(f.CreationTime, created, 0x120000);
    same(f.AccessTime, accessed, 0x120000);
    same(f.ArchivingTime, archived, 0);
  });
}

TEST_F(RoundTripTest, FileCommentIsOutsideTheCheck) {
  ItemHeader item = Item("c.txt");
  item.fileComment = {1, 2, 3, 4, 5};
  Bytes header;
  ASSERT_TRUE(pack::EncodeItemHeader(item, header));
  // Changing the comment bytes leaves the header valid.
  header[header.size() - 2] ^= 0xFF;
  // The archive is put together by hand because the writer would encode a fresh header and lose
  // the changed byte. The four data bytes are needed to match the packed size in the header.
  Bytes archive = MarkerBytes();
  Bytes main = PlainMainHeader();
  archive.insert(archive.end(), main.begin(), main.end());
  archive.insert(archive.end(), header.begin(), header.end());
  PutText(archive, "data");
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(ErrorText(), "");
  EXPECT_STREQ(reader.FileHead().ItemName, "c.txt");
  EXPECT_TRUE(reader.HeaderCheckMatches());
}

TEST_F(RoundTripTest, ServiceHeaders) {
  ItemHeader stream = Item("STM");
  stream.type = kServiceBlock;
  stream.serviceData = {':', 's', 't', 'r', 'e', 'a', 'm'};
  // Service data has no length of its own in these items; it shares the header with the name and
  // the salt. Getting exactly 9, 8, 7 back shows that the 8 salt bytes are not taken for data. The
  // high sizes of the next item are the same trap.
  ItemHeader salted = Item("ACL");
  salted.type = kServiceBlock;
  salted.hasSalt = true;
  salted.serviceData = {9, 8, 7};
  memset(salted.salt, 0x5A, 8);
  ItemHeader big = Item("RR");
  big.type = kServiceBlock;
  big.highSizes = true;
  big.serviceData = {1, 2};
  ItemHeader bare = Item("AV");
  bare.type = kServiceBlock;
  // Service names are taken as bytes: no slash conversion, no Unicode.
  ItemHeader slash = Item("a/b");
  slash.type = kServiceBlock;
  WriteAndRead({stream, salted, big, bare, slash}, [&](ArchiveReader& r, size_t i) {
    const FileHeader& s = r.ServiceHead();
    std::vector<uint8_t> data(s.ServiceData.Data(), s.ServiceData.Data() + s.ServiceData.Count());
    switch (i) {
      case 0:
        EXPECT_STREQ(s.ItemName, "STM");
        EXPECT_EQ(data, stream.serviceData);
        break;
      case 1:
        EXPECT_STREQ(s.ItemName, "ACL");
        EXPECT_EQ(data, salted.serviceData);
        // Index 7 is the last salt byte, so a salt read too short would be noticed.
        EXPECT_EQ(s.Salt[7], 0x5A);
        break;
      case 2:
        EXPECT_EQ(data, big.serviceData);
        break;
      case 3:
        EXPECT_STREQ(s.ItemName, "AV");
        EXPECT_TRUE(data.empty());
        break;
      case 4:
        EXPECT_STREQ(s.ItemName, "a/b");
        break;
    }
  });
}

TEST_F(RoundTripTest, SaltWithoutRoomForServiceData) {
  ItemHeader item = Item("ACL");
  item.type = kServiceBlock;
  // 32 fixed bytes, 3 of name and 8 of salt use up the whole header. What remains for service data
  // is 0, and the count must not drop below that and turn into a huge unsigned number.
  item.hasSalt = true;
  WriteAndRead({item}, [&](ArchiveReader& r, size_t) {
    EXPECT_EQ(r.ServiceHead().ServiceData.Count(), 0u);
  });
}

TEST_F(RoundTripTest, MainAndEndFields) {
  MemorySink sink;
  ArchiveWriter writer(sink);
  pack::MainFields main;
  main.flags = kMainVolume | kMainFirstVolume | kMainNewNumbering | kMainSolid | kMainLocked;
  main.reserved16 = 7;
  main.reserved32 = 9;
  // Three bytes beyond the known fields raise the header size from 13 to 16. The reader has to go
  // by the stored size, so the next block is expected at 7 + 16 = 23.
  main.tail = {1, 2, 3};
  ASSERT_TRUE(writer.WriteMainHeader(main));
  pack::EndFields end;
  end.flags = kEndNextVolume;
  end.hasArchiveCrc = true;
  end.archiveCrc = 0xCAFEF00D;
  end.hasVolumeIndex = true;
  end.volumeIndex = 3;
  ASSERT_TRUE(writer.WriteEnd(end));
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, sink.bytes));
  EXPECT_EQ(reader.MainHead().HeaderFlags, main.flags);
  EXPECT_EQ(reader.MainHead().HeaderSize, 16);
  EXPECT_EQ(reader.MainHead().Reserved16, 7);
  EXPECT_EQ(reader.MainHead().Reserved32, 9u);
  EXPECT_TRUE(reader.IsSolid());
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(reader.CurrentBlockStart(), 7u + 16);
  // The test set just the next-volume flag; the writer adds the other two for the fields it
  // stores.
  EXPECT_EQ(reader.EndHead().HeaderFlags,
            kEndNextVolume | kEndArchiveCrc | kEndVolumeIndex);
  EXPECT_EQ(reader.EndHead().ArchiveCrc, 0xCAFEF00Du);
  EXPECT_EQ(reader.EndHead().VolumeIndex, 3);

  // The volume index alone sits right after the common part.
  pack::EndFields only;
  only.hasVolumeIndex = true;
  only.volumeIndex = 0x1234;
  Bytes bytes;
  ASSERT_TRUE(pack::EncodeEndHeader(only, bytes));
  // 7 common bytes and 2 for the index, with no gap for the absent archive CRC. The low byte comes
  // first, so byte 7 of 0x1234 is 0x34.
  EXPECT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[7], 0x34);
}

TEST_F(RoundTripTest, StreamedItemIsCompletedAfterItsData) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    MemorySink sink;
    ArchiveWriter writer(sink);
    // Set in both rounds; without the flag in the main header the headers stay plain and the
    // password has no effect.
    writer.SetHeaderPassword("pw");
    pack::MainFields main;
    if (encrypted) main.flags = kMainEncryptedHeaders;
    ASSERT_TRUE(writer.WriteMainHeader(main));
    ItemHeader item = Item("streamed.bin");
    item.packedSize = 0;
    // The final sizes are not known when the header goes out. Asking for the high parts now fixes
    // its length, so the finished header fits in the same place without moving the data behind it.
    item.highSizes = true;
    ASSERT_TRUE(writer.BeginItem(item));
    writer.AppendItemData("abc", 3);
    writer.AppendItemData("defg", 4);
    item.unpackedSize = 7;
    item.dataCrc = Crc32("abcdefg", 7);
    // FinishItem comes after all the data. The caller supplies the unpacked size and the CRC,
    // while packedSize is still 0 in the item: the 7 that is read back is the writer's own count
    // of 3 + 4 bytes.
    ASSERT_TRUE(writer.FinishItem(item));
    ASSERT_TRUE(writer.WriteEnd(pack::EndFields{}));
    ExtractCommand command;
    strcpy(command.CommandPassword, "pw");
    ArchiveReader reader(&command);
    ASSERT_TRUE(Open(reader, sink.bytes)) << ErrorText();
    ASSERT_GT(reader.ReadNextHeader(), 0);
    EXPECT_EQ(reader.FileHead().FullPackedSize, 7u);
    EXPECT_EQ(reader.FileHead().FullUnpackedSize, 7u);
    EXPECT_EQ(reader.FileHead().DataCrc, Crc32("abcdefg", 7));
    reader.SkipToNextHeader();
    ASSERT_GT(reader.ReadNextHeader(), 0);
    EXPECT_EQ(reader.LastBlockType(), kEndBlock);
    EXPECT_EQ(ErrorText(), "");
  }
}

TEST_F(RoundTripTest, WriterRefusesWhatCannotBeStored) {
  Bytes out;
  // The explicit length keeps the zero byte in the string. Such a name cannot be stored, since a
  // zero in the name field separates the 8-bit name from the packed one.
  ItemHeader zero = Item(std::string("a\0b", 3));
  EXPECT_FALSE(pack::EncodeItemHeader(zero, out));
  ItemHeader tooLong = Item("x");
  tooLong.nameEncoding = NameEncoding::Packed;
  // 1023 units is the longest wide name accepted. The same item is shortened by one below, so the
  // length is the only thing that changes the result.
  tooLong.wideName.assign(1024, u'a');
  EXPECT_FALSE(pack::EncodeItemHeader(tooLong, out));
  tooLong.wideName.resize(1023);
  EXPECT_TRUE(pack::EncodeItemHeader(tooLong, out));
  ItemHeader huge = Item("y");
  // The header size is a 16-bit field, so a header cannot exceed 65535 bytes, and the comment is
  // part of it.
  huge.fileComment.assign(70000, 'c');
  EXPECT_FALSE(pack::EncodeItemHeader(huge, out));

  MemorySink sink;
  ArchiveWriter writer(sink);
  pack::MainFields main;
  main.flags = kMainEncryptedHeaders;
  EXPECT_FALSE(writer.WriteMainHeader(main));  // no password set
  // The refusal comes before the first byte is written, so not even the marker is left in the
  // sink.
  EXPECT_TRUE(sink.bytes.empty());
}

}  // namespace
}  // namespace kez::test
