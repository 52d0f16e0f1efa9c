/*
 * Plays the user's part in tests: each prompt is recorded first and then answered from the front
 * of its queue, and an empty queue gives the cancelling answer. Output calls are stored for later
 * checks. The stop state is shared by all of this, since file starts, pumps, a replace answer and
 * FatalClose can each change it, and code under test reads it back through StopState.
 */
#include "common/scripted_ui.h"

#include <cstring>

#include "os/process.h"
#include "support/charset.h"

namespace kez::test {

namespace {
// Copies at most size - 1 bytes and always ends with a null when size is positive: "password" into
// 5 bytes becomes "pass".
void CopyOut(char* out, int size, const std::string& text) {
  if (size <= 0) return;
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string WideToUtf8(const wchar16* wide) {
  if (wide == nullptr || wide[0] == 0) return "";
  // Leaves four bytes for each of kMaxPath characters, the longest UTF-8 form of one.
  char text[4 * kMaxPath];
  if (!EncodeUtf8(wide, text, sizeof text)) return "?";
  return text;
}
}  // namespace

std::vector<std::string> ScriptedUi::ErrorLines() const {
  std::vector<std::string> result;
  for (const Line& line : lines)
    if (line.error) result.push_back(line.text);
  return result;
}

std::string ScriptedUi::AllText() const {
  std::string all;
  for (const Line& line : lines) all += (line.error ? "! " : "  ") + line.text + "\n";
  return all;
}

void ScriptedUi::AddErrorLine(const char* text) {
  if (text == nullptr) {
    // A null text raises the count without storing a line, so errorLineCount can exceed the number
    // of lines ErrorLines returns.
    errorLineCount++;
    return;
  }
  if (text[0] == 0) return;
  lines.push_back({true, text});
  errorLineCount++;
}

void ScriptedUi::AddInfoLine(const char* text) { lines.push_back({false, text ? text : ""}); }

bool ScriptedUi::ShowFileStart(const char* name, bool skipped) {
  fileStarts.push_back(std::string(skipped ? "Skipping " : "Extracting ") + name);
  // The current call is already in fileStarts, so 0 cancels the very first file and 2 lets two
  // files start and cancels the third.
  if (cancelAtFileStart >= 0 && static_cast<int>(fileStarts.size()) > cancelAtFileStart)
    stopState = StopCancelled;
  PumpOneMessage();
  return stopState == StopRunning;
}

void ScriptedUi::ShowVolumeStart(char, const char* volumeName) { volumeStarts.push_back(volumeName); }

void ScriptedUi::UpdateProgress(uint64_t total, uint64_t done, uint64_t, uint64_t) {
  progressCount++;
  lastProgressTotal = total;
  lastProgressDone = done;
  PumpOneMessage();
}

void ScriptedUi::PumpOneMessage() {
  pumpCount++;
  // Only a running state is changed, so a later pump cannot turn StopClosing back into a cancel.
  if (cancelAfterPumps >= 0 && pumpCount >= cancelAfterPumps && stopState == StopRunning)
    stopState = StopCancelled;
}

void ScriptedUi::FatalClose() {
  fatalCloseCount++;
  stopState = StopClosing;
}

MessageBoxResult ScriptedUi::ShowMessageBox(const char* text, const char* caption,
                                            MessageBoxKind) {
  messageBoxes.push_back(text);
  messageBoxCaptions.push_back(caption ? caption : "");
  if (messageBoxAnswers.empty()) return MessageBoxResult::Failed;
  MessageBoxResult answer = messageBoxAnswers.front();
  messageBoxAnswers.pop_front();
  return answer;
}

bool ScriptedUi::AskPassword(PasswordMode, const char* name, char* out, int size, const wchar16* wideName) {
  passwordPrompts.push_back(name ? name : "");
  passwordWideNames.push_back(WideToUtf8(wideName));
  if (passwords.empty()) {
    CopyOut(out, size, "");
    return false;
  }
  CopyOut(out, size, passwords.front());
  passwords.pop_front();
  return out[0] != 0;
}

bool ScriptedUi::AskNextVolume(char* volumeName, int size) {
  volumePrompts.push_back(volumeName);
  if (nextVolumes.empty()) return false;
  // An empty entry accepts the offered volume name, which is left untouched in the buffer.
  if (!nextVolumes.front().empty()) CopyOut(volumeName, size, nextVolumes.front());
  nextVolumes.pop_front();
  return true;
}

void ScriptedUi::AskReplace(char* answer, char* name, int nameSize, uint32_t, uint64_t, const wchar16* wideName) {
  replacePrompts.push_back(name);
  replaceWideNames.push_back(WideToUtf8(wideName));
  if (replaceAnswers.empty()) return;
  std::string a = replaceAnswers.front();
  replaceAnswers.pop_front();
  *answer = a[0];
  // Skips the letter and the separator: "R:new.txt" puts "new.txt" into name.
  if (a[0] == 'R' && a.size() > 2) CopyOut(name, nameSize, a.substr(2));
  if (a[0] == 'C') stopState = StopCancelled;
}

bool ScriptedUi::HideDialogForWait() {
  if (!dialogVisible) return false;
  dialogVisible = false;
  hideCount++;
  return true;
}

void ScriptedUi::ShowDialogAgain() {
  dialogVisible = true;
  showCount++;
}

}  // namespace kez::test
