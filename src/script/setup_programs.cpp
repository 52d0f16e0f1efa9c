// Setup and Presetup programs, temporary mode and Delete.
#include "script/setup_programs.h"

#include <cstdio>
#include <cstring>

#include "os/error.h"
#include "os/filesystem.h"
#include "os/process.h"
#include "script/install_script.h"
#include "support/charset.h"
#include "support/path_utils.h"

namespace kez {

namespace {

// Upper bound of the numbered names tried (temporary folders, rename targets),
// so that a file system that reports every name as taken cannot hold the run.
constexpr int kMaxNumberedNames = 100000;

void CopyBounded(char* out, size_t capacity, const char* text) {
  size_t n = strlen(text);
  if (n >= capacity) n = capacity - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

bool HasExeExtension(const char* name) {
  const char* extension = ExtensionOf(name);
  return extension != nullptr && CompareNoCase(extension, ".exe") == 0;
}

}  // namespace

// ---- Setup and Presetup ----------------------------------------------------

char* SplitSetupCommand(char* text, char* parameters) {
  // Scanning from the start: a quoted part runs to the next quote, which
  // becomes a space; the first space outside quotes ends the name; so does a
  // character directly followed by a slash, the slash then starting the
  // parameters.
  char* program = text[0] == '"' ? text + 1 : text;
  parameters[0] = 0;
  bool inQuotes = false;
  for (char* p = text; *p != 0; p++) {
    if (inQuotes) {
      if (*p != '"') continue;
      *p = ' ';
      inQuotes = false;
    } else if (*p == '"') {
      inQuotes = true;
      continue;
    }
    if (*p == ' ') {
      *p = 0;
      CopyBounded(parameters, kMaxPath, p + 1);
      break;
    }
    if (p[1] == '/') {
      CopyBounded(parameters, kMaxPath, p + 1);
      p[1] = 0;
      break;
    }
  }
  return program;
}

SetupResult RunSetupProgram(UserInterface& ui, char* text, bool presetup,
                            const RunSettings& settings) {
  if (strlen(text) >= static_cast<size_t>(kSetupTextLimit) || text[0] == 0)
    return SetupResult::Skipped;

  char parameters[kMaxPath];
  char* program = SplitSetupCommand(text, parameters);
  if (settings.SetupParameters[0] != 0)
    CopyBounded(parameters, kMaxPath, settings.SetupParameters);

  const char* verb = HasExtension(program, "inf") ? "Install" : nullptr;
  char name[kMaxPath];
  CopyBounded(name, sizeof name, program);
  if (PathExists(name)) {
    FullPathOf(program, name, sizeof name);
  } else if (presetup) {
    char withExe[kMaxPath + 4];
    snprintf(withExe, sizeof withExe, "%s.exe", name);
    if (!PathExists(withExe)) return SetupResult::Skipped;
  }

  os::StartRequest request;
  request.program = name;
  request.parameters = parameters;
  request.verb = verb;
  os::ProcessHandle process = os::kNoProcess;
  if (!os::StartProgram(request, &process)) {
    // Once more as written, with the shell's own error message allowed.
    request.program = text;
    request.showErrors = true;
    if (!os::StartProgram(request, &process)) return SetupResult::StartFailed;
  }

  bool hidden = false;
  if (settings.TempMode || presetup) {
    hidden = ui.HideDialogForWait();
    os::WaitForProgramIdle(process, 2000);
    WaitForProcess(process);
  }
  os::CloseProcess(process);
  // A document opens in a viewer that may not be the process started; give it
  // time (in temporary mode, before its folder is removed).
  if (!HasExeExtension(name)) os::Sleep(presetup ? 200 : settings.TempMode ? 7000 : 1000);
  if (hidden) ui.ShowDialogAgain();
  return SetupResult::Started;
}

void WaitForProcess(os::ProcessHandle process) {
  while (os::WaitForProcessEnd(process, 10) != 0) os::DiscardOneMessage();
}

// ---- Temporary mode --------------------------------------------------------

void PrepareTempFolder(UserInterface& ui, const char* value, const char* field0,
                       const char* field1, RunSettings& settings) {
  char base[kMaxPath];
  if (!os::TemporaryFolder(base, sizeof base)) base[0] = 0;
  size_t length = strlen(base);
  if (length > 0 && !IsSeparator(base[length - 1]) && length + 1 < sizeof base) {
    base[length++] = '\\';
    base[length] = 0;
  }
  char name[kMaxPath + 32];
  for (int n = 0; n < kMaxNumberedNames; n++) {
    snprintf(name, sizeof name, "%s%s%d", base, kTempFolderPrefix, n);
    if (!PathExists(name)) break;
  }
  name[kMaxPath - 1] = 0;
  ui.SetDestinationText(name);

  if (value[0] == 0 || settings.SilentFromCommandLine) return;
  char question[kScriptBufferSize];
  const char* title = "";
  question[0] = 0;
  if (strchr(value, ',') == nullptr) {
    const char* at = strchr(value, '@');
    if (at != nullptr && at[1] != 0) {
      size_t n = static_cast<size_t>(at - value);
      memcpy(question, value, n);
      question[n] = 0;
      title = at + 1;
    }
  }
  if (title[0] == 0) {
    CopyBounded(question, sizeof question, field0);
    title = field1;
  }
  DecodeEscapes(question);
  question[kTempQuestionLimit] = 0;
  if (ui.ShowMessageBox(question, title, MessageBoxKind::YesNo) != MessageBoxResult::Yes) {
    settings.TempModeDeclined = true;
    ui.SetStopState(StopCancelled);
    ui.EndStartDialog(1);
  }
}

bool CreateTempFolder(UserInterface& ui, char* destination) {
  // The folder part, and the number after the prefix of the name part.
  char folder[kMaxPath];
  CopyBounded(folder, sizeof folder, destination);
  char* namePart = NamePartOf(folder);
  int first = 0;
  if (CompareNoCase(namePart, kTempFolderPrefix, sizeof kTempFolderPrefix - 1) == 0) {
    const char* digits = namePart + sizeof kTempFolderPrefix - 1;
    while (*digits >= '0' && *digits <= '9' && first < kMaxNumberedNames)
      first = first * 10 + (*digits++ - '0');
  }
  *namePart = 0;
  char name[kMaxPath + 32];
  for (int n = first; n < first + kMaxNumberedNames; n++) {
    snprintf(name, sizeof name, "%s%s%d", folder, kTempFolderPrefix, n);
    if (strlen(name) >= static_cast<size_t>(kMaxPath)) return false;
    if (os::MakeFolder(name, nullptr)) {
      if (strcmp(name, destination) != 0) {
        strcpy(destination, name);
        ui.SetDestinationText(destination);
      }
      return true;
    }
    uint32_t error = os::LastError();
    if (error != os::kErrorAlreadyExists && error != os::kErrorFileExists) return false;
  }
  return false;
}

void RemoveTempFolder(const RunSettings& settings) {
  if (settings.TempModeDeclined) return;
  char current[kMaxPath];
  if (!os::GetCurrentFolder(current, sizeof current)) return;
  const char* last = NamePartOf(current);
  if (CompareNoCase(last, kTempFolderPrefix, sizeof kTempFolderPrefix - 1) != 0) return;
  if (!os::SetCurrentFolder("..")) return;
  os::DeleteFolderTree(current);
}

// ---- Delete ----------------------------------------------------------------

bool IsRootFolder(const char* path) {
  char root[kMaxPath];
  RootOfPath(path, root);
  size_t length = strlen(path);
  return length < 4 || length <= strlen(root);
}

void DeleteByMask(const char* mask) {
  char current[kMaxPath];
  if (!os::GetCurrentFolder(current, sizeof current)) return;
  char pattern[kMaxPath];
  size_t length = strlen(current);
  bool separator = length > 0 && IsSeparator(current[length - 1]);
  if (snprintf(pattern, sizeof pattern, "%s%s%s", current, separator ? "" : "\\", mask) >=
      static_cast<int>(sizeof pattern))
    return;
  bool nt4 = os::WindowsNtMajorVersion() == 4;
  bool nt = os::WindowsNtMajorVersion() != 0;

  FileSearch search;
  search.SetMask(pattern);
  FoundFile found;
  while (search.NextMatch(found)) {
    const wchar16* wide = found.wideName[0] != 0 ? found.wideName : nullptr;
    WriteAttributes(found.name, wide, os::kAttrNormal);
    if (found.isFolder && !nt4) {
      // A wildcard in a drive root would reach every folder of the drive.
      if (IsRootFolder(current) && HasWildcards(mask)) break;
      os::DeleteFolderTree(found.name);
    }
    if (!PathExists(found.name, wide) || RemoveFile(found.name, wide)) continue;
    // In use: out of the way under a free name, gone at the next restart.
    // A name with characters outside the ANSI code page moves by its wide
    // form.
    char moved[kMaxPath + 32];
    wchar16 movedWide[kMaxPath + 32];
    bool free = false;
    for (int n = 0; n < kMaxNumberedNames && !free; n++) {
      int movedLength = snprintf(moved, sizeof moved, "%s.%d.tmp", found.name, n);
      if (movedLength >= kMaxPath) break;
      if (wide != nullptr) {
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%d.tmp", n);
        size_t wideLength = WideLength(wide);
        if (wideLength + strlen(suffix) >= static_cast<size_t>(kMaxPath)) break;
        WideCopy(movedWide, wide);
        for (size_t i = 0; suffix[i] != 0; i++) movedWide[wideLength + i] = static_cast<wchar16>(suffix[i]);
        movedWide[wideLength + strlen(suffix)] = 0;
      }
      free = !PathExists(moved, wide != nullptr ? movedWide : nullptr);
    }
    const wchar16* target = wide != nullptr ? movedWide : nullptr;
    if (free && os::MovePath(found.name, wide, moved, target) && nt)
      os::MovePathAtRestart(moved, target, nullptr, nullptr);
  }
  search.Close();
}

}  // namespace kez
