// The extraction driver. Map of this file:
//   RunExtraction, ProcessArchives, ProcessArchive   the pass and its archives
//   ProcessItem                                      one block of the archive
//   ProcessFolder, ProcessFile                       folder and file items
//   CopyStored                                       stored data
#include "extract/extraction_driver.h"

#include <cstdio>
#include <cstring>

#include "archive/archive_reader.h"
#include "archive/volume_switch.h"
#include "extract/finished_files.h"
#include "extract/metadata.h"
#include "extract/output_file.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "support/charset.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "support/text_copy.h"
#include "ui/error_reporter.h"
#include "ui/text_loader.h"
#include "ui/user_interface.h"

namespace kez {

namespace {

constexpr uint32_t kStoredCopyBlock = 65536;
// Pre-sizing: a header whose unpacked size is more than this many times its
// packed size (for stored data: more than its packed size), or implausibly
// large, reserves nothing.
constexpr uint64_t kPresizeFactor = 2048;
constexpr uint64_t kPresizeLimit = 100000000;
// Smaller files are not pre-sized: reserving their room costs more system
// calls than it saves.
constexpr uint64_t kPresizeMinimum = 1u << 20;
// The mask mode that matches full names and treats folders like files.
constexpr uint32_t kMatchFullName = 4;
constexpr char kHiddenPrefix[] = "__kez_";
// What a header without a size gives; such an item ends where its data ends.
constexpr uint64_t kUnknownUnpackedSize = uint64_t{kUnknownSizeHighPart} << 32;
constexpr char kArchiveItemText[] = "Skipped %s: it is the archive being read";

// The service data of the block just read, unpacked on request; the reader is
// moved back to the data before each use so it can be read twice.
class ReaderServiceSource : public ServiceDataSource {
 public:
  explicit ReaderServiceSource(ArchiveReader& reader)
      : reader_(reader), dataStart_(reader.ItemDataStart()) {}
  bool UnpackToMemory(GrowableArray<uint8_t>& bytes) override {
    reader_.MoveTo(static_cast<int64_t>(dataStart_));
    return reader_.UnpackServiceData(&bytes, nullptr);
  }
  bool UnpackToFile(FileAccess& output) override {
    reader_.MoveTo(static_cast<int64_t>(dataStart_));
    return reader_.UnpackServiceData(nullptr, &output);
  }

 private:
  ArchiveReader& reader_;
  uint64_t dataStart_;
};

const ArchiveTime* TimeIf(bool restore, const ArchiveTime& time) { return restore ? &time : nullptr; }

// Type bits of a Unix mode.
constexpr uint32_t kUnixTypeMask = 0xF000, kUnixFile = 0x8000, kUnixLink = 0xA000;
constexpr size_t kLinkTargetLimit = 4096;

// Small files handed over to be written elsewhere (ExtractCommand::
// FinishedFiles) are decoded to memory: at most this much.
constexpr uint64_t kHandOverLimit = 1u << 20;

void CaptureHandOverData(void* context, const uint8_t* data, uint32_t size) {
  std::string& bytes = *static_cast<std::string*>(context);
  // More than the header declared fails the size check anyway.
  if (bytes.size() + size <= kHandOverLimit + 1) bytes.append(reinterpret_cast<const char*>(data), size);
}

void CaptureLinkTarget(void* context, const uint8_t* data, uint32_t size) {
  std::string& target = *static_cast<std::string*>(context);
  if (target.size() + size <= kLinkTargetLimit) target.append(reinterpret_cast<const char*>(data), size);
}

// A link target stays inside the destination when it is relative and its
// ".." never climb above the destination from the link's own folder (the
// links already created there were held to the same rule).
bool TargetStaysInside(const char* name, const std::string& target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\' || target.find('\0') != std::string::npos ||
      target.size() >= kLinkTargetLimit)
    return false;
  int depth = 0;
  for (const char* p = name; *p; p++)
    if (IsSeparator(*p)) depth++;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string::npos) end = target.size();
    std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      depth++;
    }
    start = end + 1;
  }
  return true;
}

// Makes a link item a link. What already stands there is replaced only with
// -y (a folder never); a target outside the destination is refused.
bool CreateLinkItem(const char* name, const std::string& target) {
  if (!TargetStaysInside(name, target)) {
    gErrors.ReportError("%s: its link target leaves the destination; not created", name);
    gErrors.RaiseCode(ExitNonFatal);
    return false;
  }
  if (LinkInPath(name, nullptr)) {
    ReportLinkInPath(name);
    return false;
  }
  CreateParentFolders(name, nullptr, true);
  if (os::IsLink(name, nullptr) || PathExists(name)) {
    if (IsFolderAttr(ReadAttributes(name, nullptr)) && !os::IsLink(name, nullptr)) {
      gErrors.ReportError("%s: a folder stands where the link goes; not created", name);
      gErrors.RaiseCode(ExitNonFatal);
      return false;
    }
    if (!gSettings.OverwriteAll) {
      if (!gSettings.SkipExisting) {
        gErrors.ReportError("%s already exists; the link was not created (-y replaces it)", name);
        gErrors.RaiseCode(ExitNonFatal);
      }
      return false;
    }
    os::RemoveFile(name, nullptr);
  }
  if (!os::MakeSymbolicLink(name, target.c_str())) {
    gErrors.ReportCreateFailure(name);
    gErrors.RaiseCode(ExitCreateFailed);
    return false;
  }
  return true;
}

}  // namespace

ExtractionDriver::ExtractionDriver() : decoder_(pipe_) { decoder_.SetWindow(); }

ExtractionDriver::~ExtractionDriver() { WipeMemory(driverPassword_, sizeof driverPassword_); }

void ExtractionDriver::ProcessArchives(ExtractCommand& command) {
  pipe_.SetCommandLetter(command.CommandLetter);
  decoder_.SetFilterRunner(command.Filters);
  ProcessArchive(command, command.ArchiveName, command.ArchiveWideName[0] ? command.ArchiveWideName : nullptr);
  if (command.FinishedFiles) command.FinishedFiles->Flush();
  if (itemsExtracted_ == 0) gErrors.RaiseCode(ExitNonFatal);
}

void ExtractionDriver::ProcessArchive(ExtractCommand& command, const char* name, const wchar16* wideName) {
  ArchiveReader reader(&command);
  if (!reader.OpenExistingOrReport(name, wideName)) {
    gErrors.RaiseCode(ExitOpenFailed);
    return;
  }
  if (!reader.ValidateArchive(true)) {
    if (command.ReportNotArchive) {
      gErrors.ReportError(LoadText(TxtUnknownFormat));
      gErrors.RaiseCode(ExitFatalStop);
    } else if (HasExtension(name, "kez")) {
      gErrors.RaiseCode(ExitNonFatal);
    }
    return;
  }
  if (!reader.IsOpen()) return;
  // Headers and the data of small items are read in small pieces.
  reader.UseReadBuffer();
  if (!command.TestMode) NoteArchiveVolumes(reader, name);
  pipe_.StartArchive(reader.SizeOfFile());
  lastItemDone_ = false;
  stopAtNextItem_ = false;
  // A password given for encrypted headers serves for the data too.
  if (command.CommandPassword[0] != 0) CopyBounded(driverPassword_, command.CommandPassword, sizeof driverPassword_);
  for (;;) {
    int32_t size = reader.ReadNextHeader();
    if (!ProcessItem(command, reader, size)) break;
  }
}

bool ExtractionDriver::ProcessItem(ExtractCommand& command, ArchiveReader& reader, int32_t headerSize) {
  if (headerSize <= 0) {
    // The archive ends here, unless the last item goes on in the next volume.
    if (!pipe_.ContinuesInNextVolume()) return false;
    if (!SwitchToNextVolume(reader, nullptr, command.CommandLetter)) {
      gErrors.RaiseCode(ExitNonFatal);
      return false;
    }
    stopAtNextItem_ = false;
  }

  switch (reader.LastBlockType()) {
    case kFileBlock:
      break;
    case kOldAvBlock:
    case kOldSignBlock:
      stopAtNextItem_ = true;
      reader.SkipToNextHeader();
      return true;
    case kServiceBlock: {
      if (strcmp(reader.ServiceHead().ItemName, "AV") == 0) stopAtNextItem_ = true;
      if (lastItemDone_) {
        ReaderServiceSource source(reader);
        ApplyServiceData(reader.ServiceHead().ItemName, reader.ServiceHead().ServiceData.Data(),
                         reader.ServiceHead().ServiceData.Count(), source, itemDestName_,
                         itemDestWideName_[0] ? itemDestWideName_ : nullptr, command.RestoreSecurity);
      }
      reader.SkipToNextHeader();
      return true;
    }
    case kEndBlock:
      if (!reader.NextVolumeFollows()) return false;
      if (!SwitchToNextVolume(reader, nullptr, command.CommandLetter)) {
        gErrors.RaiseCode(ExitNonFatal);
        return false;
      }
      stopAtNextItem_ = false;
      // The loop reads the block the switch has found once more.
      reader.SeekToCurrentBlock();
      return true;
    default:
      reader.SkipToNextHeader();
      return true;
  }

  // A file or folder item.
  lastItemDone_ = false;
  if (stopAtNextItem_) return false;
  const FileHeader& head = reader.FileHead();

  char name[kMaxPath];
  OemToAnsiText(head.ItemName, name, kMaxPath);
  bool selected = MatchesMask(command.FileMask, name, kMatchFullName) &&
                  strncmp(NamePartOf(name), kHiddenPrefix, sizeof kHiddenPrefix - 1) != 0;
  wchar16 wideName[kMaxPath] = {};
  bool unicode = (head.HeaderFlags & kFileUnicodeName) != 0;
  if (unicode) {
    SafeRelativeName(head.ItemWideName, wideName);
    // The wide name can hold characters the OEM name could not; use it for
    // the 8-bit name too when the ANSI page can show it. A name archived as
    // its bytes is those bytes where names are bytes.
    char converted[kMaxPath];
    if (command.ByteNames && head.HostSystem == kHostUnix && IsByteNameOf(head.ItemName, head.ItemWideName))
      CopyBounded(name, head.ItemName, kMaxPath);
    else if (WideToAnsi(wideName, converted, kMaxPath) && IsCreatableName(converted))
      CopyBounded(name, converted, kMaxPath);
  }
  SafeRelativeName(name, name);
  if (selected && command.SelectItem && !command.SelectItem(command.SelectContext, name)) selected = false;

  if (reader.IsLabelItem()) return true;
  if (head.HeaderFlags & kFileVersionSuffix) selected = false;
  itemUnixMode_ = command.UnixModes && head.HostSystem == kHostUnix ? head.Attributes : 0;
  reader.FixForeignAttributes();

  pipe_.NoteItemContinues((head.HeaderFlags & kFileContinuesInNext) != 0);
  reader.SeekToItemData();

  bool solidSkip = false;
  bool extract = false;
  if (!selected && reader.IsSolid()) solidSkip = true;
  if (selected || solidSkip) {
    if (!Ui().ShowFileStart(name, solidSkip)) return false;

    if ((head.HeaderFlags & kFileEncrypted) && driverPassword_[0] == 0) {
      if (!Ui().AskPassword(PasswordMode::FileData, name, driverPassword_, kPasswordSize,
                           unicode && wideName[0] ? wideName : nullptr)) {
        // Written even though the prompt's cancel has already stopped the run.
        char line[kMaxPath + 64];
        snprintf(line, sizeof line, LoadText(TxtWrongPassword), name);
        Ui().AddErrorLine(line);
        return false;
      }
    }

    CopyBounded(itemDestName_, name, kMaxPath);
    if (unicode)
      WideCopy(itemDestWideName_, wideName);
    else
      itemDestWideName_[0] = 0;
    extract = !solidSkip && (head.HeaderFlags & kFileContinuedFromPrevious) == 0;
    if (head.UnpackVersion != 29 && head.UnpackVersion != 36 && head.Method != kMethodStored) {
      gErrors.ReportError(LoadText(TxtUnknownMethod), name);
      extract = false;
      gErrors.RaiseCode(ExitNonFatal);
    }

    if (reader.IsFolderItem()) return ProcessFolder(command, reader, extract);
    ProcessFile(command, reader, name, extract, solidSkip);
  }

  if (pipe_.NextVolumeMissing()) {
    gErrors.RaiseCode(ExitNonFatal);
    return false;
  }
  if (!reader.IsOpen()) return false;
  if (!extract && !reader.IsSolid()) reader.SkipToNextHeader();
  return true;
}

bool ExtractionDriver::ProcessFolder(ExtractCommand& command, ArchiveReader& reader, bool extract) {
  if (!extract) return true;
  itemsExtracted_++;
  if (command.TestMode) return true;
  const FileHeader& head = reader.FileHead();
  const wchar16* wide = itemDestWideName_[0] ? itemDestWideName_ : nullptr;
  if (LinkInPath(itemDestName_, wide)) {
    ReportLinkInPath(itemDestName_);
    return true;
  }
  if (os::IsLink(itemDestName_, wide)) {
    // A link under the folder's name is replaced like a file, or kept, and
    // then the items below it are skipped; it is never followed.
    bool skipped = false;
    if (!CreateOutputFile(command, nullptr, itemDestName_, head.DosTime, 0, &skipped, itemDestWideName_)) {
      if (!skipped) {
        gErrors.ReportError(LoadText(TxtCannotCreateFolder), itemDestName_);
        gErrors.RaiseCode(ExitCreateFailed);
      }
      return true;
    }
    wide = itemDestWideName_[0] ? itemDestWideName_ : nullptr;
  }
  int result = CreateFolder(itemDestName_, wide, head.Attributes);
  bool existed = false;
  if (result != kFolderCreated) {
    existed = PathExists(itemDestName_, wide);
    if (existed && !IsFolderAttr(ReadAttributes(itemDestName_, wide))) {
      // A file stands where the folder goes: the replace prompt decides.
      bool skipped = false;
      CreateOutputFile(command, nullptr, itemDestName_, head.DosTime, 0, &skipped, itemDestWideName_);
      wide = itemDestWideName_[0] ? itemDestWideName_ : nullptr;
      existed = false;
    }
    CreateParentFolders(itemDestName_, wide, true);
    result = CreateFolder(itemDestName_, wide, head.Attributes);
  }
  if (result == kFolderCreated) {
    lastItemDone_ = true;
  } else if (existed) {
    WriteAttributes(itemDestName_, wide, head.Attributes);
    lastItemDone_ = true;
  } else {
    gErrors.ReportError(LoadText(TxtCannotCreateFolder), itemDestName_);
    gErrors.RaiseCode(ExitCreateFailed);
  }
  if (lastItemDone_)
    StampFolderByPath(itemDestName_, TimeIf(command.RestoreTimes[0], head.ModificationTime),
                      TimeIf(command.RestoreTimes[1], head.CreationTime),
                      TimeIf(command.RestoreTimes[2], head.AccessTime), wide);
  return true;
}

void ExtractionDriver::ProcessFile(ExtractCommand& command, ArchiveReader& reader, const char* name,
                                   bool& extract, bool solidSkip) {
  const FileHeader& head = reader.FileHead();
  FileAccess output;
  // A link's data is its target: decoded to memory, then made a link.
  bool link = (itemUnixMode_ & kUnixTypeMask) == kUnixLink && !command.TestMode;
  bool testOnly = command.TestMode || link;
  linkTarget_.clear();
  // Most items go where nothing stands yet: one call creates them. Anything
  // else (an existing file, the archive itself, missing folders, a link on
  // the way) takes the careful path.
  bool fresh = extract && !testOnly && CreateFreshOutputFile(output, itemDestName_, itemDestWideName_);
  if (extract && !testOnly && !fresh && IsArchiveVolume(reader, itemDestName_, itemDestWideName_)) {
    gErrors.ReportError(kArchiveItemText, itemDestName_);
    gErrors.RaiseCode(ExitCreateFailed);
    extract = false;
  }
  if (extract && !testOnly && !fresh) {
    bool skipped = false;
    if (!CreateOutputFile(command, &output, itemDestName_, head.DosTime, head.FullUnpackedSize, &skipped,
                          itemDestWideName_)) {
      extract = false;
      if (!skipped) {
        gErrors.ReportCreateFailure(itemDestName_);
        gErrors.RaiseCode(ExitCreateFailed);
        if (!IsCreatableName(itemDestName_)) {
          // A name the file system refused: once more under its repaired form.
          RepairName(itemDestName_, true);
          itemDestWideName_[0] = 0;
          CreateParentFolders(itemDestName_, nullptr, true);
          if (CreateOutputFile(command, &output, itemDestName_, head.DosTime, head.FullUnpackedSize, &skipped,
                               nullptr))
            extract = true;
          else
            gErrors.ReportCreateFailure(itemDestName_);
        }
      }
    } else if (IsArchiveVolume(reader, itemDestName_, itemDestWideName_)) {
      // A rename answer that names the archive itself.
      output.CloseAndRemove();
      gErrors.ReportError(kArchiveItemText, itemDestName_);
      gErrors.RaiseCode(ExitCreateFailed);
      extract = false;
    }
  }
  if (!extract && reader.IsSolid()) {
    // Decoded without writing, to keep the solid stream's state.
    solidSkip = true;
    testOnly = true;
    extract = true;
  }
  if (!extract) return;

  if (!solidSkip) {
    if (!testOnly && output.IsCharOrPipe()) gErrors.FailOnWrite(name);
    itemsExtracted_++;
  }

  pipe_.StartItemData(head.FullPackedSize);
  bool encrypted = (head.HeaderFlags & kFileEncrypted) != 0;
  pipe_.SetEncryption(encrypted ? head.UnpackVersion : 0, driverPassword_,
                      (head.HeaderFlags & kFileSalt) ? head.Salt : nullptr, head.UnpackVersion >= 36);
  uint64_t packed = head.FullPackedSize, unpacked = head.FullUnpackedSize;
  bool sizeKnown = unpacked != kUnknownUnpackedSize;
  // The mode goes on the open file, before a replacement is renamed into
  // place, so the name is never looked up again.
  bool unixFile =
      (itemUnixMode_ & kUnixTypeMask) == kUnixFile || (itemUnixMode_ != 0 && (itemUnixMode_ & kUnixTypeMask) == 0);
  // A small new file is decoded to memory and, once checked, handed over to
  // be written while the next item is decoded.
  bool handOver = fresh && command.FinishedFiles != nullptr && !testOnly && !solidSkip && sizeKnown &&
                  unpacked <= kHandOverLimit && unixFile;
  handOverData_.clear();
  pipe_.SetFiles(&reader, &output);
  if (handOver)
    pipe_.SetTestMode(true, CaptureHandOverData, &handOverData_);
  else
    pipe_.SetTestMode(testOnly, solidSkip ? nullptr : link ? CaptureLinkTarget : command.ItemData,
                      link ? static_cast<void*>(&linkTarget_) : command.ItemDataContext);
  pipe_.SetUnpackedCrcSkipped(solidSkip);

  uint64_t presizeFactor = head.Method == kMethodStored ? 1 : kPresizeFactor;
  if (!testOnly && sizeKnown && unpacked >= kPresizeMinimum && !reader.DamagedHeaderSeen() &&
      packed >= (unpacked + presizeFactor - 1) / presizeFactor &&
      (unpacked < kPresizeLimit || reader.SizeOfFile() > packed))
    output.PresetSize(unpacked);

  if ((head.HeaderFlags & kFileContinuedFromPrevious) == 0) {
    if (head.Method == kMethodStored) {
      CopyStored(pipe_, static_cast<int64_t>(unpacked));
    } else {
      decoder_.TargetSize = static_cast<int64_t>(unpacked);
      decoder_.Decode(head.UnpackVersion, (head.HeaderFlags & kFileSolid) != 0);
    }
  }
  if (reader.IsOpen()) reader.SkipToNextHeader();

  // After a volume switch the record is the last part's header, whose CRC is
  // the whole item's.
  // The CRC does not cover the length: an item that ends early (or whose
  // header claims more than its data holds) is damaged too.
  bool damaged = false;
  bool sizeMatches = !sizeKnown || pipe_.UnpackedWritten() == unpacked;
  if (!solidSkip && (pipe_.UnpackedCrc() != reader.FileHead().DataCrc || !sizeMatches)) {
    gErrors.ReportError(LoadText(encrypted ? TxtEncryptedCrcFailed : TxtCrcFailed), name);
    gErrors.RaiseCode(ExitDataDamaged);
    damaged = true;
  }
  if (link && extract && !solidSkip && !damaged) {
    lastItemDone_ = CreateLinkItem(itemDestName_, linkTarget_);
    return;
  }
  if (testOnly || damaged) return;  // the output, still open, is removed

  if (handOver) {
    SystemFileTimes times = FileTimesOf(TimeIf(command.RestoreTimes[0], head.ModificationTime),
                                        TimeIf(command.RestoreTimes[1], head.CreationTime),
                                        TimeIf(command.RestoreTimes[2], head.AccessTime));
    if (command.FinishedFiles->TakeFile(output, handOverData_, times, itemUnixMode_ & 0777)) {
      lastItemDone_ = true;
      return;
    }
    output.WriteBytes(handOverData_.data(), static_cast<uint32_t>(handOverData_.size()));
  }
  FinishExtractedFile(output, TimeIf(command.RestoreTimes[0], head.ModificationTime),
                      TimeIf(command.RestoreTimes[1], head.CreationTime),
                      TimeIf(command.RestoreTimes[2], head.AccessTime), head.Attributes,
                      unixFile ? (itemUnixMode_ & 0777) | kUnixModeGiven : 0);
  if (!CommitOutputFile(output, itemDestName_, itemDestWideName_[0] ? itemDestWideName_ : nullptr)) return;
  lastItemDone_ = true;
}

void ExtractionDriver::NoteArchiveVolumes(ArchiveReader& reader, const char* name) {
  volumes_.Clear();
  os::FileIdentity identity;
  if (os::IdentityOfHandle(reader.Handle(), &identity)) volumes_.Push(identity);
  // The further volumes under either naming scheme, as far as they exist.
  for (bool oldNumbering : {false, true}) {
    char volume[kMaxPath];
    CopyBounded(volume, name, kMaxPath);
    while (AdvanceVolumeName(volume, oldNumbering) && os::IdentityOfPath(volume, nullptr, &identity)) {
      bool known = false;
      for (size_t i = 0; i < volumes_.Count(); i++) known |= volumes_[i] == identity;
      if (known) break;
      volumes_.Push(identity);
    }
  }
}

bool ExtractionDriver::IsArchiveVolume(ArchiveReader& reader, const char* name, const wchar16* wideName) const {
  os::FileIdentity identity, current;
  if (!os::IdentityOfPath(name, wideName && wideName[0] ? wideName : nullptr, &identity)) return false;
  if (reader.IsOpen() && os::IdentityOfHandle(reader.Handle(), &current) && current == identity) return true;
  for (size_t i = 0; i < volumes_.Count(); i++)
    if (volumes_[i] == identity) return true;
  return false;
}

void CopyStored(PackedDataPipe& pipe, int64_t size) {
  HeapBuffer<uint8_t> buffer(kStoredCopyBlock);
  for (;;) {
    int32_t n = pipe.ReadPacked(buffer.Data(), static_cast<int32_t>(kStoredCopyBlock));
    if (n <= 0) break;
    int64_t count = n;
    if (size >= 0 && count >= size) count = size;
    pipe.WriteUnpacked(buffer.Data(), static_cast<uint32_t>(count));
    if (size >= 0) size -= count;
  }
}

void RunExtraction(ExtractCommand& command) {
  StartArchivePass();
  // Every name below the current folder is reached from its handle from now
  // on, never through a link (the per-part link checks stay as well).
  os::BeginFolderWalk();
  {
    ExtractionDriver driver;
    driver.ProcessArchives(command);
  }
  os::EndFolderWalk();
}

void RunExtraction(const char* modulePath) {
  ExtractCommand command;
  CopyBounded(command.ArchiveName, modulePath, kMaxPath);
  RunExtraction(command);
  WipeMemory(command.CommandPassword, sizeof command.CommandPassword);
}

}  // namespace kez
