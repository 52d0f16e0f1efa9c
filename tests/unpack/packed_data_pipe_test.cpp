// The packed data pipe over files that stand in for archive volumes: bounded
// reads, volume continuation, the packed CRC of split items, decryption with
// chaining across reads and volumes, the output modes, progress.
#include <gtest/gtest.h>

#include <memory>
#include <cstring>
#include <numeric>

#include "archive/packed_data_pipe.h"
#include "common/scripted_ui.h"
#include "common/temp_dir.h"
#include "crypt/aes.h"
#include "crypt/crc32.h"
#include "support/file_access.h"

namespace kez::test {
namespace {

// Volumes as files; the "current header" of each names its packed part and
// whether the item goes on in the next one.
class FakeArchive : public PackedSource {
 public:
  struct Part {
    std::vector<uint8_t> bytes;
    uint16_t flags;  // 0x02: continues in the next volume
  };
  FakeArchive(TempDir& dir, std::vector<Part> parts) : parts_(std::move(parts)) {
    for (size_t i = 0; i < parts_.size(); ++i) {
      std::string name = dir.File("vol" + std::to_string(i));
      WriteWholeFile(name, parts_[i].bytes.data(), parts_[i].bytes.size());
      names_.push_back(name);
    }
    Open(0);
  }
  void Open(size_t i) {
    current_ = i;
    file_ = std::make_unique<FileAccess>();
    file_->OpenExisting(names_[i].c_str(), nullptr);
  }
  // Loads the pipe for the first part, as the extraction driver does.
  void Start(PackedDataPipe& pipe) {
    pipe.SetFiles(this, nullptr);
    pipe.StartItemData(parts_[0].bytes.size());
    pipe.NoteItemContinues((parts_[0].flags & 0x02) != 0);
  }

  FileAccess& SourceFile() override { return *file_; }
  uint64_t CurrentBlockStart() const override { return 1000 * current_ + 7; }
  uint16_t CurrentFileFlags() const override { return parts_[current_].flags; }
  uint64_t CurrentUnpackedSize() const override { return 12345; }
  bool SwitchToNextVolume(PackedDataPipe& pipe, char) override {
    ++switches;
    if (current_ + 1 >= parts_.size() || failSwitch) return false;
    packedCrcs.push_back(pipe.PackedCrc());
    Open(current_ + 1);
    pipe.StartNextPart(parts_[current_].bytes.size(), (parts_[current_].flags & 0x02) != 0, 5000);
    return true;
  }

  int switches = 0;
  bool failSwitch = false;
  std::vector<uint32_t> packedCrcs;  // finished parts, as the switch sees them

 private:
  std::vector<Part> parts_;
  std::vector<std::string> names_;
  std::unique_ptr<FileAccess> file_;
  size_t current_ = 0;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(PackedDataPipe, ReadsStopAtThePackedSize) {
  TempDir dir;
  std::vector<uint8_t> data = Bytes(100, 1);
  data.resize(130, 0xEE);  // bytes of the next block follow in the file
  FakeArchive archive(dir, {{data, 0}});
  PackedDataPipe pipe;
  ScriptedUi ui;
  ScopedUi scoped(ui);
  pipe.StartArchive(5000);
  archive.Start(pipe);
  pipe.StartItemData(100);
  uint8_t buffer[256];
  EXPECT_EQ(pipe.ReadPacked(buffer, 0), 0);  // zero bytes: still progress
  EXPECT_EQ(ui.progressCount, 1);
  EXPECT_EQ(pipe.ReadPacked(buffer, 160), 100);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 100), Bytes(100, 1));
  EXPECT_EQ(pipe.ReadPacked(buffer, 160), 0);
  EXPECT_EQ(pipe.PackedRead(), 100u);
  EXPECT_EQ(ui.lastProgressTotal, 5000u);
  EXPECT_EQ(ui.lastProgressDone, 7u + 100u);  // block start + packed bytes read
  EXPECT_EQ(pipe.PackedCrc(), 0u) << "no 0x02 flag: no packed CRC";

  pipe.SetProgressShown(false);
  int before = ui.progressCount;
  pipe.ReadPacked(buffer, 16);
  EXPECT_EQ(ui.progressCount, before);
}

TEST(PackedDataPipe, ClosedArchiveFails) {
  PackedDataPipe pipe;
  uint8_t buffer[16];
  EXPECT_EQ(pipe.ReadPacked(buffer, 16), -1);  // no archive at all
  TempDir dir;
  FakeArchive archive(dir, {{Bytes(10, 0), 0}});
  archive.Start(pipe);
  archive.SourceFile().CloseFile();
  EXPECT_EQ(pipe.ReadPacked(buffer, 16), -1);
}

TEST(PackedDataPipe, SplitItemSpansVolumesWithPackedCrcs) {
  TempDir dir;
  std::vector<uint8_t> a = Bytes(40, 3), b = Bytes(50, 9), c = Bytes(30, 20);
  FakeArchive archive(dir, {{a, 0x02}, {b, 0x02}, {c, 0}});
  PackedDataPipe pipe;
  archive.Start(pipe);
  uint8_t buffer[256];
  // One request filled from all three parts.
  ASSERT_EQ(pipe.ReadPacked(buffer, 200), 120);
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 120), all);
  ASSERT_EQ(archive.packedCrcs.size(), 2u);
  EXPECT_EQ(archive.packedCrcs[0], Crc32(a.data(), a.size()));
  EXPECT_EQ(archive.packedCrcs[1], Crc32(b.data(), b.size()));
  // The last part has no 0x02: it adds nothing to the packed CRC.
  EXPECT_EQ(pipe.PackedCrc(), 0u);
  EXPECT_EQ(pipe.ReadPacked(buffer, 200), 0);
  EXPECT_EQ(archive.switches, 2);

  // A request that ends exactly at a part's end switches at once.
  FakeArchive again(dir, {{a, 0x02}, {b, 0}});
  PackedDataPipe p2;
  again.Start(p2);
  EXPECT_EQ(p2.ReadPacked(buffer, 40), 40);
  EXPECT_EQ(again.switches, 1);
  EXPECT_EQ(p2.ReadPacked(buffer, 100), 50);
}

TEST(PackedDataPipe, MissingVolume) {
  TempDir dir;
  FakeArchive archive(dir, {{Bytes(40, 3), 0x02}, {Bytes(10, 0), 0}});
  archive.failSwitch = true;
  PackedDataPipe pipe;
  archive.Start(pipe);
  uint8_t buffer[128];
  EXPECT_EQ(pipe.ReadPacked(buffer, 100), -1);
  EXPECT_TRUE(pipe.NextVolumeMissing());
}

TEST(PackedDataPipe, SubHeaderFlagsGovernThePackedCrc) {
  TempDir dir;
  std::vector<uint8_t> a = Bytes(32, 5);
  FakeArchive archive(dir, {{a, 0}});
  PackedDataPipe pipe;
  archive.Start(pipe);
  uint16_t subFlags = 0x02;
  pipe.SetPackedCrcFlags(&subFlags);
  uint8_t buffer[64];
  pipe.ReadPacked(buffer, 64);
  EXPECT_EQ(pipe.PackedCrc(), Crc32(a.data(), a.size()));
}

TEST(PackedDataPipe, DecryptionRoundsUpAndChainsAcrossReadsAndVolumes) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t iv[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
  std::vector<uint8_t> cipher = Bytes(96, 77);
  // What a single pass over everything gives.
  std::vector<uint8_t> plain = cipher;
  Aes128Decryptor whole;
  whole.SetKey(key, iv);
  whole.DecryptBlocks(plain.data(), 96);

  TempDir dir;
  std::vector<uint8_t> a(cipher.begin(), cipher.begin() + 40), b(cipher.begin() + 40, cipher.end());
  FakeArchive archive(dir, {{a, 0x02}, {b, 0}});
  PackedDataPipe pipe;
  archive.Start(pipe);
  pipe.SetEncryptionKey(29, key, iv);
  uint8_t buffer[128];
  // 32 bytes, then 48 spanning the volume end, then the rest.
  ASSERT_EQ(pipe.ReadPacked(buffer, 32), 32);
  ASSERT_EQ(pipe.ReadPacked(buffer + 32, 48), 48);
  ASSERT_EQ(pipe.ReadPacked(buffer + 80, 32), 16);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 96), plain);

  // A short read of 5 bytes decrypts a whole block of 16.
  std::vector<uint8_t> five(cipher.begin(), cipher.begin() + 5);
  FakeArchive shortArchive(dir, {{five, 0}});
  PackedDataPipe p2;
  shortArchive.Start(p2);
  p2.SetEncryptionKey(29, key, iv);
  uint8_t block[16];
  std::memcpy(block, cipher.data(), 16);  // what the buffer held past the 5 bytes
  ASSERT_EQ(p2.ReadPacked(block, 16), 5);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 16), std::vector<uint8_t>(plain.begin(), plain.begin() + 16));
}

TEST(PackedDataPipe, EncryptionNeedsAPassword) {
  PackedDataPipe pipe;
  pipe.SetEncryption(29, "", nullptr, false);
  EXPECT_EQ(pipe.EncryptionVersion(), 0u);
  pipe.SetEncryption(0, "secret", nullptr, false);
  EXPECT_EQ(pipe.EncryptionVersion(), 0u);
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  pipe.SetEncryption(36, "secret", salt, true);
  EXPECT_EQ(pipe.EncryptionVersion(), 36u);
}

TEST(PackedDataPipe, OutputModes) {
  std::vector<uint8_t> data = Bytes(64, 42);
  uint32_t crc = Crc32(data.data(), data.size());

  // Test mode with a file: nothing written, counted and checksummed.
  TempDir dir;
  FileAccess out;
  ASSERT_TRUE(out.CreateNew(dir.File("out").c_str(), nullptr));
  PackedDataPipe pipe;
  pipe.SetFiles(nullptr, &out);
  pipe.SetTestMode(true);
  pipe.WriteUnpacked(data.data(), 64);
  EXPECT_EQ(pipe.UnpackedWritten(), 64u);
  EXPECT_EQ(pipe.UnpackedCrc(), crc);
  EXPECT_EQ(out.SizeOfFile(), 0u);

  // Real writes.
  pipe.SetTestMode(false);
  pipe.StartItemData(0);
  pipe.WriteUnpacked(data.data(), 40);
  pipe.WriteUnpacked(data.data() + 40, 24);
  EXPECT_EQ(pipe.UnpackedCrc(), crc);
  EXPECT_EQ(out.SizeOfFile(), 64u);
  out.CloseFile();

  // Skipped CRC.
  pipe.SetUnpackedCrcSkipped(true);
  pipe.StartItemData(0);
  pipe.SetTestMode(true);
  pipe.WriteUnpacked(data.data(), 64);
  EXPECT_EQ(pipe.UnpackedCrc(), 0u);  // the CRC of nothing

  // Memory output: exactly the capacity fits; a write one byte too large
  // stores nothing of itself.
  std::vector<uint8_t> memory(64, 0);
  PackedDataPipe m;
  m.SetUnpackToMemory(memory.data(), 64);
  m.WriteUnpacked(data.data(), 60);
  std::vector<uint8_t> five(5, 0xAB);
  m.WriteUnpacked(five.data(), 5);  // one too many
  EXPECT_EQ(m.MemoryOutputFree(), 4u);
  m.WriteUnpacked(data.data() + 60, 4);
  EXPECT_EQ(memory, data);
  EXPECT_EQ(m.MemoryOutputFree(), 0u);
  EXPECT_EQ(m.UnpackedWritten(), 69u);  // the dropped write still counts
}

TEST(PackedDataPipe, ResetAndSetFiles) {
  PackedDataPipe pipe;
  pipe.SetTestMode(true);
  pipe.SetProgressShown(false);
  pipe.StartItemData(5);
  const uint8_t byte = 1;
  pipe.WriteUnpacked(&byte, 1);
  pipe.Reset();
  EXPECT_TRUE(pipe.ProgressShown());
  EXPECT_FALSE(pipe.InTestMode());
  EXPECT_EQ(pipe.RemainingPacked(), 0u);
  EXPECT_EQ(pipe.UnpackedCrc(), 0u);
  EXPECT_EQ(pipe.Source(), nullptr);

  TempDir dir;
  FakeArchive archive(dir, {{Bytes(4, 0), 0}});
  FileAccess file;
  pipe.SetFiles(&archive, &file);
  pipe.SetFiles(nullptr, nullptr);  // null keeps what is there
  EXPECT_EQ(pipe.Source(), &archive);
  EXPECT_EQ(pipe.Destination(), &file);
}

}  // namespace
}  // namespace kez::test
