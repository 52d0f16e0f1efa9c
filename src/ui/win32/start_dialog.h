// The module's main window, the modal start dialog "STARTDLG", and the Win32
// front end of the user-interface seam that it serves: message area,
// progress, message boxes and the prompts.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ui/user_interface.h"
#include "ui/win32/html_text_view.h"

namespace kez {

// Run-wide state of the start dialog (one instance).
struct StartDialogState {
  HWND DialogWindow = nullptr;  // the dialog while it exists
  int StopState = StopRunning;
  int ErrorLineCount = 0;
  bool ExtractionBusy = false;
  bool RunFinished = false;
  bool FatalCloseMode = false;
  bool MessageAreaInUse = false;
  HANDLE ElevatedChild = nullptr;
};

extern StartDialogState gDialog;

// The text views of the start dialog and of the license dialog.
extern HtmlTextView gMainTextView;
extern HtmlTextView gLicenseTextView;
// The license dialog while it is being set up or shown.
extern HWND gLicenseWindow;

void InitUiLibraries();
void ReleaseUiLibraries();

// Opens the modal start dialog with no owner and returns when it has ended.
void RunStartDialog();

// One line in the message area; error lines are bold and dark red.
void AppendMessage(bool highlight, const char* text);

// The folder picker of Browse; false when the user cancelled.
bool ChooseFolder(HWND owner, const char* title, char* path, int capacity);

// Percentage of the progress bar for `done` of `total`.
int ProgressPercent(uint64_t total, uint64_t done);

// Dispatches one waiting message, if there is one; never blocks.
void PumpWindowMessage();

class DialogUi : public UserInterface {
 public:
  void AddErrorLine(const char* text) override;
  void AddInfoLine(const char* text) override;
  int ErrorLineCount() const override { return gDialog.ErrorLineCount; }
  bool ShowFileStart(const char* name, bool skipped) override;
  void ShowVolumeStart(char commandLetter, const char* volumeName) override;
  void UpdateProgress(uint64_t total, uint64_t done, uint64_t itemSize,
                      uint64_t itemWritten) override;
  void PumpOneMessage() override { PumpWindowMessage(); }
  int StopState() const override { return gDialog.StopState; }
  void SetStopState(int state) override { gDialog.StopState = state; }
  void FatalClose() override;
  MessageBoxResult ShowMessageBox(const char* text, const char* caption,
                                  MessageBoxKind kind) override;
  bool AskPassword(PasswordMode mode, const char* name, char* out, int size,
                   const wchar16* wideName) override;
  bool AskNextVolume(char* volumeName, int size) override;
  void AskReplace(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                  const wchar16* wideName) override;

  void SetDestinationText(const char* path) override;
  void AddDestinationChoice(const char* path) override;
  void SetDialogTitle(const char* title) override;
  void SetLicenseTitle(const char* title) override;
  bool HideDialogForWait() override;
  void ShowDialogAgain() override;
  void EndStartDialog(int result) override;
};

}  // namespace kez
