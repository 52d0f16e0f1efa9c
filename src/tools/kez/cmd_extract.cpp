// kez extract (x) and kez test (t): the module's own extraction driver, reader,
// pipe and decoders behind the console front end.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extract/extraction_driver.h"
#include "os/file.h"
#include "os/process.h"
#include "support/error_text.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "tools/kez/commands.h"
#include "tools/kez/file_writer.h"
#include "tools/kez/options.h"
#include "tools/kez/selection.h"
#include "ui/console/console_ui.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"
#include "unpack/filter_thread.h"

namespace kez::tool {

namespace {

// Each id ties an OptionSpec to its case in the RunExtractOrTest switch. Several specs can share
// one id: -@ and -T both lead to kList.
enum OptionId { kOutput, kYes, kNo, kPassword, kQuiet, kVerbose, kExclude, kList, kStdout, kHelp };

// The context has to be the Selection that RunExtractOrTest puts in SelectContext, because the
// cast is unchecked. That object is a local of the function and stays alive throughout the run.
bool SelectThroughSelection(void* context, const char* name) {
  return static_cast<Selection*>(context)->Selected(name);
}

// Loops because one write may take just part of the data: with size 10 and 4 bytes written, the
// next pass starts 4 bytes further on with 6 left. A successful write of 0 bytes counts as a
// failure, since the loop would otherwise never end.
void WriteToStandardOutput(void*, const uint8_t* data, uint32_t size) {
  while (size > 0) {
    uint32_t written = 0;
    if (!os::WriteFile(os::StandardOutput(), data, size, &written) || written == 0) {
      WriteToStderr(("kez: cannot write to standard output" + LastErrorSuffix() + "\n").c_str());
      gErrors.Terminate(ExitWriteFailed);
    }
    data += written;
    size -= written;
  }
}

// Shared body of both commands; the return value is the exit code. In test mode -o, -y, -n and -c
// are not registered, so output stays empty and toStdout stays false further down.
int RunExtractOrTest(const std::vector<std::string>& arguments, bool test) {
  std::vector<OptionSpec> specs;
  if (!test) {
    specs.push_back({'o', "output", OptionSpec::Required, kOutput, "DIR",
                     "extract into DIR (created when missing; default: the current folder)"});
    specs.push_back({'y', "yes", OptionSpec::None, kYes, nullptr, "replace existing files without asking"});
    specs.push_back({'n', "no", OptionSpec::None, kNo, nullptr, "keep existing files without asking"});
    specs.push_back({'c', "stdout", OptionSpec::None, kStdout, nullptr,
                     "write the chosen files' data to standard output, one after another"});
  }
  specs.push_back({'p', "password", OptionSpec::Optional, kPassword, "SECRET",
                   "password of an encrypted archive; -p alone asks for it (without echo)"});
  specs.push_back({'x', "exclude", OptionSpec::Required, kExclude, "PATTERN",
                   "leave out items matching PATTERN (a name, or wildcards * and ?)"});
  specs.push_back({'@', "files-from", OptionSpec::Required, kList, "FILE",
                   "take the names to choose from FILE, one a line (- reads standard input)"});
  specs.push_back({'T', nullptr, OptionSpec::Required, kList, "FILE", nullptr});
  specs.push_back({'v', "verbose", OptionSpec::None, kVerbose, nullptr,
                   "the name of every item on standard output"});
  specs.push_back({'q', "quiet", OptionSpec::None, kQuiet, nullptr, "only errors"});
  specs.push_back({'h', "help", OptionSpec::None, kHelp, nullptr, "show this help"});

  std::vector<ParsedOption> options;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseOptions(arguments, specs, options, positional, error)) return UsageError(error.c_str());

  ConsoleUi::Options ui;
  std::string output;
  PasswordChoice password;
  Selection selection;
  bool toStdout = false;
  // Options take effect in the order given, while conflicts between them are checked after the
  // loop, so -y -n and -n -y end alike. The reference is not const because the password case wipes
  // the parsed value in place.
  for (ParsedOption& option : options) {
    switch (option.id) {
      case kOutput: output = option.value; break;
      case kYes: gSettings.OverwriteAll = true; break;
      case kNo: gSettings.SkipExisting = true; break;
      case kPassword: {
        bool ok = TakePasswordOption(arguments, option, ArchiveUse::Read, password, error);
        // Comes before the test of ok so that the parsed copy is cleared on the error return too.
        WipeMemory(option.value.data(), option.value.size());
        if (!ok) return UsageError(error.c_str());
        break;
      }
      case kQuiet: ui.quiet = true; break;
      case kVerbose: ui.verbose = true; break;
      case kExclude: selection.Exclude(option.value); break;
      case kList:
        if (!selection.IncludeListFile(option.value, error)) {
          WriteToStderr(("kez: " + error + "\n").c_str());
          return ExitOpenFailed;
        }
        break;
      case kStdout: toStdout = true; break;
      // Returns from inside the loop, so help works without an ARCHIVE. A bad option placed before
      // it, such as a list file that cannot be read, still ends the command first.
      case kHelp:
        WriteToStdout(test ? "usage: kez test [OPTIONS] ARCHIVE [NAME...]   (alias: t)\n"
                             "Decodes the items (all, or those named) and checks every CRC without writing anything.\n"
                           : "usage: kez extract [OPTIONS] ARCHIVE [NAME...]   (alias: x)\n"
                             "Extracts the items (all, or those named) with their folders, times and attributes.\n");
        WriteToStdout("ARCHIVE may be a self-extracting file or the first volume of a set. A NAME\n"
                      "may hold wildcards (* and ?; quote them) and takes a folder with its contents.\n"
                      "Without a terminal, questions are answered by options only (-y, -n, -p).\n\n"
                      "options:\n");
        WriteToStdout(OptionsHelp(specs).c_str());
        return 0;
    }
  }
  if (positional.empty()) return UsageError(test ? "test needs an ARCHIVE (kez test --help)"
                                                 : "extract needs an ARCHIVE (kez extract --help)");
  // Index 0 is the archive, so names start at 1: with the positionals a, b and c, the items b and
  // c are chosen from a.
  for (size_t i = 1; i < positional.size(); i++) selection.Include(positional[i]);
  // Has to follow the loop and the line above, when exclusions, list files and names have all
  // reached the selection.
  if (RefuseInexactSelection(selection)) return kExitUsage;
  if (gSettings.OverwriteAll && gSettings.SkipExisting) return UsageError("-y and -n exclude each other");
  if (toStdout && !output.empty()) return UsageError("-c and -o exclude each other");
  if (toStdout) ui.verbose = false;  // standard output carries the data

  const std::string& archive = positional[0];
  if (IsFolderPath(archive)) {
    ReportFolderGiven(archive);
    return ExitOpenFailed;
  }
  // Remembered beyond the probe because it later decides whether the output folder is made. A
  // failed open is silent here and does not stop the command; RunExtraction meets the same failure
  // and reports it.
  bool archiveOpens = false;
  {
    // Archives are read with seeks: a pipe cannot serve.
    FileAccess probe;
    probe.SetReportErrors(false);
    archiveOpens = probe.OpenExisting(archive.c_str(), nullptr);
    if (archiveOpens && probe.IsCharOrPipe()) {
      WriteToStderr(("kez: " + archive + " is a pipe or a device; kez reads archives from files\n").c_str());
      return ExitOpenFailed;
    }
  }

  ExtractCommand command;
  // With -c the run is a test whose decoded data also goes to ItemData, so no FileWriter is made.
  // The closing "all OK" looks at test instead, and so does not appear for -c.
  command.TestMode = test || toStdout;
  char full[kMaxPath];
  // The path must be made absolute before the current folder changes. With -o out, a relative name
  // a would otherwise be looked up as out/a.
  FullPathOf(archive.c_str(), full);
  snprintf(command.ArchiveName, sizeof command.ArchiveName, "%s", full);
  if (!password.ask) snprintf(command.CommandPassword, sizeof command.CommandPassword, "%s", password.value.c_str());
#ifndef _WIN32
  command.UnixModes = true;
  command.ByteNames = true;
#endif
  command.ReportNotArchive = true;
  command.SelectItem = SelectThroughSelection;
  command.SelectContext = &selection;
  if (toStdout) command.ItemData = WriteToStandardOutput;

  ConsoleUi console(ui);
  console.SetPassword(command.CommandPassword);
  // The console is a local, so every return from here on must first reset the interface to
  // nullptr.
  SetUserInterface(&console);

  // An empty string means the current folder was not changed; the restore after the run tests the
  // first character.
  char previous[kMaxPath] = {};
  // An archive that cannot be opened is reported by the run; no output
  // folder is made for it.
  if (!output.empty() && archiveOpens) {
    os::GetCurrentFolder(previous, kMaxPath);
    CreateParentFolders(output.c_str(), nullptr, false);
    if (!os::SetCurrentFolder(output.c_str())) {
      // Taken before any other call, which could replace the system's last error.
      std::string reason = LastErrorSuffix();
      SetUserInterface(nullptr);
      WriteToStderr(("kez: cannot use the folder " + output + reason + "\n").c_str());
      return ExitCreateFailed;
    }
  }
  // Small files are written on a thread of their own while the next ones
  // are decoded. Made only when files are written: its 64 slots are some
  // 200 KB of memory to clear.
  std::unique_ptr<FileWriter> writer;
  if (!command.TestMode) {
    writer = std::make_unique<FileWriter>();
    // FinishedFiles is set only once the thread has started; if Start fails, the run goes on
    // without the writer.
    if (writer->Start()) command.FinishedFiles = writer.get();
  }
  // So are the native filters, beside the decoding of what follows them,
  // where the process has a processor to spare for them.
  FilterThread filters;
  if (filters.Threads() > 0) command.Filters = &filters;
  RunExtraction(command);
  // Waits until the run is over, since the password is read from this buffer during extraction.
  WipeMemory(command.CommandPassword, sizeof command.CommandPassword);
  if (previous[0]) os::SetCurrentFolder(previous);
  console.Finish();
  // Which names matched nothing is known only after the run. Each one gets its own line and raises
  // the exit code, even if other items were extracted.
  for (const std::string& name : selection.Unmatched()) {
    WriteToStderr(("kez: " + TerminalSafe(name.c_str()) + ": not found in the archive\n").c_str());
    gErrors.RaiseCode(ExitNonFatal);
  }
  // A password or answer that could not be obtained must show in the exit code. Both checks
  // therefore come before Code() is read.
  if (console.PasswordMissing()) gErrors.RaiseCode(ExitDataDamaged);
  if (console.QuestionUnanswered()) gErrors.RaiseCode(ExitFatalStop);
  int code = gErrors.Code();
  if (code == 0) {
    // A fallback for a failure that has printed nothing so far. If name b was not found, its line
    // is already out and this one is left out. Unlike "all OK", it appears even with -q.
    if (!ui.quiet && test) WriteToStderr("kez: all OK\n");
  } else if (console.ErrorLineCount() == 0 && selection.Unmatched().empty()) {
    WriteToStderr(code == ExitNonFatal ? "kez: nothing was extracted\n" : "kez: the run failed\n");
  }
  SetUserInterface(nullptr);
  return code;
}

}  // namespace

int RunExtract(const std::vector<std::string>& arguments) { return RunExtractOrTest(arguments, false); }
int RunTest(const std::vector<std::string>& arguments) { return RunExtractOrTest(arguments, true); }

}  // namespace kez::tool
