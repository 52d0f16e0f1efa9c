// A scripted front end for tests: preset answers, recorded lines. Install it
// with ScopedUi, which restores the previous front end on destruction.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ui/user_interface.h"

namespace kez::test {

class ScriptedUi : public UserInterface {
 public:
  struct Line {
    bool error;
    std::string text;
  };

  // Recorded output.
  std::vector<Line> lines;
  std::vector<std::string> fileStarts;  // "Extracting x" / "Skipping x"
  std::vector<std::string> volumeStarts;
  std::vector<std::string> messageBoxes;
  std::vector<std::string> passwordPrompts;
  std::vector<std::string> volumePrompts;
  std::vector<std::string> replacePrompts;
  // The wide names the prompts were given, as UTF-8 ("" for none).
  std::vector<std::string> passwordWideNames;
  std::vector<std::string> replaceWideNames;
  int errorLineCount = 0;
  int pumpCount = 0;
  int progressCount = 0;
  uint64_t lastProgressTotal = 0, lastProgressDone = 0;
  int fatalCloseCount = 0;
  // The script's window operations.
  std::string destinationText;
  std::vector<std::string> destinationChoices;
  std::vector<std::string> dialogTitles;   // every title set, in order
  std::vector<std::string> licenseTitles;
  std::vector<std::string> messageBoxCaptions;
  bool dialogVisible = true;
  int hideCount = 0, showCount = 0;
  int endDialogResult = -1;  // -1 while the start dialog was not ended

  // Preset answers, taken front first; when a queue is empty the prompt is
  // cancelled (password: false, next volume: false, replace: answer unchanged).
  std::deque<std::string> passwords;
  std::deque<std::string> nextVolumes;  // "" keeps the name offered
  std::deque<std::string> replaceAnswers;  // "Y", "N", "C", or "R:newname"
  std::deque<MessageBoxResult> messageBoxAnswers;  // empty: Failed
  int stopState = StopRunning;
  // When >= 0, the stop state becomes `stopAfterPumps` value 1 after that many
  // pumps (simulates the user pressing Cancel during work).
  int cancelAfterPumps = -1;
  // When >= 0, ShowFileStart returns false (the user cancelled) from that call on.
  int cancelAtFileStart = -1;

  std::vector<std::string> ErrorLines() const;
  std::string AllText() const;

  void AddErrorLine(const char* text) override;
  void AddInfoLine(const char* text) override;
  int ErrorLineCount() const override { return errorLineCount; }
  bool ShowFileStart(const char* name, bool skipped) override;
  void ShowVolumeStart(char commandLetter, const char* volumeName) override;
  void UpdateProgress(uint64_t total, uint64_t done, uint64_t, uint64_t) override;
  void PumpOneMessage() override;
  int StopState() const override { return stopState; }
  void SetStopState(int state) override { stopState = state; }
  void FatalClose() override;
  MessageBoxResult ShowMessageBox(const char* text, const char* caption,
                                  MessageBoxKind kind) override;
  bool AskPassword(PasswordMode mode, const char* name, char* out, int size,
                   const wchar16* wideName) override;
  bool AskNextVolume(char* volumeName, int size) override;
  void AskReplace(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                  const wchar16* wideName) override;
  void SetDestinationText(const char* path) override { destinationText = path; }
  void AddDestinationChoice(const char* path) override { destinationChoices.push_back(path); }
  void SetDialogTitle(const char* title) override { dialogTitles.push_back(title); }
  void SetLicenseTitle(const char* title) override { licenseTitles.push_back(title); }
  bool HideDialogForWait() override;
  void ShowDialogAgain() override;
  void EndStartDialog(int result) override { endDialogResult = result; }
};

class ScopedUi {
 public:
  explicit ScopedUi(UserInterface& ui) { SetUserInterface(&ui); }
  ~ScopedUi() { SetUserInterface(nullptr); }
};

}  // namespace kez::test
