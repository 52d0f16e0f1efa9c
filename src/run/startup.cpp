#include "run/startup.h"

#include "os/process.h"
#include "support/charset.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"

namespace kez {

void PrepareRun() {
  FillCodePageInfo(gCodePage);
  const char* line = os::CommandLine();
  if (line != nullptr && line[0] != 0) {
    ReadSwitches(line);
    os::SetEnvironment("sfxcmd", line);
  }
  os::ModuleFileName(gSettings.ModulePath, kMaxPath);
  os::SetEnvironment("sfxname", gSettings.ModulePath);
}

void RunModule() {
  PrepareRun();
  // The start dialog takes over from here once it exists; until then the run
  // ends with the reporter's code.
  os::ExitProcess(gErrors.Code());
}

}  // namespace kez
