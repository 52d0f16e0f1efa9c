// ArchiveReader: an archive file opened for reading. It finds the marker
// (at offset 0, or searched from offset 7 on in a self-extracting file), checks
// the main header, then reads one block header after another on request,
// decrypting encrypted headers, and keeps the records of the last main, file,
// service and end-of-archive headers for its callers. It also fetches the
// archive comment and unpacks service data.
//
// Typical use:
//   ArchiveReader reader(&command);
//   if (!reader.OpenAsArchive(name, nullptr)) ...;        // messages given
//   while (reader.ReadNextHeader() > 0) {
//     ... reader.LastBlockType(), reader.FileHead() ...
//     reader.SkipToNextHeader();                          // or read the data
//   }
#pragma once

#include <cstdint>

#include "archive/header_buffer.h"
#include "archive/packed_data_pipe.h"
#include "crypt/aes.h"
#include "format/block_format.h"
#include "support/file_access.h"
#include "support/growable_array.h"
#include "ui/run_settings.h"

namespace kez {

class ArchiveReader : public FileAccess, public PackedSource {
 public:
  // Without a command the reader uses one of its own (empty password; the
  // header password prompt fills it).
  explicit ArchiveReader(ExtractCommand* command = nullptr);
  ~ArchiveReader() override;

  // Opens with "Cannot open %s" on failure, then ValidateArchive; a file that
  // is not an archive gets "The archive is either in unknown format or
  // damaged" and is closed.
  bool OpenAsArchive(const char* name, const wchar16* wide);
  // Finds the marker and reads the main header of the open file; afterwards
  // the file stands at the first block after the main header.
  bool ValidateArchive(bool ignoreErrors);
  // The part of ValidateArchive that decides its result: the marker and the
  // main header, without the look at the blocks after it (so no header
  // password is asked for or derived). Whether a file would pass the check,
  // at a fraction of the cost for an archive with encrypted headers.
  bool ReadMainHeader(bool ignoreErrors);
  // ValidateArchive; a failure ends the run with code 2.
  void ValidateArchiveOrStop(bool ignoreErrors);

  // Reads the header at the current file position. Returns the number of
  // header bytes loaded, 0 when no block could be read. Afterwards the file
  // stands at the end of the header (the start of the block's data).
  int32_t ReadNextHeader();
  void SkipToNextHeader();
  // Header size of the first block of `type` (an end block stops the search
  // for other types), or 0.
  int32_t FindBlockOfType(uint8_t type);
  // Header size of the first service block named exactly `name` before the
  // end block, or 0.
  int32_t FindServiceBlock(const char* name);

  // The archive comment as 8-bit text (a 16-bit comment arrives converted to
  // the ANSI code page). False without a comment or when it cannot be read.
  bool FetchComment(GrowableArray<uint8_t>& bytes);
  // Text of the "CMT" block just read; returns its length, 0 on failure.
  int32_t LoadCommentText(GrowableArray<uint8_t>& bytes);
  // Unpacks the data of the service block just read into `bytes` (resized to
  // the data) or into `output`. The file must stand at the block's data.
  bool UnpackServiceData(GrowableArray<uint8_t>* bytes, FileAccess* output);

  // Tests and fix-up of the file header record.
  bool IsFolderItem() const;
  bool IsLabelItem() const;
  void FixForeignAttributes();

  ExtractCommand& Command() { return *command_; }

  // The records of the blocks read so far: the main header, the last file,
  // service and end headers, and the common fields of the block just read.
  const MainHeader& MainHead() const { return mainHead_; }
  const FileHeader& FileHead() const { return fileHead_; }
  const FileHeader& ServiceHead() const { return serviceHead_; }
  const EndHeader& EndHead() const { return endHead_; }
  const BlockHeader& CurrentBlock() const { return currentBlock_; }
  // Type of the block just read (0 before the first).
  uint32_t LastBlockType() const { return lastBlockType_; }
  // Whether the block just read is a file or service block, and its record
  // (the file record after any other block).
  bool AtItemBlock() const { return lastBlockType_ == kFileBlock || lastBlockType_ == kServiceBlock; }
  const FileHeader& ItemHead() const { return lastBlockType_ == kServiceBlock ? serviceHead_ : fileHead_; }
  // Whether the check computed over the header just read is the one it
  // carries.
  bool HeaderCheckMatches() const { return computedHeaderCheck_ == currentBlock_.HeaderCrc16; }
  // Whether the end block just read says another volume follows.
  bool NextVolumeFollows() const { return (endHead_.HeaderFlags & kEndNextVolume) != 0; }

  // Offsets in the archive file: where the block after the one just read
  // starts, and where the packed data of the item block just read starts.
  uint64_t NextBlockStart() const { return followingPos_; }
  uint64_t ItemDataStart() const { return followingPos_ - ItemHead().FullPackedSize; }
  // Moves to the packed data of the item block just read.
  void SeekToItemData() { MoveTo(static_cast<int64_t>(ItemDataStart())); }
  // Moves back to the start of the block just read, so that the next
  // ReadNextHeader reads it again.
  void SeekToCurrentBlock() { MoveTo(static_cast<int64_t>(headerPos_)); }

  // Where the marker was found (0 for a plain archive, more in a
  // self-extracting file).
  uint32_t MarkerOffset() const { return markerOffset_; }
  bool IsSelfExtracting() const { return markerOffset_ > 0; }
  // Properties of the archive, from its main header (and, for the comment,
  // the service blocks right after it).
  bool IsSolid() const { return solidArchive_; }
  bool HeadersEncrypted() const { return encryptedHeaders_; }
  bool HasComment() const { return commentPresent_; }
  // The salt of the last encrypted header.
  const uint8_t* HeaderSalt() const { return headerSalt_; }
  // Whether a damaged header has been met in this archive.
  bool DamagedHeaderSeen() const { return damagedHeaderSeen_; }

  // PackedSource.
  FileAccess& SourceFile() override { return *this; }
  uint64_t CurrentBlockStart() const override { return headerPos_; }
  uint16_t CurrentFileFlags() const override { return fileHead_.HeaderFlags; }
  uint64_t CurrentUnpackedSize() const override { return fileHead_.FullUnpackedSize; }
  // The pipe's way into the next volume of a set (see volume_switch.h).
  bool SwitchToNextVolume(PackedDataPipe& pipe, char commandLetter) override;

 private:
  bool FindMarker();
  // The steps of ReadNextHeader.
  void SetHeaderKey();
  bool ReadBlockStart(HeaderBuffer& buffer);
  bool ReadBlockFields(HeaderBuffer& buffer);
  void ReadFileHeaderFields(HeaderBuffer& buffer, FileHeader& header, bool service);
  void ReportDamagedItemHeader(FileHeader& header, bool service);
  bool EncryptedHeaderIntact();
  int32_t ReportEndOfData(bool partial);
  void ReportCorruptSize();
  bool ZeroBytesBeforePosition();

  uint8_t headerSalt_[kSaltSize] = {};
  BlockHeader currentBlock_;
  MainHeader mainHead_;
  FileHeader fileHead_;
  FileHeader serviceHead_;
  EndHeader endHead_;
  uint32_t lastBlockType_ = 0;
  uint64_t headerPos_ = 0;
  uint64_t followingPos_ = 0;
  uint32_t markerOffset_ = 0;
  bool encryptedHeaders_ = false;
  bool solidArchive_ = false;
  bool commentPresent_ = false;
  bool damagedHeaderSeen_ = false;
  uint16_t computedHeaderCheck_ = 0;
  ExtractCommand ownCommand_;
  ExtractCommand* command_;
  Aes128Decryptor headerDecryptor_;
  PackedDataPipe servicePipe_;
  uint8_t marker_[kMarkerSize] = {};
};

// Largest service data that is unpacked into memory. The comment is a short
// text; a header claiming more is not believed.
constexpr uint32_t kMaxServiceDataInMemory = 64u << 20;

// The comment pass: reads the archive comment of the module file into
// ScriptText of the run settings (empty when there is none).
void ReadArchiveComment(const char* modulePath);

}  // namespace kez
