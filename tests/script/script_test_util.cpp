/*
 * Prepares the surroundings of a script test and undoes them when the helper object is destroyed:
 * run settings that read the script text in place, the current folder, and an environment
 * variable.
 */
#include "script_test_util.h"

#include "os/process.h"
#include "support/memory.h"

namespace kez::test {

ScriptRun::ScriptRun(std::string script) : text(std::move(script)) {
  // Points into text, so text must not be changed or replaced while settings is in use.
  settings.ScriptText = text.data();
  settings.ScriptTextLength = static_cast<int32_t>(text.size());
}

ScriptRun::~ScriptRun() {
  if (settings.DialogText) HeapFree(settings.DialogText);
  if (settings.LicenseText) HeapFree(settings.LicenseText);
}

void ScriptRun::Pass(ScriptPass pass) {
  ScopedUi scoped(ui);
  RunPass(ui, pass, settings);
}

void ScriptRun::SetUpPasses() {
  for (ScriptPass pass : {ScriptPass::PrePass, ScriptPass::DialogPass, ScriptPass::LicensePass,
                          ScriptPass::TempPass})
    Pass(pass);
}

CurrentFolder::CurrentFolder(const std::string& folder) {
  os::GetCurrentFolder(saved_, sizeof saved_);
  os::SetCurrentFolder(folder.c_str());
}

CurrentFolder::~CurrentFolder() { os::SetCurrentFolder(saved_); }

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
  char old[4096];
  had_ = os::GetEnvironment(name, old, sizeof old);
  if (had_) old_ = old;
  os::SetEnvironment(name, value.c_str());
}

// A variable that was unset before is given back as null, not as an empty string.
ScopedVariable::~ScopedVariable() { os::SetEnvironment(name_.c_str(), had_ ? old_.c_str() : nullptr); }

}  // namespace kez::test
