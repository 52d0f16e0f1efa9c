// Entry point of the self-extracting module: the window side of the main
// routine around the start dialog.
#include <windows.h>

#include <cstdlib>
#include <new>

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

// The same for allocation: a refused heap request ends the run with "Not
// enough memory" and code 8 instead of throwing, so the exception machinery
// of the run-time library stays out of the module too.
void* operator new(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) kez::gErrors.ReportOutOfMemory();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }

// Containers of the shared code report impossible requests through these; in
// the module they end the run like any other failure instead of throwing.
namespace std {
[[noreturn]] void __throw_bad_alloc() { kez::gErrors.ReportOutOfMemory(); }
[[noreturn]] void __throw_bad_array_new_length() { kez::gErrors.ReportOutOfMemory(); }
[[noreturn]] void __throw_length_error(const char*) { kez::gErrors.ReportOutOfMemory(); }
[[noreturn]] void __throw_logic_error(const char*) { kez::gErrors.Terminate(kez::ExitFatalStop); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { kez::gErrors.Terminate(kez::ExitFatalStop); }
[[noreturn]] void __throw_bad_function_call() { kez::gErrors.Terminate(kez::ExitFatalStop); }
}  // namespace std
