/*
 * Turns an existing archive into a list of byte ranges that a rewrite can copy without decoding.
 * ReadOldArchive takes the main header flags from the raw bytes, refuses the kinds it cannot
 * handle, then walks the block headers with an ArchiveReader: a file block starts an item, and
 * blocks directly behind it lengthen that item's range. During the walk a local ConsoleUi is
 * installed and gErrors collects failures; both are put back before the result is returned.
 */
#include "tools/kez/old_archive.h"

#include <cstring>

#include "archive/archive_reader.h"
#include "format/block_format.h"
#include "support/charset.h"
#include "support/error_text.h"
#include "support/file_access.h"
#include "tools/kez/commands.h"
#include "ui/console/console_ui.h"
#include "ui/error_reporter.h"
#include "ui/user_interface.h"

namespace kez::tool {

namespace {

// The main header's flags, read before the reader could ask for a password.
bool PeekMainFlags(const std::string& path, uint16_t& flags, std::string& error) {
  FileAccess file;
  file.SetReportErrors(false);
  if (!file.OpenExisting(path.c_str(), nullptr)) {
    error = "cannot open " + path + LastErrorSuffix();
    return false;
  }
  uint8_t head[kMarkerSize + 5];
  // A file too short for the marker and five more bytes ends here as well, before memcmp could
  // look at bytes that were not filled.
  if (file.ReadBytes(head, sizeof head) != static_cast<int32_t>(sizeof head) ||
      memcmp(head, kMarker, kMarkerSize) != 0) {
    error = path + " exists and is no KEZ archive (or a self-extracting one): kez leaves it alone; "
                   "remove it or choose another name";
    return false;
  }
  // Stored low byte first: the bytes 08 01 give 0x0108.
  flags = static_cast<uint16_t>(head[kMarkerSize + 3] | (head[kMarkerSize + 4] << 8));
  return true;
}

}  // namespace

// The first field that differs decides, so the order of the list matters: December 2020 against
// January 2021 gives -1 on the year, and the months are not compared.
int CompareTimes(const ArchiveTime& a, const ArchiveTime& b) {
  const int32_t ArchiveTime::*fields[] = {&ArchiveTime::year,   &ArchiveTime::month,  &ArchiveTime::day,
                                          &ArchiveTime::hour,   &ArchiveTime::minute, &ArchiveTime::second,
                                          &ArchiveTime::remainder};
  for (auto field : fields) {
    if (a.*field != b.*field) return a.*field < b.*field ? -1 : 1;
  }
  return 0;
}

bool ReadOldArchive(const std::string& path, OldArchive& archive, std::string& error) {
  uint16_t flags = 0;
  if (!PeekMainFlags(path, flags, error)) return false;
  const char* refusal = nullptr;
  if (flags & kMainVolume) refusal = "is part of a volume set";
  else if (flags & kMainEncryptedHeaders) refusal = "has encrypted headers";
  else if (flags & kMainLocked) refusal = "is locked";
  else if (flags & kMainOldComment) refusal = "has a comment of the older layout";
  if (refusal) {
    error = path + " " + refusal + " and cannot be updated in place: create it anew under another name";
    return false;
  }

  archive.solid = (flags & kMainSolid) != 0;
  ConsoleUi::Options options;
  options.neverAsk = true;
  ConsoleUi ui(options);
  SetUserInterface(&ui);
  ExtractCommand command;
  ArchiveReader reader(&command);
  bool ok = reader.OpenAsArchive(path.c_str(), nullptr) && reader.IsOpen();
  bool ended = false;
  OldItem* last = nullptr;
  while (ok) {
    // Stopping here leaves `ended` false, so an archive that breaks off without an end block
    // counts as damaged below.
    if (reader.ReadNextHeader() <= 0) break;
    uint64_t start = reader.CurrentBlockStart(), end = reader.NextBlockStart();
    if (reader.LastBlockType() == kEndBlock) {
      ended = true;
      break;
    }
    if (reader.LastBlockType() == kFileBlock) {
      OldItem item;
      item.name = LocalItemName(reader.FileHead());
      if (reader.FileHead().HeaderFlags & kFileUnicodeName) item.wideName = reader.FileHead().ItemWideName;
      item.folder = reader.IsFolderItem();
      item.modification = reader.FileHead().ModificationTime;
      item.offset = start;
      item.size = end - start;
      archive.items.push_back(item);
      // push_back may move the items, so the pointer is taken anew after each one.
      last = &archive.items.back();
    } else if (reader.LastBlockType() == kServiceBlock && strcmp(reader.ServiceHead().ItemName, "CMT") == 0 &&
               archive.items.empty() && !archive.hasComment) {
      archive.hasComment = true;
      archive.commentOffset = start;
      archive.commentSize = end - start;
    } else if (last && last->offset + last->size == start) {
      // An item at 100 with size 50 ends at 150; a block from 150 to 170 makes its size 70. A
      // block that does not start exactly there is left out.
      last->size = end - start + last->size;  // streams, security and the like go with their item
    }
    reader.SkipToNextHeader();
  }
  bool damaged = ok && (!ended || gErrors.Code() != 0 || ui.ErrorLineCount() > 0);
  // `ui` is a local object and must not stay installed after the return. The error code is cleared
  // so that a bad old archive does not count against later work.
  SetUserInterface(nullptr);
  gErrors.ResetCode();
  if (!ok || damaged) {
    error = path + (ok ? " is damaged" : " cannot be read as an archive") +
            ": kez leaves it alone; test it with kez t, or create the archive under another name";
    return false;
  }
  return true;
}

bool SameItemName(const OldItem& old, const std::string& name, const std::u16string& wideName) {
#ifdef _WIN32
  // One Unicode name is enough to compare both sides as wide text; the side without one is
  // converted from its ANSI form.
  if (!old.wideName.empty() || !wideName.empty()) {
    auto wideOf = [](const std::string& ansi) {
      std::vector<wchar16> wide(ansi.size() + 1, 0);
      AnsiToWide(ansi.c_str(), wide.data(), static_cast<int>(wide.size()));
      return std::u16string(wide.data());
    };
    return (old.wideName.empty() ? wideOf(old.name) : old.wideName) == (wideName.empty() ? wideOf(name) : wideName);
  }
#else
  (void)wideName;
#endif
  return old.name == name;
}

}  // namespace kez::tool
