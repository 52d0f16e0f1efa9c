/*
 * Feeds packed bytes to a decoder through ReadPacked and takes the decoded bytes back through
 * WriteUnpacked. SetFiles must supply an archive before the first read, or ReadPacked fails, and
 * StartItemData must set the packed size, or it reports the end of the data at once. Both
 * directions share the counters that ReportProgress shows, and a volume switch in the middle of a
 * read reloads the read-side ones.
 */
#include "archive/packed_data_pipe.h"

#include <cstring>

#include "crypt/crc32.h"
#include "support/file_access.h"
#include "ui/error_reporter.h"
#include "ui/user_interface.h"

namespace kez {

namespace {
constexpr uint16_t kContinuesInNextVolume = 0x02;
}

PackedDataPipe::PackedDataPipe() { Reset(); }

// The command letter and the key inside dataDecryptor_ also survive; with the encryption version
// at 0, ReadPacked leaves that key unused.
void PackedDataPipe::Reset() {
  showProgress_ = true;
  testMode_ = false;
  skipUnpackedCrc_ = false;
  memoryOutput_ = false;
  continuesInNextVolume_ = false;
  nextVolumeMissing_ = false;
  archive_ = nullptr;
  destFile_ = nullptr;
  packedCrcFlags_ = nullptr;
  memoryOutputPos_ = nullptr;
  memoryOutputFree_ = 0;
  remainingPacked_ = 0;
  packedRead_ = 0;
  unpackedWritten_ = 0;
  progressTotal_ = 0;
  dataEncryptionVersion_ = 0;
  unpackedCrc_ = 0xFFFFFFFFu;
  packedCrc_ = 0xFFFFFFFFu;
}

void PackedDataPipe::SetFiles(PackedSource* archive, FileAccess* destination) {
  if (archive) archive_ = archive;
  if (destination) destFile_ = destination;
}

void PackedDataPipe::SetUnpackToMemory(uint8_t* buffer, uint32_t capacity) {
  memoryOutput_ = true;
  memoryOutputPos_ = buffer;
  memoryOutputFree_ = capacity;
}

void PackedDataPipe::SetEncryption(uint32_t unpackVersion, const char* password,
                                   const uint8_t* salt, bool version36) {
  // An empty password counts as none, so the version becomes 0 and ReadPacked skips decryption.
  bool hasPassword = password && password[0] != 0;
  dataEncryptionVersion_ = hasPassword ? unpackVersion : 0;
  // Only the cipher of versions 29 and later exists here; an unencrypted item
  // (version 0) derives nothing.
  if (unpackVersion >= 29) dataDecryptor_.SetPasswordKey(password, salt, version36);
}

int32_t PackedDataPipe::ReadPacked(uint8_t* buffer, int32_t count) {
  int32_t total = 0;
  int32_t last = 0;
  uint8_t* addr = buffer;
  if (count > 0) {
    for (;;) {
      uint64_t size = static_cast<uint64_t>(count);
      // Keeps the read inside this part of the item; with nothing left the size is 0 and the call
      // returns 0.
      if (remainingPacked_ < size) size = remainingPacked_;
      if (!archive_ || !archive_->SourceFile().IsOpen()) return -1;
      last = size > 0 ? archive_->SourceFile().ReadBytes(addr, static_cast<int32_t>(size)) : 0;
      if (last < 0) break;  // read error: nothing is counted or decrypted
      uint16_t flags = packedCrcFlags_ ? *packedCrcFlags_ : archive_->CurrentFileFlags();
      // Covers the bytes as stored, since decryption runs only after the loop.
      if ((flags & kContinuesInNextVolume) && last > 0) {
        packedCrc_ = UpdateCrc(packedCrc_, addr, static_cast<size_t>(last));
      }
      packedRead_ += static_cast<uint64_t>(last);
      total += last;
      addr += last;
      count -= last;
      remainingPacked_ -= static_cast<uint64_t>(last);
      // With count 100 and 40 bytes left in a continuing part, the first turn reads 40, the switch
      // reloads remainingPacked_, and the next turn asks for up to 60. A short read inside a part
      // ends the loop instead.
      if (remainingPacked_ != 0 || !continuesInNextVolume_) break;
      if (!archive_->SwitchToNextVolume(*this, commandLetter_)) {
        nextVolumeMissing_ = true;
        return -1;
      }
      if (count <= 0) break;
    }
  }
  if (archive_) ReportProgress(archive_->CurrentBlockStart() + packedRead_);
  // Decrypting waits until the parts are joined, because a volume may end inside a 16-byte block.
  // A total of 100 is decrypted as 112 bytes.
  if (last != -1 && dataEncryptionVersion_ != 0 && total > 0) {
    // Whole blocks: the caller's buffer has room for the rounded length, and
    // the chaining state goes on from the previous read, also across volumes.
    dataDecryptor_.DecryptBlocks(buffer, (static_cast<int64_t>(total) + 15) & ~int64_t{15});
  }
  gErrors.PollUserBreak();
  return last == -1 ? -1 : total;
}

void PackedDataPipe::WriteUnpacked(const uint8_t* buffer, uint32_t size) {
  // Memory output takes precedence over test mode and the destination file.
  if (memoryOutput_) {
    // A write that does not fit is dropped whole; the CRC check catches it.
    if (size <= memoryOutputFree_ && size > 0) {
      std::memcpy(memoryOutputPos_, buffer, size);
      memoryOutputPos_ += size;
      memoryOutputFree_ -= size;
    }
  } else if (!testMode_ && destFile_) {
    destFile_->WriteBytes(buffer, size);
  } else if (testMode_ && testOutput_) {
    testOutput_(testOutputContext_, buffer, size);
  }
  unpackedWritten_ += size;
  if (!skipUnpackedCrc_) unpackedCrc_ = UpdateCrc(unpackedCrc_, buffer, size);
  gErrors.PollUserBreak();
}

void PackedDataPipe::ReportProgress(uint64_t position) {
  if (!showProgress_ || !archive_) return;
  Ui().UpdateProgress(progressTotal_, position, archive_->CurrentUnpackedSize(), unpackedWritten_);
}

}  // namespace kez
