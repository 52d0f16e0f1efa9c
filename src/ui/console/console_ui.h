// The terminal front end of the kez tool: message lines on standard error
// (each starting with "kez: "), the names of the items with -v on standard
// output, prompts read from the terminal itself (passwords without echo), and
// answers given in advance by command-line options. A question that nobody
// can answer (no terminal, no option) is an error naming the option that
// answers it, remembered for the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

class ConsoleUi : public UserInterface {
 public:
  struct Options {
    bool quiet = false;         // no information lines, no progress
    bool assumeYes = false;     // replace prompts answer Yes, other questions their default
    bool neverAsk = false;      // prompts that were not answered in advance are cancelled
    bool verbose = false;       // names of the items on standard output
  };

  ConsoleUi();
  explicit ConsoleUi(const Options& options);
  ~ConsoleUi() override;

  // A password given in advance answers every password prompt (it is wiped
  // with the front end).
  void SetPassword(const char* password);

  // Clears the progress line (before a summary line).
  void Finish() { EndProgressLine(); }
  // A password was needed and neither given nor asked for.
  bool PasswordMissing() const { return passwordMissing_; }
  // The same for any front end of the process (for a fatal end's exit code).
  static bool AnyPasswordMissing();
  // A question (replace, next volume) could not be asked.
  bool QuestionUnanswered() const { return questionUnanswered_; }

  void AddErrorLine(const char* text) override;
  void AddInfoLine(const char* text) override;
  int ErrorLineCount() const override { return errorLines_; }
  bool ShowFileStart(const char* name, bool skipped) override;
  void ShowVolumeStart(char commandLetter, const char* volumeName) override;
  void UpdateProgress(uint64_t total, uint64_t done, uint64_t itemSize,
                      uint64_t itemWritten) override;
  void PumpOneMessage() override {}
  int StopState() const override { return stopState_; }
  void SetStopState(int state) override { stopState_ = state; }
  void FatalClose() override;
  MessageBoxResult ShowMessageBox(const char* text, const char* caption,
                                  MessageBoxKind kind) override;
  bool AskPassword(PasswordMode mode, const char* name, char* out, int size,
                   const wchar16* wideName) override;
  bool AskNextVolume(char* volumeName, int size) override;
  void AskReplace(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                  const wchar16* wideName) override;
  // A terminal has no start dialog: the script's window operations do nothing.
  void SetDestinationText(const char*) override {}
  void AddDestinationChoice(const char*) override {}
  void SetDialogTitle(const char*) override {}
  void SetLicenseTitle(const char*) override {}
  bool HideDialogForWait() override { return false; }
  void ShowDialogAgain() override {}
  void EndStartDialog(int) override {}

 private:
  void WriteLine(const char* text);
  void EndProgressLine();

  Options options_;
  char password_[kPasswordSize] = {};
  int errorLines_ = 0;
  int stopState_ = StopRunning;
  int lastPercent_ = -1;
  bool progressShown_ = false;
  bool stderrIsTerminal_ = false;
  bool passwordMissing_ = false;
  bool questionUnanswered_ = false;
};

// Writes text to standard error / standard output as it is (no line end added).
void WriteToStderr(const char* text);
void WriteToStdout(const char* text);

// Text from an archive (names, comments, messages quoting them) is shown with
// control characters (and, where text is UTF-8, bytes of no valid sequence)
// replaced by '?', so that it cannot drive the terminal.
// Line ends and tabs stay when `multiLine` is set.
std::string TerminalSafe(const char* text, bool multiLine = false);

}  // namespace kez
