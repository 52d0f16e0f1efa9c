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

void PackedDataPipe::Reset() {
  ShowProgress = true;
  TestMode = false;
  SkipUnpackedCrc = false;
  memoryOutput_ = false;
  ContinuesInNextVolume = false;
  NextVolumeMissing = false;
  Archive = nullptr;
  DestFile = nullptr;
  SubHeaderFlags = nullptr;
  memoryOutputPos_ = nullptr;
  MemoryOutputFree = 0;
  RemainingPacked = 0;
  PackedRead = 0;
  UnpackedWritten = 0;
  ProgressTotal = 0;
  DataEncryptionVersion = 0;
  UnpackedCrc = 0xFFFFFFFFu;
  PackedCrc = 0xFFFFFFFFu;
}

void PackedDataPipe::SetFiles(PackedSource* archive, FileAccess* destination) {
  if (archive) Archive = archive;
  if (destination) DestFile = destination;
}

void PackedDataPipe::SetUnpackToMemory(uint8_t* buffer, uint32_t capacity) {
  memoryOutput_ = true;
  memoryOutputPos_ = buffer;
  MemoryOutputFree = capacity;
}

void PackedDataPipe::SetEncryption(uint32_t unpackVersion, const char* password,
                                   const uint8_t* salt, bool version36) {
  bool hasPassword = password && password[0] != 0;
  DataEncryptionVersion = hasPassword ? unpackVersion : 0;
  // Only the cipher of versions 29 and later exists here; an unencrypted item
  // (version 0) derives nothing.
  if (unpackVersion >= 29) DataDecryptor.SetPasswordKey(password, salt, version36);
}

int32_t PackedDataPipe::ReadPacked(uint8_t* buffer, int32_t count) {
  int32_t total = 0;
  int32_t last = 0;
  uint8_t* addr = buffer;
  if (count > 0) {
    for (;;) {
      uint64_t size = static_cast<uint64_t>(count);
      if (RemainingPacked < size) size = RemainingPacked;
      if (!Archive || !Archive->SourceFile().IsOpen()) return -1;
      last = size > 0 ? Archive->SourceFile().ReadBytes(addr, static_cast<int32_t>(size)) : 0;
      if (last < 0) break;  // read error: nothing is counted or decrypted
      uint16_t flags = SubHeaderFlags ? *SubHeaderFlags : Archive->CurrentFileFlags();
      if ((flags & kContinuesInNextVolume) && last > 0) {
        PackedCrc = UpdateCrc(PackedCrc, addr, static_cast<size_t>(last));
      }
      PackedRead += static_cast<uint64_t>(last);
      total += last;
      addr += last;
      count -= last;
      RemainingPacked -= static_cast<uint64_t>(last);
      if (RemainingPacked != 0 || !ContinuesInNextVolume) break;
      if (!Archive->SwitchToNextVolume(*this, CommandLetter)) {
        NextVolumeMissing = true;
        return -1;
      }
      if (count <= 0) break;
    }
  }
  if (Archive) ReportProgress(Archive->CurrentBlockStart() + PackedRead);
  if (last != -1 && DataEncryptionVersion != 0 && total > 0) {
    // Whole blocks: the caller's buffer has room for the rounded length, and
    // the chaining state goes on from the previous read, also across volumes.
    DataDecryptor.DecryptBlocks(buffer, (static_cast<int64_t>(total) + 15) & ~int64_t{15});
  }
  gErrors.PollUserBreak();
  return last == -1 ? -1 : total;
}

void PackedDataPipe::WriteUnpacked(const uint8_t* buffer, uint32_t size) {
  if (memoryOutput_) {
    // A write that does not fit is dropped whole; the CRC check catches it.
    if (size <= MemoryOutputFree && size > 0) {
      std::memcpy(memoryOutputPos_, buffer, size);
      memoryOutputPos_ += size;
      MemoryOutputFree -= size;
    }
  } else if (!TestMode && DestFile) {
    DestFile->WriteBytes(buffer, size);
  } else if (TestMode && TestOutput) {
    TestOutput(TestOutputContext, buffer, size);
  }
  UnpackedWritten += size;
  if (!SkipUnpackedCrc) UnpackedCrc = UpdateCrc(UnpackedCrc, buffer, size);
  gErrors.PollUserBreak();
}

void PackedDataPipe::ReportProgress(uint64_t position) {
  if (!ShowProgress || !Archive) return;
  Ui().UpdateProgress(ProgressTotal, position, Archive->CurrentUnpackedSize(), UnpackedWritten);
}

}  // namespace kez
