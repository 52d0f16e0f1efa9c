// Entry point of the self-extracting module: the window side of the main
// routine around the start dialog.
#include <windows.h>

#include "ui/run_settings.h"
#include "run/startup.h"
#include "ui/win32/elevation.h"
#include "script/setup_programs.h"
#include "ui/dialog_texts.h"
#include "ui/error_reporter.h"
#include "ui/win32/resources/dialog_ids.h"
#include "ui/win32/start_dialog.h"

namespace kez {
namespace {

DialogUi gDialogUi;

void RemoveTempFolderOfRun() {
  if (gSettings.TempMode) RemoveTempFolder(gSettings);
}

void PrepareWindows() {
  ReceiveHandedPassword();
  HINSTANCE instance = GetModuleHandleA(nullptr);
  gSettings.DialogIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_MODULE));
  gSettings.DialogBitmap = LoadBitmapA(instance, MAKEINTRESOURCEA(IDB_SIDE_PICTURE));
  InitUiLibraries();
  LoadDialogTexts(gDialogTexts, gSettings.ModulePath);
  SetUserInterface(&gDialogUi);
  gErrors.SetTerminateHook(RemoveTempFolderOfRun);
}

void ReleaseWindows() {
  gDialog.DialogWindow = nullptr;
  DestroyView(gMainTextView);
  DestroyView(gLicenseTextView);
  ReleaseUiLibraries();
  if (gSettings.DialogIcon) DestroyIcon(static_cast<HICON>(gSettings.DialogIcon));
  if (gSettings.DialogBitmap) DeleteObject(static_cast<HBITMAP>(gSettings.DialogBitmap));
  gSettings.DialogIcon = gSettings.DialogBitmap = nullptr;
  FreeDialogTexts(gDialogTexts);
}

void WaitForElevatedChild() {
  if (gDialog.ElevatedChild == nullptr) return;
  WaitForProcess(reinterpret_cast<os::ProcessHandle>(gDialog.ElevatedChild));
  CloseHandle(gDialog.ElevatedChild);
  gDialog.ElevatedChild = nullptr;
}

constexpr ModuleFrontEnd kFrontEnd = {PrepareWindows, RunStartDialog, ReleaseWindows,
                                      RemoveTempFolderOfRun, WaitForElevatedChild};

}  // namespace
}  // namespace kez

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { kez::RunModule(kez::kFrontEnd); }

// The module has no exceptions and never calls a pure virtual function; this
// keeps the run-time library's verbose termination handler (and its symbol
// demangler) out of the executable.
extern "C" void __cxa_pure_virtual() { ::ExitProcess(255); }
