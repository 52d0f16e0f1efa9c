// kez: the publisher's command-line tool for KEZ archives. This file picks the
// command; each command reads its own options and lives in its own file.
//
// Exit codes are those of the self-extracting module (0, 1, 2, 3, 5, 6, 8, 9,
// 255), and 7 for a usage error, a code the module never produces.
#include <cstring>
#include <string>
#include <vector>

#include "crypt/crc32.h"
#include "kez_version.h"
#include "os/process.h"
#include "support/charset.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "tools/kez/commands.h"
#include "tools/kez/options.h"
#include "ui/console/console_ui.h"
#include "ui/error_reporter.h"

namespace kez::tool {

namespace {

// One row of the table that Main searches and PrintUsage prints. `alias` may be null, so each
// reader tests it before use. `run` gets the arguments after the command name and returns the exit
// code.
struct Command {
  const char* name;
  const char* alias;
  int (*run)(const std::vector<std::string>&);
  const char* summary;
};

// PrintUsage prints the summaries in this order. Main also compares `run` with particular
// functions to decide how passwords are taken, so a new command that takes or refuses a password
// has to be considered there too.
constexpr Command kCommands[] = {
    {"create", "a", RunCreate, "create ARCHIVE PATH...     make an archive, or add to (update) an existing one"},
    {"delete", "d", RunDelete, "delete ARCHIVE NAME...     delete items from an archive"},
    {"list", "l", RunListCommand, "list ARCHIVE [NAME...]     items, sizes, times and flags"},
    {"test", "t", RunTest, "test ARCHIVE [NAME...]     decode the items and check every CRC"},
    {"extract", "x", RunExtract, "extract ARCHIVE [NAME...]  extract with folders, times and attributes"},
    {"sfx", nullptr, RunSfx, "sfx OUTPUT.exe PATH...     make a self-extracting installer"},
};

void PrintUsage() {
  WriteToStdout(
      "kez " KEZ_VERSION_TEXT ": archives and self-extracting installers of the KEZ format\n"
      "\n"
      "usage: kez COMMAND [OPTIONS] ARGUMENTS...\n"
      "\n"
      "commands:\n");
  for (const Command& command : kCommands) {
    WriteToStdout("  ");
    WriteToStdout(command.summary);
    if (command.alias) {
      WriteToStdout("   (");
      WriteToStdout(command.alias);
      WriteToStdout(")");
    }
    WriteToStdout("\n");
  }
  WriteToStdout(
      "\n"
      "kez COMMAND --help shows the options of a command. Every command but delete\n"
      "takes the password as -pSECRET or --password=SECRET, or asks for it with -p\n"
      "alone. A password on the command line can be seen by other users of the machine\n"
      "for a moment: on a shared machine give --password-file FILE (its first line)\n"
      "or, to list, test and extract, set the KEZ_PASSWORD environment variable.\n"
      "Exit codes: 0 success, 1 warnings, 2 fatal error, 3 damaged data, 5 write error,\n"
      "6 cannot open, 8 out of memory, 9 cannot create, 255 cancelled, 7 usage error.\n");
}

// Ids that tie an OptionSpec to its case in RunListCommand's switch. Two specs may share one: -@
// and -T both carry kListFiles and so behave the same.
enum ListOption { kListPassword, kListTechnical, kListQuiet, kListYes, kListNo, kListHelp, kListFormat,
                  kListExclude, kListFiles };

}  // namespace

// Returns the code as well as printing, so a caller can leave with `return UsageError(...)`.
int UsageError(const char* text) {
  WriteToStderr("kez: ");
  WriteToStderr(text);
  WriteToStderr("\n");
  return kExitUsage;
}

// Runs on every return from RunListCommand, the early usage errors included, so none of them needs
// to wipe args.password itself.
ToolArgs::~ToolArgs() {
  if (!password.empty()) WipeMemory(password.data(), password.size());
}

// Turns the arguments into a ToolArgs and hands it to RunList. The options are applied first; of
// what remains, the first argument is the archive and the others are names to select.
int RunListCommand(const std::vector<std::string>& arguments) {
  std::vector<OptionSpec> specs = {
      {'p', "password", OptionSpec::Optional, kListPassword, "SECRET",
       "password of encrypted headers; -p alone asks for it (without echo)"},
      {0, "format", OptionSpec::Required, kListFormat, "FORMAT",
       "table (default), names (one a line) or json, for scripts"},
      {'x', "exclude", OptionSpec::Required, kListExclude, "PATTERN", "leave out items matching PATTERN"},
      {'@', "files-from", OptionSpec::Required, kListFiles, "FILE",
       "take the names to list from FILE, one a line (- reads standard input)"},
      {'T', nullptr, OptionSpec::Required, kListFiles, "FILE", nullptr},
      {'t', "technical", OptionSpec::None, kListTechnical, nullptr, "every block with its fields"},
      {'q', "quiet", OptionSpec::None, kListQuiet, nullptr, "no information lines"},
      {'y', "yes", OptionSpec::None, kListYes, nullptr, "answer yes to every question"},
      {'n', "no", OptionSpec::None, kListNo, nullptr, "ask nothing"},
      {'h', "help", OptionSpec::None, kListHelp, nullptr, "show this help"},
  };
  std::vector<ParsedOption> options;
  ToolArgs args;
  std::string error;
  if (!ParseOptions(arguments, specs, options, args.arguments, error)) return UsageError(error.c_str());
  for (ParsedOption& option : options) {
    switch (option.id) {
      case kListPassword: {
        PasswordChoice choice;
        bool ok = TakePasswordOption(arguments, option, ArchiveUse::Read, choice, error);
        // Wiped before `ok` is tested, so the option's copy of the password is cleared on the
        // failing path as well.
        WipeMemory(option.value.data(), option.value.size());
        if (!ok) return UsageError(error.c_str());
        args.password = choice.value;
        // With -p alone `choice.ask` is set, which leaves havePassword false; a password given in
        // the option makes it true.
        args.havePassword = !choice.ask;
        break;
      }
      case kListFormat:
        if (option.value == "table") args.format = ToolArgs::Format::Table;
        else if (option.value == "names") args.format = ToolArgs::Format::Names;
        else if (option.value == "json") args.format = ToolArgs::Format::Json;
        else return UsageError(("unknown --format " + option.value + " (table, names or json)").c_str());
        break;
      case kListExclude: args.selection.Exclude(option.value); break;
      case kListFiles:
        // A list file that cannot be taken ends with the code for "cannot open", not the usage
        // code that a bad option value gives.
        if (!args.selection.IncludeListFile(option.value, error)) {
          WriteToStderr(("kez: " + error + "\n").c_str());
          return ExitOpenFailed;
        }
        break;
      case kListTechnical: args.technical = true; break;
      case kListQuiet: args.quiet = true; break;
      case kListYes: args.assumeYes = true; break;
      case kListNo: args.neverAsk = true; break;
      // Answered inside the loop, ahead of the check for an ARCHIVE, so `kez list --help` works
      // without one.
      case kListHelp:
        WriteToStdout("usage: kez list [OPTIONS] ARCHIVE [NAME...]   (alias: l)\n"
                      "Lists the items (all, or those named; wildcards * and ?) of an archive or a\n"
                      "self-extracting file.\n\noptions:\n");
        WriteToStdout(OptionsHelp(specs).c_str());
        return 0;
    }
  }
  args.command = "list";
  if (args.arguments.empty()) return UsageError("list needs an ARCHIVE (kez list --help)");
  // Starts at 1 because arguments[0] is the archive. For `kez list a.kez x y` this includes x and
  // y, and the resize below leaves only a.kez for RunList.
  for (size_t i = 1; i < args.arguments.size(); i++) args.selection.Include(args.arguments[i]);
  // Has to follow the loop above: only now does the selection hold the patterns from -x, -@ and
  // the names on the command line together.
  if (RefuseInexactSelection(args.selection)) return kExitUsage;
  args.arguments.resize(1);
  return RunList(args);
}

// A run that ends early because a password was needed and nobody could give
// it ends with the code of a wrong password, not that of a cancel.
void OnTerminate() {
  if (ConsoleUi::AnyPasswordMissing()) os::ExitProcess(ExitDataDamaged);
}

int Main(int argc, char** argv) {
  FillCodePageInfo(gCodePage);
  gErrors.SetTerminateHook(OnTerminate);
  EndOnStopRequest("kez: interrupted; the unfinished file was removed\n");
  if (argc < 2) {
    PrintUsage();
    // The same text as for --help, but a missing command counts as a usage error while a request
    // for help returns 0.
    return kExitUsage;
  }
  std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    PrintUsage();
    return 0;
  }
  if (name == "--version") {
    WriteToStdout("kez " KEZ_VERSION_TEXT "\n");
    return 0;
  }
  std::vector<std::string> arguments;
  // Copied before the loop below overwrites the passwords in argv; in the other order the command
  // would receive wiped values.
  for (int i = 2; i < argc; i++) arguments.push_back(argv[i]);
  // A password on the command line: keep no copy in the process arguments,
  // which others may see.
  for (int i = 2; i < argc; i++) {
    // -p alone has nothing after it and is left as it is. The '=' is part of the 11 characters
    // compared, so --password-file does not match and its file name survives.
    if ((strncmp(argv[i], "-p", 2) == 0 && argv[i][2]) || strncmp(argv[i], "--password=", 11) == 0) {
      // The second character tells the two forms apart: in -pSECRET the value starts at offset 2,
      // in --password=SECRET at offset 11.
      char* value = argv[i][1] == 'p' ? argv[i] + 2 : argv[i] + 11;
      WipeMemory(value, strlen(value));
    }
  }
  for (const Command& command : kCommands) {
    if (name == command.name || (command.alias && name == command.alias)) {
      std::string error;
      bool reading = command.run == RunListCommand || command.run == RunTest || command.run == RunExtract;
      // delete takes no password: its parser refuses --password-file itself.
      if (command.run != RunDelete && !TakeHiddenPasswords(arguments, reading, error))
        return UsageError(error.c_str());
      int code = command.run(arguments);
      // The command reads these strings by reference, so they can be wiped only once it has
      // returned; its exit code is kept in `code` meanwhile.
      for (std::string& argument : arguments) WipeMemory(argument.data(), argument.size());
      return code;
    }
  }
  std::string text = "unknown command " + name + " (kez --help lists them)";
  return UsageError(text.c_str());
}

namespace {

struct WideArgument {
  std::string ansi;
  std::u16string wide;
};
// The list is created on the first call. wmain fills it before Main runs, so the commands find it
// complete.
std::vector<WideArgument>& WideArguments() {
  static std::vector<WideArgument> arguments;
  return arguments;
}

}  // namespace

void NoteWideArgument(const std::string& ansi, const std::u16string& wide) {
  WideArguments().push_back(WideArgument{ansi, wide});
}

// Prints through UsageError but returns only true; the caller returns kExitUsage itself.
bool RefuseInexactSelection(const Selection& selection) {
  if (selection.InexactPattern().empty()) return false;
  std::string text = selection.InexactPattern() +
                     ": names with characters outside the ANSI code page cannot be chosen one by one; choose "
                     "the folder above them or a wildcard instead";
  UsageError(text.c_str());
  return true;
}

// `ambiguous` must not be null. If two different names both became "?.txt", the last one noted is
// returned and `ambiguous` is set; the same name noted twice stays unambiguous.
std::u16string WideArgumentOf(const std::string& ansi, bool* ambiguous) {
  *ambiguous = false;
  std::u16string found;
  for (const WideArgument& argument : WideArguments()) {
    if (argument.ansi != ansi) continue;
    if (!found.empty() && found != argument.wide) *ambiguous = true;
    found = argument.wide;
  }
  return found;
}

}  // namespace kez::tool

#ifdef _WIN32
// Arguments arrive in UTF-16; the core works with the ANSI code page, and the
// arguments that page cannot hold keep their exact form beside it.
int wmain(int argc, wchar_t** argv) {
  // Main does this again, but the conversions below already need the code page.
  kez::FillCodePageInfo(kez::gCodePage);
  // Sized once and never grown: `converted` points into these strings, and a short string may keep
  // its characters inside the object, so moving one would leave a dangling pointer.
  std::vector<std::string> storage(static_cast<size_t>(argc));
  // The extra element stays null, as argv[argc] is by convention.
  std::vector<char*> converted(static_cast<size_t>(argc) + 1, nullptr);
  for (int i = 0; i < argc; i++) {
    const kez::wchar16* wide = reinterpret_cast<const kez::wchar16*>(argv[i]);
    size_t units = kez::WideLength(wide);
    // Three bytes for each UTF-16 unit, the most UTF-8 needs, plus the terminator: 4 units give 13
    // bytes.
    storage[i].assign(units * 3 + 1, '\0');
    kez::WideToAnsi(wide, storage[i].data(), static_cast<int>(storage[i].size()));
    // Cuts the string at its terminator, dropping the unused part of the buffer, so that the
    // comparison and lookups by ANSI form see only the text.
    storage[i].resize(strlen(storage[i].c_str()));
    std::vector<kez::wchar16> back(storage[i].size() + 2, 0);
    kez::AnsiToWide(storage[i].c_str(), back.data(), static_cast<int>(back.size()));
    std::u16string exact(wide, units);
    // Converting back shows whether anything was lost: a character that became '?' comes back as
    // '?' and differs from the original. Arguments that survive the round trip are not noted.
    if (exact != back.data()) kez::tool::NoteWideArgument(storage[i], exact);
    converted[i] = storage[i].data();
  }
  return kez::tool::Main(argc, converted.data());
}
#else
namespace {

// The main thread's stack grows page by page as it is first used; under a
// limit on address space (ulimit -v) the heap may have taken the room by
// then, and the growth ends the process by a signal instead of the "Not
// enough memory" a refused allocation gives. The stack the tool needs is
// therefore mapped before anything is allocated. One store at the far end
// is enough: the fault there extends the stack's mapping over the whole
// area, and its pages are then filled in as they are used (storing to every
// page faulted in 256 of them, about 0.3 ms of every run).
[[gnu::noinline]] void MapStackAhead() {
  constexpr size_t kStackAhead = 1u << 20;
  [[maybe_unused]] volatile char area[kStackAhead];
  area[0] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  MapStackAhead();
  return kez::tool::Main(argc, argv);
}
#endif
