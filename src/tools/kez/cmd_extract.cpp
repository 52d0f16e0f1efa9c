// kez extract (x) and kez test (t): the module's own extraction driver, reader,
// pipe and decoders behind the console front end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extract/extraction_driver.h"
#include "os/process.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "tools/kez/commands.h"
#include "tools/kez/options.h"
#include "ui/console/console_ui.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"

namespace kez::tool {

namespace {

enum OptionId { kOutput, kYes, kNo, kPassword, kQuiet, kHelp };

int RunExtractOrTest(const std::vector<std::string>& arguments, bool test) {
  std::vector<OptionSpec> specs;
  if (!test) {
    specs.push_back({'o', "output", OptionSpec::Required, kOutput, "DIR",
                     "extract into DIR (created when missing; default: the current folder)"});
    specs.push_back({'y', "yes", OptionSpec::None, kYes, nullptr, "replace existing files without asking"});
    specs.push_back({'n', "no", OptionSpec::None, kNo, nullptr, "keep existing files without asking"});
  }
  specs.push_back({'p', "password", OptionSpec::Required, kPassword, "P",
                   "password of an encrypted archive (asked without echo when needed)"});
  specs.push_back({'q', "quiet", OptionSpec::None, kQuiet, nullptr, "only errors"});
  specs.push_back({'h', "help", OptionSpec::None, kHelp, nullptr, "show this help"});

  std::vector<ParsedOption> options;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseOptions(arguments, specs, options, positional, error)) return UsageError(error.c_str());

  ConsoleUi::Options ui;
  std::string output, password;
  for (ParsedOption& option : options) {
    switch (option.id) {
      case kOutput: output = option.value; break;
      case kYes: gSettings.OverwriteAll = true; break;
      case kNo: gSettings.SkipExisting = true; break;
      case kPassword:
        password = option.value;
        WipeMemory(option.value.data(), option.value.size());
        break;
      case kQuiet: ui.quiet = true; break;
      case kHelp:
        WriteToStdout(test ? "usage: kez test [OPTIONS] ARCHIVE   (alias: t)\n"
                             "Decodes every item and checks every CRC without writing anything.\n"
                           : "usage: kez extract [OPTIONS] ARCHIVE   (alias: x)\n"
                             "Extracts every item with its folders, times and attributes.\n");
        WriteToStdout("ARCHIVE may be a self-extracting file or the first volume of a set.\n\noptions:\n");
        WriteToStdout(OptionsHelp(specs).c_str());
        return 0;
    }
  }
  if (positional.size() != 1) return UsageError(test ? "kez test needs one ARCHIVE" : "kez extract needs one ARCHIVE");
  if (gSettings.OverwriteAll && gSettings.SkipExisting) return UsageError("-y and -n exclude each other");
  if (password.size() >= kPasswordSize) return UsageError("the password is longer than 127 characters");

  ExtractCommand command;
  command.TestMode = test;
  char full[kMaxPath];
  FullPathOf(positional[0].c_str(), full);
  snprintf(command.ArchiveName, sizeof command.ArchiveName, "%s", full);
  snprintf(command.CommandPassword, sizeof command.CommandPassword, "%s", password.c_str());
  WipeMemory(password.data(), password.size());

  ConsoleUi console(ui);
  console.SetPassword(command.CommandPassword);
  SetUserInterface(&console);

  char previous[kMaxPath] = {};
  if (!output.empty()) {
    os::GetCurrentFolder(previous, kMaxPath);
    CreateParentFolders(output.c_str(), nullptr, false);
    if (!os::SetCurrentFolder(output.c_str())) {
      SetUserInterface(nullptr);
      WriteToStderr(("kez: cannot use the folder " + output + "\n").c_str());
      return ExitCreateFailed;
    }
  }
  RunExtraction(command);
  WipeMemory(command.CommandPassword, sizeof command.CommandPassword);
  if (previous[0]) os::SetCurrentFolder(previous);
  int code = gErrors.Code();
  if (!ui.quiet || code != 0) {
    if (code == 0)
      WriteToStderr(test ? "All OK\n" : "Done\n");
    else if (console.ErrorLineCount() == 0 && code == ExitNonFatal)
      WriteToStderr("kez: nothing was extracted\n");
  }
  SetUserInterface(nullptr);
  return code;
}

}  // namespace

int RunExtract(const std::vector<std::string>& arguments) { return RunExtractOrTest(arguments, false); }
int RunTest(const std::vector<std::string>& arguments) { return RunExtractOrTest(arguments, true); }

}  // namespace kez::tool
