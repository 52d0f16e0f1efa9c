/*
 * Takes the module from start-up to process exit. RunModule has PrepareRun read the switches and
 * publish sfxcmd and sfxname in the environment, then calls the front end's hooks around the start
 * dialog, skipping null ones. Afterwards it releases the script text, settles the exit code in
 * gErrors and ends the process with it.
 */
#include "run/startup.h"

#include <cstring>

#include "os/process.h"
#include "support/charset.h"
#include "support/memory.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

namespace {

constexpr char kMask[] = "***";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

// The first token, the program's own name, is never masked. For example, kez.exe /P"a b" -s
// becomes kez.exe /P*** -s.
void MaskPasswordSwitches(const char* line, char* out, int capacity) {
  if (capacity <= 0) return;
  int length = 0;
  auto put = [&](char c) {
    if (length < capacity - 1) out[length++] = c;
  };
  bool first = true;
  const char* p = line;
  while (*p) {
    // Separators are copied as they are.
    while (*p == ' ' || *p == '\t') put(*p++);
    if (*p == 0) break;
    // One token, split like the switch reader does: quotes toggle, blanks
    // outside quotes end it.
    const char* start = p;
    bool quoted = false;
    // Holds the first two characters without quotes, so a switch quoted as a whole, "-pabc", is
    // recognised too.
    char head[3] = {};
    int headLength = 0;
    for (; *p; p++) {
      if (*p == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (*p == ' ' || *p == '\t')) break;
      if (headLength < 2) head[headLength++] = *p;
    }
    bool password = !first && headLength == 2 && (head[0] == '-' || head[0] == '/') && Lower(head[1]) == 'p';
    first = false;
    if (!password) {
      for (const char* q = start; q < p; q++) put(*q);
      continue;
    }
    // The switch letters stay, the value (quotes included) becomes the mask.
    put(head[0]);
    put(head[1]);
    for (const char* m = kMask; *m; m++) put(*m);
  }
  out[length] = 0;
}

void PrepareRun() {
  FillCodePageInfo(gCodePage);
  const char* line = os::CommandLine();
  if (line != nullptr && line[0] != 0) {
    ReadSwitches(line);
    // A bare -p grows by three characters; the 16 spare bytes hold five of them.
    size_t size = strlen(line) + sizeof kMask * 4 + 1;
    char* masked = static_cast<char*>(HeapTryAllocate(size));
    // When memory runs out, sfxcmd is not set, rather than set to the unmasked line.
    if (masked != nullptr) {
      MaskPasswordSwitches(line, masked, static_cast<int>(size));
      os::SetEnvironment("sfxcmd", masked);
      HeapFree(masked);
    }
  }
  os::ModuleFileName(gSettings.ModulePath, kMaxPath);
  os::SetEnvironment("sfxname", gSettings.ModulePath);
}

void RunModule(const ModuleFrontEnd& frontEnd) {
  PrepareRun();
  if (frontEnd.prepareWindows) frontEnd.prepareWindows();
  if (frontEnd.runStartDialog) frontEnd.runStartDialog();

  // Exit sequence.
  if (frontEnd.releaseWindows) frontEnd.releaseWindows();
  if (gSettings.TempMode && frontEnd.removeTempFolder) frontEnd.removeTempFolder();
  memset(gSettings.TypedPassword, 0, sizeof gSettings.TypedPassword);
  memset(gSettings.Password, 0, sizeof gSettings.Password);
  if (gSettings.ScriptTextLength > 0 && gSettings.ScriptText != nullptr) {
    HeapFree(gSettings.ScriptText);
  }
  // RunPass returns at once on a null text, so no later pass reads freed memory.
  gSettings.ScriptText = nullptr;
  gSettings.ScriptTextLength = 0;
  // Must precede SetStopState(StopClosing), or a normal run would count as cancelled. An error
  // code already raised is kept.
  if (gErrors.Code() == ExitNoError && Ui().StopState() != StopRunning) gErrors.RaiseCode(ExitCancelled);
  Ui().SetStopState(StopClosing);
  if (frontEnd.waitForElevatedChild) frontEnd.waitForElevatedChild();
  os::ExitProcess(gErrors.Code());
}

}  // namespace kez
