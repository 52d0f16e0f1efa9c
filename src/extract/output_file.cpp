// Output files and the replace rules.
#include "extract/output_file.h"

#include <cstdio>
#include <cstring>

#include "os/filesystem.h"
#include "support/file_access.h"
#include "support/path_utils.h"
#include "support/text_copy.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

namespace {


// The replace question for an existing `name`. The script's overwrite
// settings answer at once, whatever front end is installed; a front end that
// cannot ask leaves the answer at "N", which keeps the existing file.
char AskToReplace(char* buffer, const char* name, const wchar16* wideName, uint32_t dosTime,
                  uint64_t unpackedSize) {
  char answer = 'N';
  if (gSettings.OverwriteAll)
    answer = 'Y';
  else if (gSettings.SkipExisting)
    answer = 'N';
  else
    Ui().AskReplace(&answer, buffer, kMaxPath, dosTime, unpackedSize);
  // A read-only file can be replaced only after its attributes are cleared.
  if (answer == 'Y') WriteAttributes(name, wideName, 0);
  return answer;
}

}  // namespace

bool CreateOutputFile(const ExtractCommand&, FileAccess* output, char* name, uint32_t dosTime,
                      uint64_t unpackedSize, bool* userSkipped, wchar16* wideName) {
  bool skippedByUser = false;
  if (userSkipped) *userSkipped = false;
  bool aliasTried = false;
  while (PathExists(name, wideName)) {
    if (!aliasTried) {
      aliasTried = true;
      if (ReleaseShortAlias(name, wideName)) continue;
    }
    char buffer[kMaxPath];
    CopyBounded(buffer, name, sizeof buffer);
    char answer = AskToReplace(buffer, name, wideName, dosTime, unpackedSize);
    if (answer == 'Y') break;
    if (answer == 'R') {
      buffer[kMaxPath - 1] = 0;
      if (NamePartOf(buffer) == buffer) {
        // A bare name keeps the item in its folder.
        char* part = NamePartOf(name);
        CopyBounded(part, buffer, kMaxPath - static_cast<size_t>(part - name));
      } else {
        CopyBounded(name, buffer, kMaxPath);
      }
      if (wideName) wideName[0] = 0;
      continue;
    }
    if (answer == 'C') gErrors.Terminate(ExitCancelled);
    skippedByUser = true;  // "N", or anything a front end should not have said
    break;
  }
  if (skippedByUser) {
    if (userSkipped) *userSkipped = true;
    return false;
  }

  if (output && output->CreateNew(name, wideName)) return true;
  // Missing folders are created only after a first attempt failed.
  WriteAttributes(name, wideName, 0);
  CreateParentFolders(name, wideName, true);
  if (output) return output->CreateNew(name, wideName);
  return RemoveFile(name, wideName);
}

bool ReleaseShortAlias(const char* name, const wchar16* wideName) {
  FoundFile found;
  if (!FindSingle(name, wideName, found)) return false;
  if (!found.name[0] || !found.shortName[0]) return false;
  const char* longPart = NamePartOf(found.name);
  if (CompareNoCase(longPart, found.shortName) == 0) return false;
  if (CompareNoCase(NamePartOf(name), found.shortName) != 0) return false;

  char folder[kMaxPath];
  FolderPartOf(name, folder, sizeof folder);
  char temporary[kMaxPath];
  bool haveTemporary = false;
  for (int n = 0; n < 10000; n += 123) {
    int length = snprintf(temporary, sizeof temporary, "%srtmp%d", folder, n);
    if (length < 0 || length >= static_cast<int>(sizeof temporary)) return false;
    if (!PathExists(temporary)) {
      haveTemporary = true;
      break;
    }
  }
  if (!haveTemporary) return false;

  char longName[kMaxPath];
  int length = snprintf(longName, sizeof longName, "%s%s", folder, longPart);
  if (length < 0 || length >= static_cast<int>(sizeof longName)) return false;
  if (!os::MovePath(longName, nullptr, temporary, nullptr)) return false;

  // While the placeholder holds the old alias, the renamed-back file gets a
  // new one.
  FileAccess placeholder;
  bool placeholderCreated = false;
  if (!PathExists(name)) placeholderCreated = placeholder.CreateNew(name, nullptr);
  bool restored = os::MovePath(temporary, nullptr, longName, nullptr);
  if (placeholderCreated) {
    placeholder.CloseFile();
    placeholder.CloseAndRemove();
  }
  // Never leave the unrelated file under the temporary name when a second try
  // can bring it back.
  if (!restored) os::MovePath(temporary, nullptr, longName, nullptr);
  return true;
}

}  // namespace kez
