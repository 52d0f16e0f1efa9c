// Helpers of the script tests: a script with its own run settings and a
// scripted front end, and a current folder that is restored afterwards.
#pragma once

#include <string>

#include "common/scripted_ui.h"
#include "script/install_script.h"

namespace kez::test {

struct ScriptRun {
  RunSettings settings{};
  std::string text;
  ScriptedUi ui;

  explicit ScriptRun(std::string script);
  ~ScriptRun();
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  void Pass(ScriptPass pass);
  // PrePass, DialogPass, LicensePass and TempPass, as the start dialog runs
  // them while it is created.
  void SetUpPasses();
  std::string DialogText() const { return settings.DialogText ? settings.DialogText : "(none)"; }
  std::string LicenseText() const { return settings.LicenseText ? settings.LicenseText : "(none)"; }
};

// Makes `folder` current for the lifetime of the object.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& folder);
  ~CurrentFolder();

 private:
  char saved_[kMaxPath];
};

// Sets an environment variable for the lifetime of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  ~ScopedVariable();

 private:
  std::string name_, old_;
  bool had_;
};

}  // namespace kez::test
