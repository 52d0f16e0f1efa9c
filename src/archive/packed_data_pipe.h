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
  PackedDataPipe();
  PackedDataPipe(const PackedDataPipe&) = delete;
  PackedDataPipe& operator=(const PackedDataPipe&) = delete;

  void Reset();
  void SetFiles(PackedSource* archive, FileAccess* destination);
  void SetUnpackToMemory(uint8_t* buffer, uint32_t capacity);
  void SetEncryption(uint32_t unpackVersion, const char* password, const uint8_t* salt,
                     bool version36);

  // Packed (decrypted) bytes placed in `buffer`, 0 at the end of the item's
  // data, -1 on failure. The buffer must have room for `count` rounded up to a
  // multiple of 16.
  int32_t ReadPacked(uint8_t* buffer, int32_t count) override;
  void WriteUnpacked(const uint8_t* buffer, uint32_t size) override;
  void ReportProgress(uint64_t position);

  // Fields, named as the pipe's state is described; the driver, the reader and
  // the volume switch set them directly.
  PackedSource* Archive = nullptr;
  FileAccess* DestFile = nullptr;
  // When set, these flags decide whether PackedCrc is updated; else the
  // archive's current file header flags do.
  const uint16_t* SubHeaderFlags = nullptr;
  uint64_t RemainingPacked = 0;
  bool ShowProgress = true;
  bool TestMode = false;
  // In test mode, the decoded bytes go here when set.
  void (*TestOutput)(void* context, const uint8_t* data, uint32_t size) = nullptr;
  void* TestOutputContext = nullptr;
  bool SkipUnpackedCrc = false;
  uint32_t MemoryOutputFree = 0;
  Aes128Decryptor DataDecryptor;
  uint32_t DataEncryptionVersion = 0;
  char CommandLetter = 'X';
  bool ContinuesInNextVolume = false;
  bool NextVolumeMissing = false;
  uint64_t ProgressTotal = 0;
  uint64_t PackedRead = 0;
  uint64_t UnpackedWritten = 0;
  uint32_t UnpackedCrc = 0xFFFFFFFFu;
  uint32_t PackedCrc = 0xFFFFFFFFu;

 private:
  bool memoryOutput_ = false;
  uint8_t* memoryOutputPos_ = nullptr;
};

}  // namespace kez
