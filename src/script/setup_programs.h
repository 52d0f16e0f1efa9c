// The script commands that reach outside the module: Setup and Presetup start a
// program or open a document, Delete removes files and folders from the
// destination before extraction, TempMode extracts into a fresh folder under
// the user's temporary folder and removes it at the end.
//
// When these run, the process's current folder is the destination, so
// relative names are relative to it.
#pragma once

#include "os/shell.h"
#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

// The prefix of temporary folders: "<temporary path>KezSFX<n>".
constexpr char kTempFolderPrefix[] = "KezSFX";
// Setup and Presetup texts of this many characters or more are ignored.
constexpr int kSetupTextLimit = 1014;
// The TempMode question is cut to this many characters.
constexpr int kTempQuestionLimit = 2048;

enum class SetupResult {
  Started,     // started (and waited for where the rules say so)
  Skipped,     // ignored: too long, empty, or a Presetup program that does not exist
  StartFailed, // the system could not start it, twice
};

// Starts the program of a Setup (`presetup` false) or Presetup line. `text` is
// the whole expanded value and is modified in place while it is split into
// program and parameters; -sp (settings.SetupParameters) replaces the
// parameters. A .inf file is started with the verb "Install". Presetup
// programs, and every Setup program in temporary mode, are waited for with the
// start dialog hidden.
SetupResult RunSetupProgram(UserInterface& ui, char* text, bool presetup,
                            const RunSettings& settings);

// Splits a Setup or Presetup text into program and parameters, in place:
// returns the program name (inside `text`, without a leading quote) and copies
// the parameters into `parameters` (kMaxPath bytes; empty when there are none).
char* SplitSetupCommand(char* text, char* parameters);

// Returns when the process has ended or cannot be waited for; waiting window
// messages of the thread are discarded meanwhile, so the dialog cannot be
// used. Also for the elevated copy at exit.
void WaitForProcess(os::ProcessHandle process);

// TempMode in TempPass: names the first free "<temporary path>KezSFX<n>", puts
// it into the destination combo box and, when `value` is not empty and the run
// was not made silent on the command line, asks the question (question@title,
// or field 0 and field 1 when the value holds a comma). No: TempModeDeclined,
// stop state 1, the start dialog ends with 1.
void PrepareTempFolder(UserInterface& ui, const char* value, const char* field0,
                       const char* field1, RunSettings& settings);

// Install in temporary mode, before the destination is made current: creates
// the temporary folder named by `destination` (kMaxPath bytes) itself, so that
// nobody else can have created it and put files there. When a file or folder
// of that name exists already, the next free number is taken, and
// `destination` and the combo box get the new name. False (last error set)
// when no folder could be created.
bool CreateTempFolder(UserInterface& ui, char* destination);

// At the end of a run in temporary mode (and on a fatal close): unless the
// question was declined, deletes the current folder with its contents when its
// name starts with "KezSFX", after making its parent current.
void RemoveTempFolder(const RunSettings& settings);

// Delete: removes the files and folders matching `mask` (relative to the
// current folder, wildcards allowed, not recursive). Folders are deleted with
// their contents, except that a wildcard mask in a root folder deletes no
// folder and ends at the first one. An entry that cannot be deleted is renamed
// to "<name>.<n>.tmp" and, on the NT platform, deleted at the next restart.
void DeleteByMask(const char* mask);
// Whether a folder path is a root for that rule: shorter than 4 characters, or
// no longer than its drive or server-and-share root.
bool IsRootFolder(const char* path);

}  // namespace kez
