// The archive reader. Map of this file:
//   construction and opening      OpenAsArchive, ValidateArchive, marker search
//   ReadNextHeader                one block header, plain or encrypted
//   file and service fields       sizes, names, service data, salt, times
//   searching                     FindBlockOfType, FindServiceBlock
//   item record tests             IsFolderItem, IsLabelItem, FixForeignAttributes
// Comments and service data are in archive_comment.cpp.
#include "archive/archive_reader.h"

#include <cstring>

#include "archive/volume_switch.h"
#include "support/charset.h"
#include "support/memory.h"
#include "ui/error_reporter.h"
#include "ui/text_loader.h"
#include "ui/user_interface.h"

namespace kez {

namespace {

// The marker is searched for in this much of the file after its first
// 7 bytes (the search buffer less 16 bytes).
constexpr size_t kMarkerSearchBuffer = 524288;
constexpr size_t kMarkerSearchRead = kMarkerSearchBuffer - 16;

// File positions beyond this cannot be reached by a seek.
constexpr uint64_t kLargestPosition = 0x7FFFFFFFFFFFFFFFull;

int32_t ReadUpTo(FileAccess& file, uint8_t* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    int32_t got = file.ReadBytes(buffer + total, static_cast<int32_t>(size - total));
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<int32_t>(total);
}

void ReplaceSlashes(char* name) {
  for (char* p = FindCharDbcs(gCodePage, name, '/'); p != nullptr;
       p = FindCharDbcs(gCodePage, p + 1, '/')) {
    *p = '\\';
  }
}

void ReplaceSlashes(wchar16* name) {
  for (; *name; name++) {
    if (*name == u'/') *name = u'\\';
  }
}

}  // namespace

void FileHeader::Clear() {
  static_cast<BlockHeader&>(*this) = BlockHeader();
  PackedSize = UnpackedSize = 0;
  HostSystem = 0;
  DataCrc = DosTime = 0;
  UnpackVersion = Method = 0;
  NameLength = 0;
  Attributes = PackedSizeHigh = UnpackedSizeHigh = 0;
  FullPackedSize = FullUnpackedSize = 0;
  ItemName[0] = 0;
  ItemWideName[0] = 0;
  ServiceData.Clear();
  memset(Salt, 0, sizeof Salt);
  ModificationTime = CreationTime = AccessTime = ArchivingTime = ArchiveTime();
}

ArchiveReader::ArchiveReader(ExtractCommand* command)
    : command_(command != nullptr ? command : &ownCommand_) {
  mainHead_.HeaderType = kMainBlock;
  mainHead_.HeaderSize = kMainHeaderFixedSize;
}

ArchiveReader::~ArchiveReader() {
  WipeMemory(ownCommand_.CommandPassword, sizeof ownCommand_.CommandPassword);
}

bool ArchiveReader::OpenAsArchive(const char* name, const wchar16* wide) {
  if (!OpenExistingOrReport(name, wide)) return false;
  if (!ValidateArchive(false)) {
    gErrors.ReportError(LoadText(TxtUnknownFormat));
    CloseFile();
    return false;
  }
  return true;
}

void ArchiveReader::ValidateArchiveOrStop(bool ignoreErrors) {
  if (!ValidateArchive(ignoreErrors)) {
    gErrors.ReportError(LoadText(TxtUnknownFormat));
    gErrors.Terminate(ExitFatalStop);
  }
}

bool ArchiveReader::FindMarker() {
  HeapBuffer<uint8_t> buffer(kMarkerSearchBuffer);
  uint64_t start = CurrentPosition();
  int32_t n = ReadUpTo(*this, buffer.Data(), kMarkerSearchRead);
  for (int32_t i = 0; i + kMarkerSize <= n; i++) {
    if (buffer[i] != kMarker[0] || memcmp(buffer.Data() + i, kMarker, kMarkerSize) != 0) {
      continue;
    }
    markerOffset_ = static_cast<uint32_t>(start + i);
    MoveTo(markerOffset_);
    return ReadUpTo(*this, marker_, kMarkerSize) == kMarkerSize &&
           memcmp(marker_, kMarker, kMarkerSize) == 0;
  }
  return false;
}

bool ArchiveReader::ValidateArchive(bool ignoreErrors) {
  if (!ReadMainHeader(ignoreErrors)) return false;

  // Service blocks right after the main header may hold the comment. With
  // encrypted headers this is where the password is asked for first.
  PositionGuard guard(*this);
  uint64_t savedHeaderPos = headerPos_, savedFollowingPos = followingPos_;
  while (ReadNextHeader() > 0 && lastBlockType_ == kServiceBlock) {
    if (strcmp(serviceHead_.ItemName, "CMT") == 0) commentPresent_ = true;
    SkipToNextHeader();
  }
  headerPos_ = savedHeaderPos;
  followingPos_ = savedFollowingPos;
  return true;
}

bool ArchiveReader::ReadMainHeader(bool ignoreErrors) {
  encryptedHeaders_ = false;
  if (!IsOpen()) return false;
  MoveTo(0);
  if (ReadUpTo(*this, marker_, kMarkerSize) < kMarkerSize) return false;
  markerOffset_ = 0;
  if (memcmp(marker_, kMarker, kMarkerSize) != 0 && !FindMarker()) return false;

  // The main header follows the marker and is never encrypted.
  int32_t size = ReadNextHeader();
  if (size == 0) return false;
  SkipToNextHeader();
  if (lastBlockType_ != kMainBlock || computedHeaderCheck_ != mainHead_.HeaderCrc16) {
    gErrors.ReportError(LoadText(TxtArchiveHeaderCorrupt));
    if (!ignoreErrors) return false;
  }

  solidArchive_ = (mainHead_.HeaderFlags & kMainSolid) != 0;
  commentPresent_ = (mainHead_.HeaderFlags & kMainOldComment) != 0;
  encryptedHeaders_ = (mainHead_.HeaderFlags & kMainEncryptedHeaders) != 0;
  if (mainHead_.CipherVersion > kNewestCipherVersion) {
    gErrors.RaiseCode(ExitNonFatal);
    return false;
  }
  return true;
}

void ArchiveReader::ReportCorruptSize() {
  gErrors.ReportError(LoadText(TxtHeaderCorrupt), "???");
  damagedHeaderSeen_ = true;
  gErrors.RaiseCode(ExitDataDamaged);
}

bool ArchiveReader::ZeroBytesBeforePosition() {
  PositionGuard guard(*this);
  uint64_t position = CurrentPosition();
  if (position < 7) return false;
  uint8_t bytes[7];
  MoveTo(static_cast<int64_t>(position - 7));
  if (ReadUpTo(*this, bytes, sizeof bytes) != 7) return false;
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Reading one header, in steps: the key of an encrypted header (asking for
// the password once), the fields every block starts with, the fields of its
// type, and the checks of an encrypted header and of the position it leads to.
int32_t ArchiveReader::ReadNextHeader() {
  // A file closed after a failed encrypted header stays unreadable.
  if (!IsOpen()) return 0;
  headerPos_ = CurrentPosition();
  bool encrypted = encryptedHeaders_ && headerPos_ >= uint64_t(markerOffset_) + kFirstEncryptedOffset;
  HeaderBuffer buffer(*this, encrypted ? &headerDecryptor_ : nullptr);

  if (encrypted) {
    int32_t got = ReadUpTo(*this, headerSalt_, kSaltSize);
    // A salt cut short is a truncated archive, not a clean end.
    if (got < kSaltSize) return ReportEndOfData(got > 0);
    SetHeaderKey();
  }
  if (!ReadBlockStart(buffer)) return 0;

  uint8_t type = currentBlock_.HeaderType;
  uint16_t flags = currentBlock_.HeaderFlags;
  bool shortForm =
      type == kOldCommentBlock || (type == kMainBlock && (flags & kMainOldComment) != 0);
  buffer.LoadHeaderBytes(shortForm ? kOldCommentHeaderSize - kBlockHeaderSize
                                   : currentBlock_.HeaderSize - kBlockHeaderSize);
  followingPos_ = headerPos_ + currentBlock_.HeaderSize;

  bool partialCheck = ReadBlockFields(buffer);
  computedHeaderCheck_ = buffer.HeaderCheck(partialCheck);
  lastBlockType_ = type;

  if (encrypted) {
    followingPos_ += kSaltSize + (buffer.Length() - buffer.Loaded());
    if (!EncryptedHeaderIntact()) return 0;
  }

  // Every block must move the reading on, to a place a seek can reach.
  if (followingPos_ <= headerPos_ || followingPos_ > kLargestPosition) {
    ReportCorruptSize();
    return 0;
  }
  return static_cast<int32_t>(buffer.Loaded());
}

int32_t ArchiveReader::ReportEndOfData(bool partial) {
  uint64_t fileSize = SizeOfFile();
  if (partial || headerPos_ > fileSize || followingPos_ > fileSize) {
    gErrors.ReportError(LoadText(TxtUnexpectedEnd));
    gErrors.RaiseCode(ExitNonFatal);
  }
  return 0;
}

void ArchiveReader::SetHeaderKey() {
  ExtractCommand& command = Command();
  if (command.CommandPassword[0] == 0 &&
      !Ui().AskPassword(PasswordMode::Headers, Name(), command.CommandPassword, kPasswordSize, nullptr)) {
    CloseFile();
    gErrors.Terminate(ExitCancelled);
  }
  headerDecryptor_.SetPasswordKey(command.CommandPassword, headerSalt_,
                                 mainHead_.CipherVersion >= kStandardDigestVersion);
}

bool ArchiveReader::ReadBlockStart(HeaderBuffer& buffer) {
  buffer.LoadHeaderBytes(kBlockHeaderSize);
  if (buffer.Loaded() == 0) {
    ReportEndOfData(false);
    return false;
  }
  currentBlock_.HeaderCrc16 = static_cast<uint16_t>(buffer.Get16());
  currentBlock_.HeaderType = static_cast<uint8_t>(buffer.Get8());
  currentBlock_.HeaderFlags = static_cast<uint16_t>(buffer.Get16());
  currentBlock_.HeaderSize = static_cast<uint16_t>(buffer.Get16());
  if (currentBlock_.HeaderSize < kBlockHeaderSize) {
    ReportCorruptSize();
    return false;
  }
  return true;
}

// The fields of the block's type into its record. Returns true when the
// header check covers only part of the header: a file header with a file
// comment is checked up to its last parsed field, and that same range counts
// for HeaderCheckMatches.
bool ArchiveReader::ReadBlockFields(HeaderBuffer& buffer) {
  uint16_t flags = currentBlock_.HeaderFlags;
  switch (currentBlock_.HeaderType) {
    case kMainBlock:
      // The volume's own main header is the one right after its marker; a
      // block of that type anywhere else is a stray block, passed by like
      // any unknown one, so that it cannot change the flags the rest of the
      // volume and the next volume's name are read with.
      if (headerPos_ != uint64_t(markerOffset_) + kMarkerSize) {
        if ((flags & kBlockHasExtraData) != 0) followingPos_ += buffer.Get32();
        return false;
      }
      static_cast<BlockHeader&>(mainHead_) = currentBlock_;
      mainHead_.Reserved16 = static_cast<uint16_t>(buffer.Get16());
      mainHead_.Reserved32 = buffer.Get32();
      mainHead_.CipherVersion =
          (flags & kMainCipherVersion) != 0 ? static_cast<uint8_t>(buffer.Get8()) : 0;
      return false;
    case kEndBlock:
      static_cast<BlockHeader&>(endHead_) = currentBlock_;
      endHead_.ArchiveCrc = (flags & kEndArchiveCrc) != 0 ? buffer.Get32() : 0;
      endHead_.VolumeIndex =
          (flags & kEndVolumeIndex) != 0 ? static_cast<uint16_t>(buffer.Get16()) : 0;
      return false;
    case kFileBlock:
    case kServiceBlock: {
      bool service = currentBlock_.HeaderType == kServiceBlock;
      FileHeader& header = service ? serviceHead_ : fileHead_;
      ReadFileHeaderFields(buffer, header, service);
      followingPos_ += header.FullPackedSize;
      bool partialCheck = (flags & kFileComment) != 0;
      if (header.HeaderCrc16 != buffer.HeaderCheck(partialCheck)) ReportDamagedItemHeader(header, service);
      return partialCheck;
    }
    default:
      if ((flags & kBlockHasExtraData) != 0) followingPos_ += buffer.Get32();
      return false;
  }
}

void ArchiveReader::ReportDamagedItemHeader(FileHeader& header, bool service) {
  // A damaged service block must not be taken for what its name says.
  if (service) {
    size_t length = strlen(header.ItemName);
    const char suffix[] = "- ???";
    if (length + sizeof suffix <= sizeof header.ItemName) {
      memcpy(header.ItemName + length, suffix, sizeof suffix);
    } else {
      memcpy(header.ItemName + sizeof header.ItemName - sizeof suffix, suffix, sizeof suffix);
    }
  }
  damagedHeaderSeen_ = true;
  gErrors.RaiseCode(ExitNonFatal);
  gErrors.ReportError(LoadText(TxtHeaderCorrupt), OemToAnsiStatic(header.ItemName));
}

// After an encrypted header: a check that fails means a wrong password or
// damage; the archive is closed.
bool ArchiveReader::EncryptedHeaderIntact() {
  if (currentBlock_.HeaderCrc16 == computedHeaderCheck_) return true;
  // An end block whose reserved tail was left zero is still an end block.
  if (currentBlock_.HeaderType == kEndBlock && (currentBlock_.HeaderFlags & kEndReservedSpace) != 0 &&
      ZeroBytesBeforePosition())
    return true;
  gErrors.ReportError(LoadText(TxtEncryptedCrcFailed), Name());
  CloseFile();
  damagedHeaderSeen_ = true;
  gErrors.RaiseCode(ExitDataDamaged);
  return false;
}

void ArchiveReader::ReadFileHeaderFields(HeaderBuffer& buffer, FileHeader& header,
                                         bool service) {
  header.Clear();
  static_cast<BlockHeader&>(header) = currentBlock_;
  header.PackedSize = buffer.Get32();
  header.UnpackedSize = buffer.Get32();
  header.HostSystem = static_cast<uint8_t>(buffer.Get8());
  header.DataCrc = buffer.Get32();
  header.DosTime = buffer.Get32();
  header.UnpackVersion = static_cast<uint8_t>(buffer.Get8());
  header.Method = static_cast<uint8_t>(buffer.Get8());
  header.NameLength = static_cast<uint16_t>(buffer.Get16());
  header.Attributes = buffer.Get32();
  if ((header.HeaderFlags & kFileHighSizes) != 0) {
    header.PackedSizeHigh = buffer.Get32();
    header.UnpackedSizeHigh = buffer.Get32();
  } else if (header.UnpackedSize == kUnknownSizeLow) {
    header.UnpackedSize = 0;
    header.UnpackedSizeHigh = kUnknownSizeHighPart;
  }
  header.FullPackedSize = (uint64_t(header.PackedSizeHigh) << 32) | header.PackedSize;
  header.FullUnpackedSize = (uint64_t(header.UnpackedSizeHigh) << 32) | header.UnpackedSize;

  // Name field.
  uint8_t field[kMaxNameField + 1];
  size_t fieldSize = header.NameLength < kMaxNameField ? header.NameLength : kMaxNameField;
  buffer.TakeBytes(field, fieldSize);
  field[fieldSize] = 0;
  const char* fieldText = reinterpret_cast<const char*>(field);
  size_t nameLength = strnlen(fieldText, fieldSize);
  size_t copied = nameLength < size_t(kMaxItemName) ? nameLength : size_t(kMaxItemName);
  memcpy(header.ItemName, field, copied);
  header.ItemName[copied] = 0;

  if (!service) {
    if ((header.HeaderFlags & kFileUnicodeName) != 0) {
      if (nameLength == fieldSize) {
        DecodeUtf8(fieldText, header.ItemWideName, kMaxItemName);
        WideToAnsi(header.ItemWideName, header.ItemName, kMaxItemName);
        AnsiToOemText(header.ItemName, header.ItemName, kMaxItemName);
      } else {
        PackedNameState state;
        ExpandPackedName(state, field, fieldSize, field + nameLength + 1,
                         fieldSize - nameLength - 1, header.ItemWideName, kMaxPath);
      }
      if (header.ItemWideName[0] == 0) header.HeaderFlags &= ~kFileUnicodeName;
    }
    ReplaceSlashes(header.ItemName);
    ReplaceSlashes(header.ItemWideName);
  } else {
    // Whatever lies between the name and the salt. The high sizes occupy
    // 8 bytes of the header too.
    int32_t dataSize = int32_t(header.HeaderSize) - int32_t(header.NameLength) -
                       kFileHeaderFixedSize;
    if ((header.HeaderFlags & kFileHighSizes) != 0) dataSize -= kFileHeaderHighSize;
    if ((header.HeaderFlags & kFileSalt) != 0) dataSize -= kSaltSize;
    if (dataSize > 0) {
      header.ServiceData.Grow(static_cast<size_t>(dataSize));
      buffer.TakeBytes(header.ServiceData.Data(), static_cast<size_t>(dataSize));
    }
  }

  if ((header.HeaderFlags & kFileSalt) != 0) buffer.TakeBytes(header.Salt, kSaltSize);

  header.ModificationTime.SetFromDosTime(header.DosTime);
  if ((header.HeaderFlags & kFileTimeExtension) != 0) {
    uint32_t groups = buffer.Get16();
    ArchiveTime* times[4] = {&header.ModificationTime, &header.CreationTime,
                             &header.AccessTime, &header.ArchivingTime};
    for (int i = 0; i < 4; i++) {
      uint32_t group = (groups >> ((3 - i) * 4)) & 0x0F;
      if ((group & 8) == 0) continue;
      ArchiveTime& time = *times[i];
      if (i != 0) time.SetFromDosTime(buffer.Get32());
      if ((group & 4) != 0) time.second++;
      uint32_t count = group & 3;
      uint32_t fraction = 0;
      for (uint32_t k = 0; k < count; k++) fraction |= buffer.Get8() << (8 * k);
      time.remainder = static_cast<int32_t>(fraction << (8 * (3 - count)));
    }
  }

  if (!service && header.UnpackVersion < 20 && (header.Attributes & 0x10) != 0) {
    header.HeaderFlags |= kFileDirectoryMask;
  }
}

void ArchiveReader::SkipToNextHeader() {
  if (!IsOpen()) return;
  int64_t next = static_cast<int64_t>(followingPos_);
  if (TryMoveTo(next)) return;
  // File systems limit how far past the end a seek may go; a block beyond the
  // end of the file ends the archive there whatever the limit, and the next
  // read reports the unexpected end.
  if (followingPos_ > SizeOfFile()) {
    MoveTo(0, os::SeekOrigin::End);
  } else {
    MoveTo(next);
  }
}

int32_t ArchiveReader::FindBlockOfType(uint8_t type) {
  for (uint32_t count = 1;; count++) {
    if (count % 128 == 0) gErrors.PollUserBreak();
    int32_t size = ReadNextHeader();
    if (size == 0) return 0;
    if (lastBlockType_ == kEndBlock && type != kEndBlock) return 0;
    if (lastBlockType_ == type) return size;
    SkipToNextHeader();
  }
}

int32_t ArchiveReader::FindServiceBlock(const char* name) {
  for (;;) {
    int32_t size = ReadNextHeader();
    if (size == 0 || lastBlockType_ == kEndBlock) return 0;
    if (lastBlockType_ == kServiceBlock && strcmp(serviceHead_.ItemName, name) == 0) return size;
    SkipToNextHeader();
  }
}

bool ArchiveReader::IsFolderItem() const {
  return (fileHead_.HeaderFlags & kFileDirectoryMask) == kFileDirectoryMask;
}

bool ArchiveReader::IsLabelItem() const {
  return fileHead_.HostSystem <= kHostWindows && (fileHead_.Attributes & 0x08) != 0;
}

void ArchiveReader::FixForeignAttributes() {
  if (fileHead_.HostSystem > kHostWindows) fileHead_.Attributes = IsFolderItem() ? 0x10 : 0x20;
}

bool ArchiveReader::SwitchToNextVolume(PackedDataPipe& pipe, char commandLetter) {
  return kez::SwitchToNextVolume(*this, &pipe, commandLetter);
}

}  // namespace kez
