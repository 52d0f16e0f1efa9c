// kezpress: starts an installer and presses through its dialogs the way a
// user who accepts everything would: Accept in the license, Install in the
// start dialog, Yes in replace questions. Each dialog is saved as a
// screenshot. An error box, a password or volume prompt, or an installer
// that does not end in time fails the run.
//
//   kezpress INSTALLER [ARGUMENTS] -- exit code: the installer's, or 90 when a
//   dialog asked for something the user could not answer, 91 on a timeout.
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

#include "gui_driver.h"
#include "ui/win32/resources/dialog_ids.h"

using namespace kez::test;

namespace {

constexpr char kStartTitle[] = "Doxpan self-extracting archive";
constexpr DWORD kTimeout = 120000;

// The titles may be set by the script: the start dialog is
// the one with the progress bar.
bool IsStartDialog(HWND window) { return GetDlgItem(window, IDC_START_PROGRESS) != nullptr; }
bool IsLicenseDialog(HWND window) {
  return !IsStartDialog(window) && GetDlgItem(window, IDC_LICENSE_TEXT) != nullptr &&
         GetDlgItem(window, IDC_LICENSE_PICTURE) != nullptr && GetDlgItem(window, IDCANCEL) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kezpress INSTALLER [ARGUMENTS]\n");
    return 2;
  }
  std::string arguments;
  for (int i = 2; i < argc; i++) arguments += std::string(i > 2 ? " " : "") + argv[i];
  char folder[MAX_PATH] = ".";
  GetCurrentDirectoryA(sizeof folder, folder);
  Installer run;
  if (!run.Start(argv[1], arguments, folder)) {
    fprintf(stderr, "kezpress: cannot start %s\n", argv[1]);
    return 2;
  }
  std::set<HWND> pressed;
  DWORD start = GetTickCount();
  while (run.Running()) {
    if (GetTickCount() - start > kTimeout) {
      fprintf(stderr, "kezpress: the installer did not end in time\n");
      run.Wait(0);
      return 91;
    }
    HWND window = run.FindWindowNow("");
    if (window == nullptr || pressed.count(window)) {
      Sleep(50);
      continue;
    }
    Sleep(300);  // let it paint
    if (!IsWindow(window) || !IsWindowVisible(window)) continue;
    std::string title = WindowText(window);
    if (IsLicenseDialog(window)) {
      printf("kezpress: license \"%s\": Accept (%s)\n", title.c_str(), SaveScreenshot(window, "demo_license").c_str());
      PressKey(window, VK_RETURN);
    } else if (IsStartDialog(window)) {
      printf("kezpress: start dialog \"%s\": Install (%s)\n", title.c_str(),
             SaveScreenshot(window, "demo_start_dialog").c_str());
      Press(window, IDOK);
    } else if (GetDlgItem(window, IDC_REPLACE_YES) && title == "Confirm file replace") {
      Press(window, IDC_REPLACE_YES);
    } else {
      printf("kezpress: unexpected window \"%s\": %s (%s)\n", title.c_str(), AllControlTexts(window).c_str(),
             SaveScreenshot(window, "demo_unexpected").c_str());
      PressKey(window, VK_ESCAPE);
      int code = run.Wait(10000);
      printf("kezpress: installer ended with %d\n", code);
      return 90;
    }
    pressed.insert(window);
  }
  int code = run.Wait(1000);
  printf("kezpress: installer ended with %d\n", code);
  return code;
}
