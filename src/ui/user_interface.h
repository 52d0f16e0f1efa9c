// The user-interface seam: everything extraction, the reader, the reporter and
// the script ask of the user interface. Three implementations: the Win32
// dialogs of the module, the console front end of kez, and a scripted front end
// for tests (tests/common/scripted_ui.h).
//
// The process has one current front end (SetUserInterface); until one is set,
// a silent front end without a window answers: it counts error lines, shows
// nothing and answers every prompt with Cancel.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace kez {

enum StopStateValue : int { StopRunning = 0, StopCancelled = 1, StopClosing = 2 };

enum class MessageBoxKind {
  RetryCancel,  // Retry/Cancel with the exclamation icon
  Ok,           // OK with the exclamation icon
  YesNo,        // Yes/No with the question icon
};
enum class MessageBoxResult { Ok, Cancel, Retry, Yes, No, Failed };

// Modes of the password prompt.
enum class PasswordMode { FileData = 1, Headers = 2 };

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Message area. AddErrorLine with null text only counts an error line; with
  // an empty text it does nothing; else it appends a highlighted line and
  // counts it. Texts are already formatted.
  virtual void AddErrorLine(const char* text) = 0;
  virtual void AddInfoLine(const char* text) = 0;
  virtual int ErrorLineCount() const = 0;

  // "Extracting %s" or "Skipping %s"; returns true while the run goes on.
  virtual bool ShowFileStart(const char* name, bool skipped) = 0;
  // "Extracting from %s" with the volume's file name part.
  virtual void ShowVolumeStart(char commandLetter, const char* volumeName) = 0;
  // Progress of the archive: `done` of `total` bytes; the unpacked size of the
  // current item and the bytes written so far come along for front ends that
  // show them.
  virtual void UpdateProgress(uint64_t total, uint64_t done, uint64_t itemSize,
                              uint64_t itemWritten) = 0;

  // Dispatches at most one pending window message; never blocks.
  virtual void PumpOneMessage() = 0;
  virtual int StopState() const = 0;
  virtual void SetStopState(int state) = 0;

  // The fatal-close sequence of a fatal end: let the user read the messages.
  // Returns when the front end is done (the dialog closing).
  virtual void FatalClose() = 0;

  virtual MessageBoxResult ShowMessageBox(const char* text, const char* caption,
                                          MessageBoxKind kind) = 0;

  // Prompts. See the prompt dialogs: AskPassword returns true when `out` holds
  // a non-empty password; AskNextVolume true for OK (the buffer holds the name,
  // possibly edited); AskReplace stores 'Y', 'N', 'R' (new name in `name`) or
  // 'C' in `answer` and leaves it unchanged when it cannot ask.
  // `wideName`, when not null, is the item's UTF-16 name: front ends that can
  // show it use it instead of the 8-bit name, which may have lost characters.
  virtual bool AskPassword(PasswordMode mode, const char* name, char* out, int size,
                           const wchar16* wideName) = 0;
  virtual bool AskNextVolume(char* volumeName, int size) = 0;
  virtual void AskReplace(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                          const wchar16* wideName) = 0;

  // ---- Window operations of the installation script (script/install_script.h)
  // The start dialog's destination folder (combo box 101): the text of its edit
  // field, and one more entry of its drop-down list.
  virtual void SetDestinationText(const char* path) = 0;
  virtual void AddDestinationChoice(const char* path) = 0;
  // The start dialog's window title (also an empty one).
  virtual void SetDialogTitle(const char* title) = 0;
  // The license dialog's window title; called while the license dialog is
  // being set up (its LicensePass).
  virtual void SetLicenseTitle(const char* title) = 0;
  // While a setup program is waited for: hides the start dialog when it exists
  // and is visible, and tells whether it did; ShowDialogAgain shows it normally.
  virtual bool HideDialogForWait() = 0;
  virtual void ShowDialogAgain() = 0;
  // Ends the start dialog with `result` as its dialog result (the run then
  // ends); used when the temporary-mode question is answered No.
  virtual void EndStartDialog(int result) = 0;
};

UserInterface& Ui();
// Makes `ui` the current front end (null restores the silent one). The caller
// keeps ownership.
void SetUserInterface(UserInterface* ui);

// A front end with no window: counts error lines, shows nothing, cancels every
// prompt. Base for front ends that only override some operations.
class SilentUserInterface : public UserInterface {
 public:
  void AddErrorLine(const char* text) override;
  void AddInfoLine(const char*) override {}
  int ErrorLineCount() const override { return errorLines_; }
  bool ShowFileStart(const char*, bool) override { return stopState_ == StopRunning; }
  void ShowVolumeStart(char, const char*) override {}
  void UpdateProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
  void PumpOneMessage() override {}
  int StopState() const override { return stopState_; }
  void SetStopState(int state) override { stopState_ = state; }
  void FatalClose() override { stopState_ = StopClosing; }
  MessageBoxResult ShowMessageBox(const char*, const char*, MessageBoxKind) override {
    return MessageBoxResult::Failed;
  }
  bool AskPassword(PasswordMode, const char*, char* out, int size, const wchar16*) override;
  bool AskNextVolume(char*, int) override { return false; }
  void AskReplace(char*, char*, int, uint32_t, uint64_t, const wchar16*) override {}
  // No window: the script's window operations do nothing.
  void SetDestinationText(const char*) override {}
  void AddDestinationChoice(const char*) override {}
  void SetDialogTitle(const char*) override {}
  void SetLicenseTitle(const char*) override {}
  bool HideDialogForWait() override { return false; }
  void ShowDialogAgain() override {}
  void EndStartDialog(int) override {}

 protected:
  int errorLines_ = 0;
  int stopState_ = StopRunning;
};

}  // namespace kez
