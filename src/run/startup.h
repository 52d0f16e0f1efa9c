// The spine of a run of the module: start-up, the start dialog, the exit
// sequence.
#pragma once

namespace kez {

// Start-up steps that come before any window: the character-set tables, the
// command line (ReadSwitches, "sfxcmd" with any password masked) and the
// module's own path ("sfxname").
void PrepareRun();

// "sfxcmd" as published: the command line with the value of every -p switch
// replaced by "***", so that programs started by the run never see the
// password. Other tokens are kept byte for byte.
void MaskPasswordSwitches(const char* line, char* out, int capacity);

// What the window side of the module does around the start dialog. Each hook
// may be null.
struct ModuleFrontEnd {
  void (*prepareWindows)();        // icon, bitmap, UI libraries, dialog texts, text views
  void (*runStartDialog)();        // the modal start dialog; returns when it has ended
  void (*releaseWindows)();        // views, UI libraries, icon and bitmap
  void (*removeTempFolder)();      // temporary mode's folder, when TempMode is on
  void (*waitForElevatedChild)();  // an elevated copy started by the access check
};

// The module's main routine; never returns.
[[noreturn]] void RunModule(const ModuleFrontEnd& frontEnd);

}  // namespace kez
