// The spine of a run of the module: start-up, the start dialog, the exit
// sequence.
#pragma once

namespace kez {

// Start-up steps that come before any window: the character-set tables, the
// command line (ReadSwitches, "sfxcmd") and the module's own path ("sfxname").
void PrepareRun();

// The module's main routine; never returns.
[[noreturn]] void RunModule();

}  // namespace kez
