// Destination paths and shortcuts of the installation script: the Path command
// (relative to the program files folder), the destination remembered per
// script path (SavePath), and shell shortcuts after extraction.
#pragma once

#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

// Key of the remembered destinations under the current user's hive.
constexpr char kSavedPathKey[] = "Software\\Doxpan SFX";

// Path in DialogPass (only when no -d destination was given): computes the
// destination, keeps it in settings.PathKey, replaces it by the remembered one
// (ReadSavedPath), and puts it into the destination combo box with both
// entries in its list.
void ApplyScriptPath(UserInterface& ui, const char* value, RunSettings& settings);

// With SavePath on: replaces `path` (kMaxPath bytes) by the destination
// remembered for it, if there is one.
void ReadSavedPath(char* path, const RunSettings& settings);
// With SavePath on and a PathKey: remembers `destination` for PathKey. Called
// by Install after the destination was made current. Failures are ignored.
void WriteSavedPath(const char* destination, const RunSettings& settings);
// The registry value name for a path: ':', '\' and '/' become '%'.
void SavedPathValueName(const char* path, char* name, int capacity);

// Shortcut in ShortcutPass, with the six fields of the line: kind letter (P
// programs, S start menu, T startup, else desktop), target with optional
// arguments, subfolder, description, name, icon. The current folder is the
// destination. False when the shortcut could not be created.
bool CreateShortcut(const char* const fields[6]);

// Splits a Shortcut target field into the target and its arguments (the
// arguments are empty when there are none). Both buffers hold kMaxPath bytes.
void SplitShortcutTarget(const char* field, char* target, char* arguments);

}  // namespace kez
