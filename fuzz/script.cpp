// Fuzz target for the installation script: lines, fields, blocks, escapes and
// every pass that stays inside the process, with a front end that reads every
// text it is given. The last input byte chooses the command-line settings.
// Passes that start programs or delete files (Presetup, Delete, Setup) are
// left out; their command texts go through the setup command splitter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "script/install_script.h"
#include "script/setup_programs.h"
#include "support/memory.h"
#include "ui/user_interface.h"

namespace {

// Runs script passes over fuzzed text behind a front end that shows nothing and measures each text
// it reads, so one without a terminator becomes an overrun a sanitizer can see. The entry point
// registers this front end, runs the passes in order over one shared settings record, frees the
// texts they leave there, then walks the same script again line by line for the command splitter
// and the escapes.
class RecordingUi : public kez::UserInterface {
 public:
  void AddErrorLine(const char* text) override {
    // A null text counts as an error line but is not read; an empty one is read but not counted.
    if (text == nullptr || text[0] != 0) errorLines_++;
    if (text) Read(text);
  }
  void AddInfoLine(const char* text) override { Read(text); }
  int ErrorLineCount() const override { return errorLines_; }
  bool ShowFileStart(const char* name, bool) override {
    Read(name);
    return true;
  }
  void ShowVolumeStart(char, const char* volumeName) override { Read(volumeName); }
  void UpdateProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
  void PumpOneMessage() override {}
  int StopState() const override { return stopState_; }
  void SetStopState(int state) override { stopState_ = state; }
  // Only the state changes and control returns to the caller, so a fatal script does not end the
  // fuzzing process.
  void FatalClose() override { stopState_ = kez::StopClosing; }
  kez::MessageBoxResult ShowMessageBox(const char* text, const char* caption,
                                       kez::MessageBoxKind) override {
    Read(text);
    Read(caption);
    // The answer follows the parity of all lengths read so far, so it varies between inputs yet
    // repeats for the same one: lengths 3 and 4 from a fresh start sum to 7, giving Yes.
    return (sink_ & 1) ? kez::MessageBoxResult::Yes : kez::MessageBoxResult::No;
  }
  bool AskPassword(kez::PasswordMode, const char*, char* out, int size, const kez::wchar16*) override {
    if (size > 0) out[0] = 0;
    return false;
  }
  bool AskNextVolume(char*, int) override { return false; }
  void AskReplace(char*, char*, int, uint32_t, uint64_t, const kez::wchar16*) override {}
  void SetDestinationText(const char* path) override { Read(path); }
  void AddDestinationChoice(const char* path) override { Read(path); }
  void SetDialogTitle(const char* title) override { Read(title); }
  void SetLicenseTitle(const char* title) override { Read(title); }
  bool HideDialogForWait() override { return false; }
  void ShowDialogAgain() override {}
  void EndStartDialog(int) override {}

 private:
  // The volatile sum keeps the compiler from dropping the strlen as unused.
  void Read(const char* text) { sink_ = sink_ + strlen(text); }
  volatile size_t sink_ = 0;
  int errorLines_ = 0;
  int stopState_ = kez::StopRunning;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t choice = 0;
  if (size > 0) choice = data[--size];
  std::string text(reinterpret_cast<const char*>(data), size);

  kez::RunSettings settings{};
  // Borrowed from the local string, which must outlive every pass.
  settings.ScriptText = text.data();
  settings.ScriptTextLength = static_cast<int32_t>(size);
  // The remainder and the bits overlap: 13 gives mode 1, sets the command-line flag and the
  // destination, and leaves the parameters empty.
  settings.SilentMode = choice % 3;
  settings.SilentFromCommandLine = (choice & 4) != 0;
  if (choice & 8) strcpy(settings.DestinationPath, "D:\\Given");
  if (choice & 16) strcpy(settings.SetupParameters, "/sp");

  RecordingUi ui;
  kez::SetUserInterface(&ui);
  for (kez::ScriptPass pass : {kez::ScriptPass::PrePass, kez::ScriptPass::DialogPass,
                               kez::ScriptPass::LicensePass, kez::ScriptPass::TempPass,
                               kez::ScriptPass::ShortcutPass})
    kez::RunPass(ui, pass, settings);
  if (settings.DialogText) kez::HeapFree(settings.DialogText);
  if (settings.LicenseText) kez::HeapFree(settings.LicenseText);

  // Every value through the setup command splitter and the escapes.
  char name[kez::kScriptBufferSize], value[kez::kScriptBufferSize];
  char parameters[kez::kMaxPath];
  const char* position = text.c_str();
  bool tooLong, hasEquals;
  while ((position = kez::ReadScriptLine(position, name, value, sizeof value, &tooLong,
                                         &hasEquals)) != nullptr) {
    // Values at or above the limit skip the splitter, but their names are still decoded.
    if (strlen(value) < static_cast<size_t>(kez::kSetupTextLimit))
      kez::SplitSetupCommand(value, parameters);
    kez::DecodeEscapes(name);
  }
  // The registered object is a local, so its pointer must be withdrawn before returning.
  kez::SetUserInterface(nullptr);
  return 0;
}
