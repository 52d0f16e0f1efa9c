// Hand-made byte fixtures that pin the block layouts, read by the reader and
// reproduced by the writer, so that the two cannot share a misreading.
#include <cstring>

#include "archive_test_util.h"
#include "crypt/crc32.h"
#include "pack/aes_encryptor.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

using pack::EncodeEndHeader;
using pack::EncodeItemHeader;
using pack::EncodeMainHeader;

// The end block other software writes: check 0x3DC4, type 0x7B, flags 0x4000.
const Bytes kSampleEnd = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
// A solid archive's main header as other software writes it.
const Bytes kSolidMain = {0x3B, 0xD0, 0x73, 0x08, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0};

class HeaderLayoutTest : public ArchiveTest {};

TEST_F(HeaderLayoutTest, MainAndEndHeadersMatchOtherSoftware) {
  Bytes out;
  ASSERT_TRUE(EncodeMainHeader(pack::MainFields{}, out));
  EXPECT_EQ(out, PlainMainHeader());
  pack::MainFields solid;
  solid.flags = kMainSolid;
  ASSERT_TRUE(EncodeMainHeader(solid, out));
  EXPECT_EQ(out, kSolidMain);
  pack::EndFields end;
  end.flags = 0x4000;
  ASSERT_TRUE(EncodeEndHeader(end, out));
  EXPECT_EQ(out, kSampleEnd);

  Bytes archive = MarkerBytes();
  archive.insert(archive.end(), kSolidMain.begin(), kSolidMain.end());
  archive.insert(archive.end(), kSampleEnd.begin(), kSampleEnd.end());
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  EXPECT_TRUE(reader.IsSolid());
  EXPECT_EQ(reader.MainHead().HeaderSize, 13);
  EXPECT_EQ(reader.MarkerOffset(), 0u);
  EXPECT_EQ(reader.ReadNextHeader(), 7);
  EXPECT_EQ(reader.LastBlockType(), kEndBlock);
  EXPECT_EQ(reader.EndHead().HeaderFlags, 0x4000);
  EXPECT_EQ(reader.CurrentBlockStart(), 20u);
}

TEST_F(HeaderLayoutTest, MainHeaderWithCipherVersion) {
  Bytes archive = MarkerBytes();
  Bytes main = {0, 0, 0x73, 0x00, 0x02, 0, 0, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 36};
  SealHeader(main, 0);
  archive.insert(archive.end(), main.begin(), main.end());
  archive.insert(archive.end(), kSampleEnd.begin(), kSampleEnd.end());
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  EXPECT_EQ(reader.MainHead().HeaderSize, 14);
  EXPECT_EQ(reader.MainHead().Reserved16, 0x1234);
  EXPECT_EQ(reader.MainHead().Reserved32, 0x12345678u);
  EXPECT_EQ(reader.MainHead().CipherVersion, 36);

  pack::MainFields fields;
  fields.reserved16 = 0x1234;
  fields.reserved32 = 0x12345678;
  fields.hasCipherVersion = true;
  fields.cipherVersion = 36;
  Bytes out;
  ASSERT_TRUE(EncodeMainHeader(fields, out));
  EXPECT_EQ(out, main);
}

// A file header with a time extension:
//   groups 0xD8B0: modification 0xD (present, +1 s, 1 fraction byte),
//   creation 0x8 (present, DOS time, no fraction), access 0xB (present,
//   3 fraction bytes), archiving 0 (absent).
Bytes TimedFileHeader(uint32_t dosTime, uint32_t createdDos, uint32_t accessedDos) {
  Bytes h;
  Put16(h, 0);                         // check, sealed below
  Put8(h, 0x74);                       // file header
  Put16(h, 0x9000);                    // time extension, long block
  Put16(h, 0);                         // size, sealed below
  Put32(h, 5);                         // PackedSize
  Put32(h, 5);                         // UnpackedSize
  Put8(h, 2);                          // HostSystem: Windows
  Put32(h, Crc32("hello", 5));         // DataCrc
  Put32(h, dosTime);                   // DosTime
  Put8(h, 29);                         // UnpackVersion
  Put8(h, 0x30);                       // Method: stored
  Put16(h, 9);                         // NameLength
  Put32(h, 0x20);                      // Attributes
  PutText(h, "dir/a.txt");             // name
  Put16(h, 0xD8B0);                    // time groups
  Put8(h, 0x12);                       // modification: one fraction byte
  Put32(h, createdDos);                // creation
  Put32(h, accessedDos);               // access
  Put8(h, 0x01);                       // access: three fraction bytes
  Put8(h, 0x02);
  Put8(h, 0x03);
  SealHeader(h, 0);
  return h;
}

TEST_F(HeaderLayoutTest, FileHeaderWithTimeExtension) {
  // 2021-06-15 10:20:30 and two other times.
  const uint32_t dos = (41u << 25) | (6u << 21) | (15u << 16) | (10u << 11) | (20u << 5) | 15u;
  const uint32_t created = (40u << 25) | (1u << 21) | (2u << 16) | (3u << 11) | (4u << 5) | 5u;
  const uint32_t accessed = (42u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  Bytes header = TimedFileHeader(dos, created, accessed);

  Bytes archive = MarkerBytes();
  Bytes main = PlainMainHeader();
  archive.insert(archive.end(), main.begin(), main.end());
  archive.insert(archive.end(), header.begin(), header.end());
  PutText(archive, "hello");
  archive.insert(archive.end(), kSampleEnd.begin(), kSampleEnd.end());

  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  ASSERT_EQ(reader.ReadNextHeader(), static_cast<int32_t>(header.size()));
  const FileHeader& f = reader.FileHead();
  EXPECT_EQ(reader.LastBlockType(), kFileBlock);
  EXPECT_TRUE(reader.HeaderCheckMatches());
  EXPECT_STREQ(f.ItemName, "dir\\a.txt");
  EXPECT_EQ(f.ItemWideName[0], 0);
  EXPECT_EQ(f.FullPackedSize, 5u);
  EXPECT_EQ(f.DataCrc, Crc32("hello", 5));
  EXPECT_EQ(reader.NextBlockStart(), 20u + header.size() + 5);

  EXPECT_EQ(f.ModificationTime.year, 2021);
  EXPECT_EQ(f.ModificationTime.second, 31);  // 30 from the DOS time, one more
  EXPECT_EQ(f.ModificationTime.remainder, 0x12 << 16);
  EXPECT_EQ(f.CreationTime.year, 2020);
  EXPECT_EQ(f.CreationTime.second, 10);
  EXPECT_EQ(f.CreationTime.remainder, 0);
  EXPECT_EQ(f.AccessTime.year, 2022);
  EXPECT_EQ(f.AccessTime.minute, 59);
  EXPECT_EQ(f.AccessTime.remainder, 0x030201);
  EXPECT_TRUE(f.ArchivingTime.IsAbsent());

  // The writer reproduces the fixture from the same fields.
  pack::ItemHeader item = pack::StoredItem("dir/a.txt", "hello", 5);
  item.flags = 0x8000;
  item.dosTime = dos;
  item.modification.present = true;
  item.modification.time = f.ModificationTime;
  item.creation.present = true;
  item.creation.time = f.CreationTime;
  item.access.present = true;
  item.access.time = f.AccessTime;
  Bytes out;
  ASSERT_TRUE(EncodeItemHeader(item, out));
  EXPECT_EQ(out, header);
}

TEST_F(HeaderLayoutTest, FractionCountsShiftToTheTop) {
  // Two fraction bytes 0x34 0x12 are the top of the 24-bit fraction.
  Bytes h;
  Put16(h, 0);
  Put8(h, 0x74);
  Put16(h, 0x1000);
  Put16(h, 0);
  Put32(h, 0);           // PackedSize
  Put32(h, 0);           // UnpackedSize
  Put8(h, 2);            // HostSystem
  Put32(h, 0);           // DataCrc
  Put32(h, 0x52A35A6D);  // DosTime
  Put8(h, 29);
  Put8(h, 0x30);
  Put16(h, 1);
  Put32(h, 0x20);
  PutText(h, "x");
  Put16(h, 0xA000);  // modification: present, two fraction bytes
  Put8(h, 0x34);
  Put8(h, 0x12);
  SealHeader(h, 0);
  Bytes archive = MarkerBytes();
  Bytes main = PlainMainHeader();
  archive.insert(archive.end(), main.begin(), main.end());
  archive.insert(archive.end(), h.begin(), h.end());
  ArchiveReader reader;
  ASSERT_TRUE(Open(reader, archive));
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_EQ(reader.FileHead().ModificationTime.remainder, 0x123400);
  EXPECT_EQ(reader.FileHead().ModificationTime.second, 26);  // no extra second
}

// An encrypted header: 8-byte salt, then the header encrypted with AES-128 in
// CBC mode and filled up to whole 16-byte blocks; the packed data follows the
// fill. The cipher here is the crypt library's own, not the writer's.
TEST_F(HeaderLayoutTest, EncryptedHeaderLayout) {
  const uint8_t salt1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t salt2[8] = {9, 9, 9, 9, 9, 9, 9, 9};

  Bytes archive = MarkerBytes();
  Bytes main = {0, 0, 0x73, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  SealHeader(main, 0);
  archive.insert(archive.end(), main.begin(), main.end());

  Bytes file;
  Put16(file, 0);
  Put8(file, 0x74);
  Put16(file, 0x8000);
  Put16(file, 0);
  Put32(file, 3);  // PackedSize
  Put32(file, 3);  // UnpackedSize
  Put8(file, 2);
  Put32(file, Crc32("abc", 3));
  Put32(file, 0x52A35A6D);
  Put8(file, 29);
  Put8(file, 0x30);
  Put16(file, 5);
  Put32(file, 0x20);
  PutText(file, "a.txt");  // 37 bytes
  SealHeader(file, 0);
  ASSERT_EQ(file.size(), 37u);
  Bytes block = file;
  block.resize(48, 0xEE);  // fill bytes: any value
  Aes128Encryptor encryptor;
  encryptor.SetPasswordKey("password", salt1, false);
  encryptor.EncryptBlocks(block.data(), 48);
  archive.insert(archive.end(), salt1, salt1 + 8);
  archive.insert(archive.end(), block.begin(), block.end());
  PutText(archive, "abc");

  Bytes end = kSampleEnd;
  end.resize(16, 0);
  encryptor.SetPasswordKey("password", salt2, false);
  encryptor.EncryptBlocks(end.data(), 16);
  archive.insert(archive.end(), salt2, salt2 + 8);
  archive.insert(archive.end(), end.begin(), end.end());

  ExtractCommand command;
  strcpy(command.CommandPassword, "password");
  ArchiveReader reader(&command);
  ASSERT_TRUE(Open(reader, archive)) << ErrorText();
  EXPECT_TRUE(reader.HeadersEncrypted());
  ASSERT_EQ(reader.ReadNextHeader(), 37);
  EXPECT_STREQ(reader.FileHead().ItemName, "a.txt");
  EXPECT_EQ(0, memcmp(reader.HeaderSalt(), salt1, 8));
  // Salt, header, fill, then the 3 data bytes.
  EXPECT_EQ(reader.NextBlockStart(), 20u + 8 + 48 + 3);
  EXPECT_EQ(reader.CurrentPosition(), 20u + 8 + 48);
  reader.SkipToNextHeader();
  ASSERT_EQ(reader.ReadNextHeader(), 7);
  EXPECT_EQ(reader.LastBlockType(), kEndBlock);
  EXPECT_EQ(reader.NextBlockStart(), archive.size());
  EXPECT_EQ(gErrors.Code(), 0);
  EXPECT_TRUE(ui.ErrorLines().empty()) << ErrorText();
}

// The same layout from the writer: same length, same salt positions, and a
// reader that finds the item.
TEST_F(HeaderLayoutTest, WriterEncryptsHeadersTheSameWay) {
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.SetHeaderPassword("password");
  writer.SetSaltSeed(7);
  pack::MainFields main;
  main.flags = kMainEncryptedHeaders;
  ASSERT_TRUE(writer.WriteMainHeader(main));
  pack::ItemHeader item = pack::StoredItem("a.txt", "abc", 3);
  item.flags = 0x8000;
  ASSERT_TRUE(writer.WriteItem(item, "abc", 3));
  pack::EndFields end;
  end.flags = 0x4000;
  ASSERT_TRUE(writer.WriteEnd(end));
  const Bytes& bytes = sink.bytes;
  ASSERT_EQ(bytes.size(), 20u + 8 + 48 + 3 + 8 + 16);

  // Decrypt the first header by hand with the salt the writer stored.
  Bytes block(bytes.begin() + 28, bytes.begin() + 28 + 48);
  Aes128Decryptor decryptor;
  decryptor.SetPasswordKey("password", bytes.data() + 20, false);
  decryptor.DecryptBlocks(block.data(), 48);
  Bytes plain;
  ASSERT_TRUE(EncodeItemHeader(item, plain));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), block.begin()));

  ExtractCommand command;
  strcpy(command.CommandPassword, "password");
  ArchiveReader reader(&command);
  ASSERT_TRUE(Open(reader, bytes));
  ASSERT_GT(reader.ReadNextHeader(), 0);
  EXPECT_STREQ(reader.FileHead().ItemName, "a.txt");
}

TEST_F(HeaderLayoutTest, SampleFileHeaderOfOtherSoftware) {
  std::string samples = SamplesDir();
  if (samples.empty()) GTEST_SKIP() << "sample archives absent";
  // lz-small-text.kez: a 42-byte file header with a time extension 0xC000
  // (modification present, one second more, no fraction).
  ArchiveReader reader;
  ASSERT_TRUE(reader.OpenAsArchive((samples + "/lz-small-text.kez").c_str(), nullptr));
  ASSERT_EQ(reader.ReadNextHeader(), 42);
  const FileHeader& f = reader.FileHead();
  EXPECT_STREQ(f.ItemName, "test.txt");
  EXPECT_EQ(f.HeaderFlags, 0x9020);
  EXPECT_EQ(f.FullPackedSize, 17u);
  EXPECT_EQ(f.FullUnpackedSize, 9u);
  EXPECT_EQ(f.HostSystem, kHostUnix);
  EXPECT_EQ(f.DataCrc, 0xF5B66763u);
  EXPECT_EQ(f.UnpackVersion, 29);
  EXPECT_EQ(f.Method, 0x33);
  EXPECT_EQ(f.Attributes, 0x81A4u);
  EXPECT_EQ(f.ModificationTime.second % 2, 1);
  EXPECT_TRUE(reader.HeaderCheckMatches());

  pack::ItemHeader item;
  item.name = "test.txt";
  item.flags = 0x8020;
  item.packedSize = 17;
  item.unpackedSize = 9;
  item.hostSystem = kHostUnix;
  item.dataCrc = f.DataCrc;
  item.dosTime = f.DosTime;
  item.unpackVersion = 29;
  item.method = 0x33;
  item.attributes = 0x81A4;
  item.modification.present = true;
  item.modification.time = f.ModificationTime;
  Bytes out;
  ASSERT_TRUE(EncodeItemHeader(item, out));
  std::vector<unsigned char> file = ReadWholeFile(samples + "/lz-small-text.kez");
  ASSERT_GE(file.size(), 20u + 42);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + 20));
}

}  // namespace
}  // namespace kez::test
