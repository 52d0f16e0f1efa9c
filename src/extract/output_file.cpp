// Output files and the replace rules.
#include "extract/output_file.h"

#include <cstdio>
#include <cstring>

#include "os/error.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "support/charset.h"
#include "support/file_access.h"
#include "support/path_utils.h"
#include "support/text_copy.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

namespace {

constexpr char kLinkInPathText[] = "Skipped %s: a folder on its path is a link";
// Temporary outputs are named in this pattern beside the file they replace.
constexpr char kTemporaryPattern[] = "%s.kez%04x.tmp";
constexpr unsigned kTemporaryTries = 4096;

// Whether anything stands under the name, a dangling link included.
bool Occupied(const char* name, const wchar16* wideName) {
  return PathExists(name, wideName) || os::IsLink(name, wideName);
}

// The replace question for an existing `name`. The script's overwrite
// settings answer at once, whatever front end is installed; a front end that
// cannot ask leaves the answer at "N", which keeps the existing file.
char AskToReplace(char* buffer, const wchar16* wideName, uint32_t dosTime, uint64_t unpackedSize) {
  char answer = 'N';
  if (gSettings.OverwriteAll)
    answer = 'Y';
  else if (gSettings.SkipExisting)
    answer = 'N';
  else
    Ui().AskReplace(&answer, buffer, kMaxPath, dosTime, unpackedSize, wideName && wideName[0] ? wideName : nullptr);
  return answer;
}

// Creates the output under a fresh temporary name in the folder of `name`.
bool CreateTemporaryBeside(FileAccess& output, const char* name, const wchar16* wideName) {
  char folder[kMaxPath];
  FolderPartOf(name, folder, sizeof folder);
  wchar16 wideFolder[kMaxPath] = {};
  bool wide = wideName && wideName[0];
  if (wide) FolderPartOf(wideName, wideFolder, kMaxPath);
  for (unsigned n = 0; n < kTemporaryTries; n++) {
    char temporary[kMaxPath];
    int length = snprintf(temporary, sizeof temporary, kTemporaryPattern, folder, n);
    if (length < 0 || length >= static_cast<int>(sizeof temporary)) return false;
    wchar16 wideTemporary[kMaxPath] = {};
    if (wide) {
      char tail[32];
      snprintf(tail, sizeof tail, kTemporaryPattern, "", n);
      size_t folderLength = TextLength(wideFolder), tailLength = strlen(tail);
      if (folderLength + tailLength >= kMaxPath) return false;
      memcpy(wideTemporary, wideFolder, folderLength * sizeof(wchar16));
      for (size_t i = 0; i <= tailLength; i++) wideTemporary[folderLength + i] = static_cast<unsigned char>(tail[i]);
    }
    if (output.CreateExclusive(temporary, wide ? wideTemporary : nullptr)) return true;
    uint32_t error = os::LastError();
    if (error != os::kErrorAlreadyExists && error != os::kErrorFileExists) return false;
  }
  return false;
}

}  // namespace

bool LinkInPath(const char* name, const wchar16* wideName) {
  char part[kMaxPath];
  if (os::UseWideName(wideName)) {
    wchar16 widePart[kMaxPath];
    size_t length = TextLength(wideName);
    for (size_t i = 1; i < length && i < kMaxPath; i++) {
      if (!IsSeparator(wideName[i])) continue;
      memcpy(widePart, wideName, i * sizeof(wchar16));
      widePart[i] = 0;
      if (!WideToAnsi(widePart, part, sizeof part)) part[0] = 0;
      if (os::IsLink(part, widePart)) return true;
    }
    return false;
  }
  size_t length = strlen(name);
  for (const char* p = name; *p && static_cast<size_t>(p - name) < length; p = NextCharPos(gCodePage, p)) {
    if (!IsSeparator(*p) || p == name) continue;
    size_t n = static_cast<size_t>(p - name);
    if (n >= sizeof part) break;
    memcpy(part, name, n);
    part[n] = 0;
    if (os::IsLink(part, nullptr)) return true;
  }
  return false;
}

void ReportLinkInPath(const char* name) {
  gErrors.ReportError(kLinkInPathText, name);
  gErrors.RaiseCode(ExitCreateFailed);
}

bool CreateOutputFile(const ExtractCommand&, FileAccess* output, char* name, uint32_t dosTime,
                      uint64_t unpackedSize, bool* userSkipped, wchar16* wideName) {
  if (userSkipped) *userSkipped = false;
  bool aliasTried = false;
  bool replacing = false;
  for (;;) {
    // Checked again after a rename answer: the new name has its own path.
    if (LinkInPath(name, wideName)) {
      ReportLinkInPath(name);
      if (userSkipped) *userSkipped = true;
      return false;
    }
    if (!Occupied(name, wideName)) break;
    if (!aliasTried) {
      aliasTried = true;
      if (ReleaseShortAlias(name, wideName)) continue;
    }
    char buffer[kMaxPath];
    CopyBounded(buffer, name, sizeof buffer);
    char answer = AskToReplace(buffer, wideName, dosTime, unpackedSize);
    if (answer == 'Y') {
      replacing = true;
      break;
    }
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
    // "N", or anything a front end should not have said
    if (userSkipped) *userSkipped = true;
    return false;
  }

  bool link = replacing && os::IsLink(name, wideName);
  if (!output) {
    // A file or link stands where a folder goes: it is removed, a link
    // itself and never what it points to.
    if (!link) WriteAttributes(name, wideName, 0);
    if (RemoveFile(name, wideName)) return true;
    return link && os::RemoveFolder(name, wideName);
  }
  if (replacing && (link || !IsFolderAttr(ReadAttributes(name, wideName))))
    return CreateTemporaryBeside(*output, name, wideName);
  if (output->CreateExclusive(name, wideName)) return true;
  // Missing folders are created only after a first attempt failed.
  CreateParentFolders(name, wideName, true);
  return output->CreateExclusive(name, wideName);
}

bool CreateFreshOutputFile(FileAccess& output, const char* name, const wchar16* wideName) {
  const wchar16* wide = wideName && wideName[0] ? wideName : nullptr;
  if (LinkInPath(name, wide)) return false;
  return output.CreateExclusive(name, wide);
}

bool CommitOutputFile(FileAccess& output, const char* name, const wchar16* wideName) {
  if (strcmp(output.Name(), name) == 0) return true;
  const wchar16* temporaryWide = output.WideName()[0] ? output.WideName() : nullptr;
  if (os::MovePathReplacing(output.Name(), temporaryWide, name, wideName)) return true;
  // Some systems refuse to replace a read-only file: cleared for one more try
  // and set again when that fails too.
  uint32_t old = os::IsLink(name, wideName) ? kNoAttributes : ReadAttributes(name, wideName);
  if (old != kNoAttributes && (old & kAttrReadOnly) != 0 && WriteAttributes(name, wideName, old & ~kAttrReadOnly)) {
    if (os::MovePathReplacing(output.Name(), temporaryWide, name, wideName)) return true;
    WriteAttributes(name, wideName, old);
  }
  gErrors.ReportCreateFailure(name);
  gErrors.RaiseCode(ExitCreateFailed);
  WriteAttributes(output.Name(), temporaryWide, 0);
  RemoveFile(output.Name(), temporaryWide);
  return false;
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
