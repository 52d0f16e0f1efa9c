// PackedDataPipe: the one path by which archived data moves during extraction.
// Read side: packed bytes of the current item, never past its packed size,
// continued into the next volume, decrypted, with the packed CRC of split
// items and progress. Write side: unpacked bytes to a file, a memory buffer or
// nowhere (test mode), counted and checksummed. After every read and write the
// user interface gets a chance to breathe (PollUserBreak).
#pragma once

#include <cstdint>

#include "crypt/aes.h"
#include "unpack/lz_decoder_io.h"

namespace kez {

class FileAccess;
class PackedDataPipe;

// What the pipe needs of the archive it reads from. The archive reader
// implements it; tests may implement it over any FileAccess.
class PackedSource {
 public:
  virtual ~PackedSource() = default;
  // The open archive file.
  virtual FileAccess& SourceFile() = 0;
  // Start offset of the current header block in the archive file.
  virtual uint64_t CurrentBlockStart() const = 0;
  // Flags of the current file header (0x02: continues in the next volume).
  virtual uint16_t CurrentFileFlags() const = 0;
  // Unpacked size of the current item, for progress display only.
  virtual uint64_t CurrentUnpackedSize() const = 0;
  // Switches to the next volume of the set; reloads the pipe's counters for
  // the new part. False when the next volume cannot be had.
  virtual bool SwitchToNextVolume(PackedDataPipe& pipe, char commandLetter) = 0;
};

class PackedDataPipe : public UnpackStream {
 public:
  // Receives the decoded bytes in test mode.
  using DataSink = void (*)(void* context, const uint8_t* data, uint32_t size);

  PackedDataPipe();
  PackedDataPipe(const PackedDataPipe&) = delete;
  PackedDataPipe& operator=(const PackedDataPipe&) = delete;

  // Back to the state of a new pipe: no archive, no output, file output
  // (the test-mode sink is kept), progress shown, counters and checksums
  // cleared.
  void Reset();

  // Where the packed bytes come from and where the unpacked bytes go; a null
  // argument keeps what is set.
  void SetFiles(PackedSource* archive, FileAccess* destination);
  // Unpacked bytes go to `buffer` instead of a file; a write that does not
  // fit in what is left of `capacity` is dropped whole.
  void SetUnpackToMemory(uint8_t* buffer, uint32_t capacity);
  // In test mode nothing is written to the destination file; the decoded
  // bytes go to `sink` when one is given.
  void SetTestMode(bool test, DataSink sink = nullptr, void* context = nullptr) {
    testMode_ = test;
    testOutput_ = sink;
    testOutputContext_ = context;
  }
  // For bytes decoded only to keep a solid stream's state: no unpacked CRC.
  void SetUnpackedCrcSkipped(bool skipped) { skipUnpackedCrc_ = skipped; }
  void SetProgressShown(bool shown) { showProgress_ = shown; }
  // The letter of the command, for the volume prompt.
  void SetCommandLetter(char letter) { commandLetter_ = letter; }
  // These flags instead of the archive's current file header decide whether
  // the packed CRC is kept (for service data).
  void SetPackedCrcFlags(const uint16_t* flags) { packedCrcFlags_ = flags; }

  // The key of the item's data from its password and salt; without a
  // password the data is read as it is.
  void SetEncryption(uint32_t unpackVersion, const char* password, const uint8_t* salt,
                     bool version36);
  // A key and initial vector given directly.
  void SetEncryptionKey(uint32_t unpackVersion, const uint8_t key[16], const uint8_t iv[16]) {
    dataEncryptionVersion_ = unpackVersion;
    dataDecryptor_.SetKey(key, iv);
  }
  // The version whose cipher decrypts the data, 0 for none.
  uint32_t EncryptionVersion() const { return dataEncryptionVersion_; }

  // A new archive (or volume set) of `archiveSize` bytes: no item continues
  // from an earlier one.
  void StartArchive(uint64_t archiveSize) {
    progressTotal_ = archiveSize;
    continuesInNextVolume_ = false;
  }
  // The item header just read: whether its data continues in the next
  // volume; no volume has been found missing for it yet.
  void NoteItemContinues(bool continues) {
    continuesInNextVolume_ = continues;
    nextVolumeMissing_ = false;
  }
  // The data of an item begins: `packedSize` bytes in this volume, counters
  // and checksums cleared.
  void StartItemData(uint64_t packedSize) {
    packedRead_ = 0;
    unpackedWritten_ = 0;
    unpackedCrc_ = 0xFFFFFFFFu;
    packedCrc_ = 0xFFFFFFFFu;
    remainingPacked_ = packedSize;
  }
  // After a volume switch: the item's next part of `packedSize` bytes, in a
  // volume of `volumeSize` bytes, continues further or not.
  void StartNextPart(uint64_t packedSize, bool continues, uint64_t volumeSize) {
    continuesInNextVolume_ = continues;
    remainingPacked_ = packedSize;
    progressTotal_ = volumeSize;
    packedRead_ = 0;
    packedCrc_ = 0xFFFFFFFFu;
  }

  // Packed (decrypted) bytes placed in `buffer`, 0 at the end of the item's
  // data, -1 on failure. The buffer must have room for `count` rounded up to a
  // multiple of 16.
  int32_t ReadPacked(uint8_t* buffer, int32_t count) override;
  void WriteUnpacked(const uint8_t* buffer, uint32_t size) override;
  void ReportProgress(uint64_t position);

  bool ContinuesInNextVolume() const { return continuesInNextVolume_; }
  // Whether a read stopped because the next volume could not be had.
  bool NextVolumeMissing() const { return nextVolumeMissing_; }
  // Packed bytes read from the current part and packed bytes left in it.
  uint64_t PackedRead() const { return packedRead_; }
  uint64_t RemainingPacked() const { return remainingPacked_; }
  // Unpacked bytes of the item so far, dropped memory writes included.
  uint64_t UnpackedWritten() const { return unpackedWritten_; }
  // CRC-32 of the unpacked bytes of the item, and of the packed bytes of the
  // current part (kept for parts that continue in the next volume).
  uint32_t UnpackedCrc() const { return ~unpackedCrc_; }
  uint32_t PackedCrc() const { return ~packedCrc_; }
  // Room left in the memory output.
  uint32_t MemoryOutputFree() const { return memoryOutputFree_; }
  PackedSource* Source() const { return archive_; }
  FileAccess* Destination() const { return destFile_; }
  bool InTestMode() const { return testMode_; }
  bool ProgressShown() const { return showProgress_; }

 private:
  PackedSource* archive_ = nullptr;
  FileAccess* destFile_ = nullptr;
  const uint16_t* packedCrcFlags_ = nullptr;
  uint64_t remainingPacked_ = 0;
  bool showProgress_ = true;
  bool testMode_ = false;
  DataSink testOutput_ = nullptr;
  void* testOutputContext_ = nullptr;
  bool skipUnpackedCrc_ = false;
  bool memoryOutput_ = false;
  uint8_t* memoryOutputPos_ = nullptr;
  uint32_t memoryOutputFree_ = 0;
  Aes128Decryptor dataDecryptor_;
  uint32_t dataEncryptionVersion_ = 0;
  char commandLetter_ = 'X';
  bool continuesInNextVolume_ = false;
  bool nextVolumeMissing_ = false;
  uint64_t progressTotal_ = 0;
  uint64_t packedRead_ = 0;
  uint64_t unpackedWritten_ = 0;
  uint32_t unpackedCrc_ = 0xFFFFFFFFu;
  uint32_t packedCrc_ = 0xFFFFFFFFu;
};

}  // namespace kez
