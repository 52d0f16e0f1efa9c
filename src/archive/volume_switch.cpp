#include "archive/volume_switch.h"

#include <cstring>

#include "archive/archive_reader.h"
#include "archive/packed_data_pipe.h"
#include "support/charset.h"
#include "support/path_utils.h"
#include "support/text_copy.h"
#include "ui/error_reporter.h"
#include "ui/text_loader.h"
#include "ui/user_interface.h"

namespace kez {

bool SwitchToNextVolume(ArchiveReader& reader, PackedDataPipe* pipe, char commandLetter) {
  // A reader closed after a failed check of an encrypted header reads nothing
  // more, in this volume or the next (it has no position to note either).
  if (!reader.IsOpen()) return false;
  const FileHeader& current = reader.ItemHead();
  bool continues = reader.AtItemBlock() && (current.HeaderFlags & kFileContinuesInNext) != 0;
  uint8_t continuedType = static_cast<uint8_t>(reader.LastBlockType());

  if (pipe != nullptr && continues && current.UnpackVersion >= 20 && current.DataCrc != 0xFFFFFFFFu &&
      current.DataCrc != pipe->PackedCrc())
    gErrors.ReportError(LoadText(TxtPackedCrcFailed), OemToAnsiStatic(current.ItemName));

  uint64_t position = reader.CurrentPosition();
  bool newNumbering = (reader.MainHead().HeaderFlags & kMainNewNumbering) != 0;
  char currentName[kMaxPath];
  CopyBounded(currentName, reader.Name(), kMaxPath);
  reader.CloseFile();

  char nextName[kMaxPath];
  CopyBounded(nextName, currentName, kMaxPath);
  AdvanceVolumeName(nextName, !newNumbering);
  bool opened = reader.OpenExisting(nextName, nullptr);
  bool firstFailure = true;
  while (!opened) {
    if (firstFailure) {
      firstFailure = false;
      // A set named by the older scheme although its header says otherwise.
      char oldStyle[kMaxPath];
      CopyBounded(oldStyle, currentName, kMaxPath);
      AdvanceVolumeName(oldStyle, true);
      if (strcmp(oldStyle, nextName) != 0 && reader.OpenExisting(oldStyle, nullptr)) {
        CopyBounded(nextName, oldStyle, kMaxPath);
        opened = true;
        break;
      }
    }
    if (!Ui().AskNextVolume(nextName, kMaxPath)) break;
    opened = reader.OpenExisting(nextName, nullptr);
  }

  if (!opened) {
    gErrors.ReportError(LoadText(TxtVolumeAbsent));
    if (reader.OpenExisting(currentName, nullptr)) reader.MoveTo(static_cast<int64_t>(position));
    return false;
  }

  reader.ValidateArchiveOrStop(true);
  // The same failure right after the new volume's main header: the check has
  // been reported and the volume closed.
  if (!reader.IsOpen()) return false;
  Ui().ShowVolumeStart(commandLetter, nextName);

  if (continues)
    reader.FindBlockOfType(continuedType);
  else
    reader.ReadNextHeader();
  // An encrypted header that failed its check on the way (the look after the
  // main header stops at the first block that is not a service block; the
  // search may go further) has been reported and has closed the volume.
  if (!reader.IsOpen()) return false;
  if (reader.LastBlockType() == kFileBlock) {
    reader.FixForeignAttributes();
    reader.SeekToItemData();
  }

  if (pipe != nullptr) {
    const FileHeader& next = reader.ItemHead();
    bool itemFound = reader.AtItemBlock();
    bool continuesFurther =
        reader.LastBlockType() != kEndBlock && itemFound && (next.HeaderFlags & kFileContinuesInNext) != 0;
    pipe->StartNextPart(itemFound ? next.FullPackedSize : 0, continuesFurther, reader.SizeOfFile());
  }
  return true;
}

}  // namespace kez
