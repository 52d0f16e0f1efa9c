// Path, SavePath and Shortcut.
#include "script/shortcuts.h"

#include <cstring>

#include "os/registry.h"
#include "os/shell.h"
#include "support/charset.h"
#include "support/path_utils.h"

namespace kez {

namespace {

// Turns script values into a destination folder, which may be replaced by one remembered in the
// registry, and into shell links made after extraction. ApplyScriptPath stores the computed path
// in PathKey before the remembered one can replace it; WriteSavedPath later files the final
// destination under that same key, so it has to run after ApplyScriptPath. CreateShortcut splits
// the target field, builds the link's folder and name in fixed buffers, and gives up as soon as a
// part of the link path does not fit.
constexpr char kWindowsVersionKey[] = "Software\\Microsoft\\Windows\\CurrentVersion";

// Cuts text that is too long instead of failing; `capacity` must be at least 1, since the
// terminator is always written.
void CopyBounded(char* out, size_t capacity, const char* text) {
  size_t n = strlen(text);
  if (n >= capacity) n = capacity - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

// Appends `text`; false (nothing appended) when it would not fit.
bool Append(char* out, size_t capacity, const char* text) {
  size_t have = strlen(out), n = strlen(text);
  if (have + n >= capacity) return false;
  memcpy(out + have, text, n + 1);
  return true;
}

bool EndsWithSeparator(const char* path) {
  size_t n = strlen(path);
  return n > 0 && IsSeparator(path[n - 1]);
}

}  // namespace

// ---- Path and SavePath -----------------------------------------------------

void SavedPathValueName(const char* path, char* name, int capacity) {
  // "C:\Games\Foo" becomes "C%%Games%Foo": the colon and the backslash after it are replaced one
  // by one.
  CopyBounded(name, static_cast<size_t>(capacity), path);
  for (char* p = name; *p != 0; p++)
    if (*p == ':' || *p == '\\' || *p == '/') *p = '%';
}

void ApplyScriptPath(UserInterface& ui, const char* value, RunSettings& settings) {
  const char* rest = value[0] == '"' ? value + 1 : value;
  if (strlen(rest) >= static_cast<size_t>(kMaxPath)) return;

  char path[kMaxPath];
  // ".\Tools" gives "Tools", a path left relative, without the program files folder in front.
  if (rest[0] == '.' && rest[1] == '\\') {
    CopyBounded(path, sizeof path, rest + 2);
  } else if (rest[0] == '\\' || (rest[0] != 0 && rest[1] == ':')) {
    CopyBounded(path, sizeof path, rest);
  } else {
    // If the registry gives no folder, `path` is empty and the script's text is used alone. If
    // folder and text together are too long, only the folder remains.
    if (!os::ReadRegistryText(os::RegistryHive::LocalMachine, kWindowsVersionKey,
                              "ProgramFilesDir", path, sizeof path))
      path[0] = 0;
    if (path[0] != 0 && path[strlen(path) - 1] != '\\') Append(path, sizeof path, "\\");
    if (strlen(path) + strlen(rest) < static_cast<size_t>(kMaxPath - 1))
      Append(path, sizeof path, rest);
  }
  size_t length = strlen(path);
  if (length > 0 && path[length - 1] == '"') path[length - 1] = 0;

  // Must come before ReadSavedPath, which overwrites `path`: the key has to stay the script's own
  // path, or the next run would look under another value name.
  CopyBounded(settings.PathKey, sizeof settings.PathKey, path);
  ReadSavedPath(path, settings);
  ui.SetDestinationText(path);
  ui.AddDestinationChoice(settings.PathKey);
  if (strcmp(path, settings.PathKey) != 0) ui.AddDestinationChoice(path);
}

void ReadSavedPath(char* path, const RunSettings& settings) {
  if (!settings.SavePath) return;
  char name[kMaxPath];
  SavedPathValueName(path, name, sizeof name);
  // A separate buffer, so that a failed read leaves the caller's path as it was.
  char saved[kMaxPath];
  if (os::ReadRegistryText(os::RegistryHive::CurrentUser, kSavedPathKey, name, saved,
                           sizeof saved))
    CopyBounded(path, kMaxPath, saved);
}

void WriteSavedPath(const char* destination, const RunSettings& settings) {
  if (!settings.SavePath || settings.PathKey[0] == 0) return;
  char name[kMaxPath];
  SavedPathValueName(settings.PathKey, name, sizeof name);
  os::WriteRegistryText(os::RegistryHive::CurrentUser, kSavedPathKey, name, destination);
}

// ---- Shortcut --------------------------------------------------------------

void SplitShortcutTarget(const char* field, char* target, char* arguments) {
  arguments[0] = 0;
  if (field[0] == '"') {
    const char* close = FindCharDbcs(gCodePage, field + 1, '"');
    if (close == nullptr) {
      CopyBounded(target, kMaxPath, field + 1);
      return;
    }
    size_t n = static_cast<size_t>(close - (field + 1));
    if (n >= static_cast<size_t>(kMaxPath)) n = kMaxPath - 1;
    memcpy(target, field + 1, n);
    target[n] = 0;
    // The text after the quote is taken as it stands, so a space before the first argument is
    // kept.
    CopyBounded(arguments, kMaxPath, close + 1);
    return;
  }
  CopyBounded(target, kMaxPath, field);
  if (PathExists(field)) return;
  // The last place where the text before a space or a slash names something
  // that exists ends the target.
  char prefix[kMaxPath];
  // The scan goes on after a match, so a later, longer one replaces it. With "My App.exe /s", "My"
  // is passed over if nothing has that name, and "My App.exe" becomes the target with "/s" as
  // arguments.
  for (const char* p = field; *p != 0 && p - field < kMaxPath - 1; p++) {
    if (*p != ' ' && *p != '/') continue;
    size_t n = static_cast<size_t>(p - field);
    memcpy(prefix, field, n);
    prefix[n] = 0;
    if (!PathExists(prefix)) continue;
    CopyBounded(target, kMaxPath, prefix);
    // A slash belongs to the arguments ("tool.exe/s" gives "/s"), while separating spaces are
    // skipped.
    const char* args = p;
    if (*p == ' ')
      while (*args == ' ') args++;
    CopyBounded(arguments, kMaxPath, args);
  }
}

namespace {

// Either case of the letter works; an empty field also means the desktop.
int FolderOfKind(char kind) {
  switch (UpperChar(kind)) {
    case 'P': return os::kFolderPrograms;
    case 'S': return os::kFolderStartMenu;
    case 'T': return os::kFolderStartup;
    default: return os::kFolderDesktop;
  }
}

}  // namespace

bool CreateShortcut(const char* const fields[6]) {
  char target[kMaxPath], arguments[kMaxPath], fullTarget[kMaxPath];
  SplitShortcutTarget(fields[1], target, arguments);
  // Resolved now, while the destination is current, because the link is opened later from
  // elsewhere.
  FullPathOf(target, fullTarget, sizeof fullTarget);

  // No special folder: nowhere to put the shortcut.
  char linkFolder[kMaxPath];
  if (!os::SpecialFolderPath(FolderOfKind(fields[0][0]), linkFolder, sizeof linkFolder) ||
      linkFolder[0] == 0)
    return false;
  if (!EndsWithSeparator(linkFolder) && !Append(linkFolder, sizeof linkFolder, "\\")) return false;
  if (fields[2][0] != 0) {
    // The folder must end with a separator, since the link name is appended to it directly.
    if (!Append(linkFolder, sizeof linkFolder, fields[2])) return false;
    if (!EndsWithSeparator(linkFolder) && !Append(linkFolder, sizeof linkFolder, "\\"))
      return false;
  }

  char linkPath[kMaxPath];
  CopyBounded(linkPath, sizeof linkPath, linkFolder);
  if (!Append(linkPath, sizeof linkPath, NamePartOf(fields[4][0] != 0 ? fields[4] : fields[1])))
    return false;
  // Another extension is kept: "Tool.exe" becomes "Tool.exe.lnk".
  const char* extension = ExtensionOf(linkPath);
  if ((extension == nullptr || CompareNoCase(extension, ".lnk") != 0) &&
      !Append(linkPath, sizeof linkPath, ".lnk"))
    return false;

  // The subfolder may not exist yet, and the link cannot be saved without it.
  CreateParentFolders(linkPath, nullptr, true);

  char workingFolder[kMaxPath];
  CopyBounded(workingFolder, sizeof workingFolder, fullTarget);
  StripNamePart(workingFolder);

  os::ShellLinkRequest request;
  request.target = fullTarget;
  request.linkPath = linkPath;
  request.description = fields[3][0] != 0 ? fields[3] : nullptr;
  request.arguments = arguments[0] != 0 ? arguments : nullptr;
  request.icon = fields[5][0] != 0 ? fields[5] : nullptr;
  request.workingFolder = workingFolder;
  bool saved = os::CreateShellLink(request);
  os::NotifyFolderChanged(linkFolder);
  return saved;
}

}  // namespace kez
