// Shell and process services for the installation script: environment
// expansion, starting programs and documents, waiting for them, the user's
// temporary folder, deleting a folder tree, special folders and shell links.
//
// POSIX: a program is started directly with its parameters split into
// arguments (no shell); documents, verbs, special folders and shell links have
// no meaning there and fail with kErrorNotSupported.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace kez::os {

// Expands %NAME% references of `text` into `out` (`capacity` bytes) by the
// system's rules: a reference to an unknown variable stays as written. False,
// with an empty result, when the expansion does not fit.
bool ExpandEnvironmentText(const char* text, char* out, int capacity);

// A started program. kNoProcess: none (or no handle was returned).
using ProcessHandle = intptr_t;
constexpr ProcessHandle kNoProcess = 0;

struct StartRequest {
  const char* program = nullptr;     // program or document, relative to the current folder
  const char* parameters = nullptr;  // null or empty: none
  const char* verb = nullptr;        // null: the default verb ("open")
  bool showErrors = false;           // let the shell show its own error message
};

// Starts a program or opens a document through the shell, shown normally, in
// the current folder. True when started; `process` receives its handle when
// the shell gave one (kNoProcess otherwise). False with the last error set.
bool StartProgram(const StartRequest& request, ProcessHandle* process);

// Waits up to `milliseconds` until the program waits for user input.
void WaitForProgramIdle(ProcessHandle process, uint32_t milliseconds);
// Waits up to `milliseconds` for the process to end: 0 when it has ended (or
// the handle cannot be waited for), 1 on a time-out.
int WaitForProcessEnd(ProcessHandle process, uint32_t milliseconds);
void CloseProcess(ProcessHandle process);
// Removes one waiting window message of the thread without dispatching it.
void DiscardOneMessage();

// The user's temporary folder, with a trailing separator. False when the
// system cannot tell or it does not fit.
bool TemporaryFolder(char* path, int capacity);

// Deletes a folder with all its contents, silently; links inside are removed,
// never followed.
bool DeleteFolderTree(const char* path);

// Special folders by their shell identifiers.
enum SpecialFolder : int {
  kFolderPrograms = 2,
  kFolderStartup = 7,
  kFolderStartMenu = 11,
  kFolderDesktop = 16,
};
bool SpecialFolderPath(int folder, char* path, int capacity);

struct ShellLinkRequest {
  const char* target = nullptr;
  const char* linkPath = nullptr;     // the .lnk file to write
  const char* description = nullptr;  // null: none
  const char* arguments = nullptr;    // null: not set
  const char* icon = nullptr;         // null: not set; else with index 0
  const char* workingFolder = nullptr;  // null or empty: not set
};
// Writes one shortcut file through the shell link object. True when saved.
bool CreateShellLink(const ShellLinkRequest& request);

// Tells the shell that the contents of a folder changed.
void NotifyFolderChanged(const char* path);

}  // namespace kez::os
