// The extraction pass: walks every block of the archive (through all volumes
// of a set), and for every item decides whether and where to extract it,
// creates the folder or output file, moves the data through the pipe into the
// decoder or the stored copy, checks the CRC and restores the metadata.
// Archived names always become relative paths below the current directory.
#pragma once

#include <cstdint>
#include <string>

#include "archive/packed_data_pipe.h"
#include "os/filesystem.h"
#include "os/types.h"
#include "support/growable_array.h"
#include "ui/run_settings.h"
#include "unpack/lz_decoder.h"

namespace kez {

class ArchiveReader;

class ExtractionDriver {
 public:
  ExtractionDriver();
  ~ExtractionDriver();
  ExtractionDriver(const ExtractionDriver&) = delete;
  ExtractionDriver& operator=(const ExtractionDriver&) = delete;

  void ProcessArchives(ExtractCommand& command);
  void ProcessArchive(ExtractCommand& command, const char* name, const wchar16* wideName);
  // True to read the next block, false to stop this archive.
  bool ProcessItem(ExtractCommand& command, ArchiveReader& reader, int32_t headerSize);

  uint32_t ItemsExtracted() const { return itemsExtracted_; }

 private:
  bool ProcessFolder(ExtractCommand& command, ArchiveReader& reader, bool extract);
  // Notes the files of the archive's volume set, so that no item is written
  // over them.
  void NoteArchiveVolumes(ArchiveReader& reader, const char* name);
  bool IsArchiveVolume(ArchiveReader& reader, const char* name, const wchar16* wideName) const;
  void ProcessFile(ExtractCommand& command, ArchiveReader& reader, const char* name,
                   bool& extract, bool solidSkip);

  PackedDataPipe pipe_;
  LzDecoder decoder_;
  char driverPassword_[kPasswordSize] = {};
  uint32_t itemsExtracted_ = 0;
  bool stopAtNextItem_ = false;
  bool lastItemDone_ = false;
  uint32_t itemUnixMode_ = 0;  // of an item from a system with Unix modes, else 0
  std::string linkTarget_;     // the data of a link item, decoded
  std::string handOverData_;   // a small file decoded for ExtractCommand::FinishedFiles
  char itemDestName_[kMaxPath] = {};
  wchar16 itemDestWideName_[kMaxPath] = {};
  GrowableArray<os::FileIdentity> volumes_;
};

// Copies stored data: the whole packed data, but at most `size` bytes of it
// when size is not negative.
void CopyStored(PackedDataPipe& pipe, int64_t size);

// The extraction pass of a run over the archive attached to `modulePath`.
void RunExtraction(const char* modulePath);

// The same over any archive with a prepared command (the kez tool: test mode,
// a password, the archive's own name).
void RunExtraction(ExtractCommand& command);

}  // namespace kez
