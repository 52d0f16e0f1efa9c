// The archive comment and service data: FetchComment, LoadCommentText,
// UnpackServiceData, and the comment pass ReadArchiveComment.
#include <cstring>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "support/charset.h"
#include "support/memory.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"
#include "unpack/lz_decoder.h"

namespace kez {

namespace {

// Stored service data, moved through the pipe like stored items: at most
// `size` bytes reach the output.
void CopyStoredData(PackedDataPipe& pipe, uint64_t size) {
  constexpr int32_t kBlock = 65536;
  HeapBuffer<uint8_t> buffer(kBlock);
  for (;;) {
    int32_t n = pipe.ReadPacked(buffer.Data(), kBlock);
    if (n <= 0) break;
    uint64_t take = uint64_t(n) < size ? uint64_t(n) : size;
    pipe.WriteUnpacked(buffer.Data(), static_cast<uint32_t>(take));
    size -= take;
  }
}

}  // namespace

bool ArchiveReader::FetchComment(GrowableArray<uint8_t>& bytes) {
  if (!commentPresent_) return false;
  PositionGuard guard(*this);
  bool result = false;
  if ((mainHead_.HeaderFlags & kMainOldComment) != 0) {
    // The older embedded layout: the block is read, nothing is taken from it.
    MoveTo(int64_t(markerOffset_) + kFirstEncryptedOffset);
    ReadNextHeader();
  } else {
    MoveTo(int64_t(markerOffset_) + kMarkerSize + mainHead_.HeaderSize);
    if (FindServiceBlock("CMT") > 0) result = LoadCommentText(bytes) > 0;
  }
  return result;
}

int32_t ArchiveReader::LoadCommentText(GrowableArray<uint8_t>& bytes) {
  bool unicode = (serviceHead_.Attributes & kCommentUnicode) != 0;
  if (!UnpackServiceData(&bytes, nullptr)) return 0;
  if (unicode) {
    size_t units = bytes.Count() / 2;
    HeapBuffer<wchar16> wide(units + 1);
    for (size_t i = 0; i < units; i++) {
      wide[i] = static_cast<wchar16>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    wide[units] = 0;
    size_t capacity = units * 4 + 1;
    bytes.Clear();
    bytes.Grow(capacity);
    char* text = reinterpret_cast<char*>(bytes.Data());
    text[0] = 0;
    WideToAnsi(wide.Data(), text, static_cast<int>(capacity));
    text[capacity - 1] = 0;
    bytes.Shrink(strlen(text));
  }
  return static_cast<int32_t>(bytes.Count());
}

bool ArchiveReader::UnpackServiceData(GrowableArray<uint8_t>* bytes, FileAccess* output) {
  const FileHeader& header = serviceHead_;
  if (bytes != nullptr) bytes->Clear();
  if (computedHeaderCheck_ != header.HeaderCrc16) {
    gErrors.RaiseCode(ExitDataDamaged);
    return false;
  }
  if (header.Method < kMethodStored || header.Method > kMethodBest ||
      header.UnpackVersion > kNewestUnpackVersion) {
    return false;
  }
  if (header.PackedSize == 0 && (header.HeaderFlags & kFileContinuesInNext) == 0) return true;

  servicePipe_.Reset();
  uint32_t memorySize = header.UnpackedSize;
  if (output == nullptr) {
    // Stored data cannot be larger than its packed bytes; a claim beyond the
    // memory limit is not believed.
    if (header.Method == kMethodStored && memorySize > header.PackedSize) {
      memorySize = header.PackedSize;
    }
    if (memorySize > kMaxServiceDataInMemory) return false;
    if (bytes != nullptr) {
      bytes->Grow(memorySize);
      servicePipe_.SetUnpackToMemory(bytes->Data(), memorySize);
    } else {
      servicePipe_.SetTestMode(true);
    }
  }
  if ((header.HeaderFlags & kFileEncrypted) != 0) {
    const char* password = Command().CommandPassword;
    if (password[0] == 0) return false;
    servicePipe_.SetEncryption(header.UnpackVersion, password,
                              (header.HeaderFlags & kFileSalt) != 0 ? header.Salt : nullptr,
                              header.UnpackVersion >= kStandardDigestVersion);
  }
  servicePipe_.StartItemData(header.PackedSize);
  servicePipe_.SetProgressShown(false);
  servicePipe_.SetFiles(this, output);
  servicePipe_.NoteItemContinues((header.HeaderFlags & kFileContinuesInNext) != 0);
  servicePipe_.SetPackedCrcFlags(&header.HeaderFlags);

  if (header.Method == kMethodStored) {
    CopyStoredData(servicePipe_, header.UnpackedSize);
  } else {
    // A decoder of its own with its own window: the extraction's decoder and
    // its solid state are not touched.
    LzDecoder decoder(servicePipe_);
    decoder.SetWindow();
    decoder.TargetSize = header.UnpackedSize;
    decoder.Decode(header.UnpackVersion, false);
  }

  if (servicePipe_.UnpackedCrc() != header.DataCrc) {
    gErrors.RaiseCode(ExitDataDamaged);
    if (bytes != nullptr) bytes->Clear();
    return false;
  }
  // Only what was actually delivered is data; the rest of the array was never
  // written.
  if (bytes != nullptr && output == nullptr) {
    bytes->Shrink(memorySize - servicePipe_.MemoryOutputFree());
  }
  return true;
}

void ReadArchiveComment(const char* modulePath) {
  StartArchivePass();
  if (gSettings.ScriptText != nullptr) HeapFree(gSettings.ScriptText);
  gSettings.ScriptText = nullptr;
  gSettings.ScriptTextLength = 0;

  ArchiveReader reader;
  if (!reader.OpenAsArchive(modulePath, nullptr)) return;
  GrowableArray<uint8_t> comment;
  if (!reader.FetchComment(comment)) return;
  char* copy = static_cast<char*>(HeapTryAllocate(comment.Count() + 1));
  if (copy == nullptr) return;
  if (comment.Count() > 0) memcpy(copy, comment.Data(), comment.Count());
  copy[comment.Count()] = 0;
  gSettings.ScriptText = copy;
  gSettings.ScriptTextLength = static_cast<int32_t>(comment.Count());
}

}  // namespace kez
