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
//     ... reader.LastBlockType, reader.FileHead ...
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

  // PackedSource.
  FileAccess& SourceFile() override { return *this; }
  uint64_t CurrentBlockStart() const override { return HeaderPos; }
  uint16_t CurrentFileFlags() const override { return FileHead.HeaderFlags; }
  uint64_t CurrentUnpackedSize() const override { return FileHead.FullUnpackedSize; }
  // The pipe's way into the next volume of a set (see volume_switch.h).
  bool SwitchToNextVolume(PackedDataPipe& pipe, char commandLetter) override;

  // The archive state, read directly by the extraction driver and the volume
  // switch.
  uint8_t HeaderSalt[kSaltSize] = {};
  BlockHeader CurrentBlock;
  MainHeader MainHead;
  FileHeader FileHead;
  FileHeader ServiceHead;
  EndHeader EndHead;
  uint32_t LastBlockType = 0;
  uint64_t HeaderPos = 0;
  uint64_t FollowingPos = 0;
  uint32_t MarkerOffset = 0;
  bool EncryptedHeaders = false;
  bool SolidArchive = false;
  bool CommentPresent = false;
  bool DamagedHeaderSeen = false;
  uint16_t ComputedHeaderCheck = 0;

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
