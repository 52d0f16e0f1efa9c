// kez create (a) and kez sfx: archives and self-extracting installers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/file.h"
#include "os/process.h"
#include "os/terminal.h"
#include "pack/archive_builder.h"
#include "pack/resource_edits.h"
#include "support/charset.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "tools/kez/commands.h"
#include "tools/kez/options.h"
#include "tools/kez/old_archive.h"
#include "tools/kez/progress.h"
#include "tools/kez/selection.h"
#include "tools/kez/sfx_checks.h"
#include "support/error_text.h"
#include "ui/console/console_ui.h"
#include "ui/dialog_texts.h"
#include "ui/error_reporter.h"

namespace kez::tool {

namespace {

// Turns a command line into pack::BuildOptions and a list of source items, then lets
// pack::BuildArchive write the result. Create and sfx share RunCreateOrSfx: options are read by
// the ids below, the comment and module are loaded, paths are expanded, collected and filtered,
// and an existing archive is compared with the new items to decide which packed blocks stay.
// Delete uses the same builder without new items, passing just the blocks to keep. Messages go to
// standard error, and the functions return the exit code of the run.
enum OptionId {
  kLevel0 = 0,  // kLevel0 + n for -n
  // Starting at 10 keeps these ids apart from the levels 0 to 5, which the option switch
  // recognises by range in its default branch.
  kSolid = 10,
  kPassword,
  kEncryptHeaders,
  kVolumeSize,
  kOldVolumeNames,
  kComment,
  kQuiet,
  kVerbose,
  kHelp,
  kModule,
  kScript,
  kMessages,
  kExclude,
  kList,
  kUpdateNewer,
  kThreads,
  kMtime,
  kIcon,
  kVersionInfo,
};

// One table serves both commands. For sfx, -c and -u stay in it without a help text, so that -u
// still reaches the switch and gets its own refusal. -T shares the id of -@ and therefore acts the
// same.
std::vector<OptionSpec> CreateSpecs(bool sfx) {
  std::vector<OptionSpec> specs = {
      {'0', nullptr, OptionSpec::None, kLevel0 + 0, nullptr, "store without compression"},
      {'1', nullptr, OptionSpec::None, kLevel0 + 1, nullptr, "fastest compression"},
      {'2', nullptr, OptionSpec::None, kLevel0 + 2, nullptr, "fast compression"},
      {'3', nullptr, OptionSpec::None, kLevel0 + 3, nullptr, "normal compression (default)"},
      {'4', nullptr, OptionSpec::None, kLevel0 + 4, nullptr, "good compression"},
      {'5', nullptr, OptionSpec::None, kLevel0 + 5, nullptr, "best compression"},
      {'s', "solid", OptionSpec::None, kSolid, nullptr, "compress all files as one stream"},
      {'j', "threads", OptionSpec::Required, kThreads, "N",
       "compress with N threads (default: one per processor; the archive is the same)"},
      {'p', "password", OptionSpec::Optional, kPassword, "SECRET",
       "encrypt file data with SECRET; -p alone asks for it twice (without echo)"},
      {0, "encrypt-headers", OptionSpec::None, kEncryptHeaders, nullptr,
       "encrypt the headers too (names and sizes are hidden); needs -p"},
      {'v', "volume-size", OptionSpec::Required, kVolumeSize, "SIZE",
       "split into volumes of SIZE bytes (suffixes k, m, g)"},
      {0, "old-volume-names", OptionSpec::None, kOldVolumeNames, nullptr,
       "name volumes NAME.k00, NAME.k01, ... instead of NAME.part2.kez, ..."},
      {'c', "comment", OptionSpec::Required, kComment, "FILE",
       sfx ? nullptr : "archive comment (installation script) from FILE"},
      {'x', "exclude", OptionSpec::Required, kExclude, "PATTERN",
       "leave out files and folders matching PATTERN (a name, or wildcards * and ?)"},
      {'@', "files-from", OptionSpec::Required, kList, "FILE",
       "take the PATHs from FILE, one a line (- reads standard input)"},
      {'T', nullptr, OptionSpec::Required, kList, "FILE", nullptr},
      {'u', "update", OptionSpec::None, kUpdateNewer, nullptr,
       sfx ? nullptr : "onto an existing archive: replace only items older than their file"},
      {0, "mtime", OptionSpec::Optional, kMtime, "SECONDS",
       "give every item this time (seconds since 1970; alone: $SOURCE_DATE_EPOCH) for reproducible output"},
      {'q', "quiet", OptionSpec::None, kQuiet, nullptr, "no progress and no summary"},
      {0, "verbose", OptionSpec::None, kVerbose, nullptr, "the name of every item added, on standard output"},
      {'h', "help", OptionSpec::None, kHelp, nullptr, "show this help"},
  };
  // These ids are handled in the common switch, but only sfx puts them into the table.
  if (sfx) {
    specs.push_back({0, "module", OptionSpec::Required, kModule, "FILE",
                     "the self-extracting module (default: $KEZ_MODULE, or kezsfx.exe next to kez or in ../share/kez/)"});
    specs.push_back({0, "script", OptionSpec::Required, kScript, "FILE",
                     "installation script (the archive comment) from FILE"});
    specs.push_back({0, "messages", OptionSpec::Required, kMessages, "FILE",
                     "translated dialog texts, sizes and layout (a messages block) from FILE"});
    specs.push_back({0, "icon", OptionSpec::Required, kIcon, "FILE.ico",
                     "the installer's icon, from an icon file (replaces the module's)"});
    specs.push_back({0, "version-info", OptionSpec::Required, kVersionInfo, "KEY=VALUE",
                     "a text of the installer's version resource (repeatable; see below)"});
  }
  return specs;
}

// Reads a whole file into `bytes`. An empty file succeeds with an empty vector, so a caller for
// whom that is wrong has to check for it, as is done for the icon.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  FileAccess file;
  file.SetReportErrors(false);
  if (!file.OpenExisting(path.c_str(), nullptr)) {
    error = "cannot open " + path + LastErrorSuffix();
    return false;
  }
  file.SetReportErrors(false);
  uint64_t size = file.SizeOfFile();
  // Exactly 1 GiB still passes. The bound also keeps the remaining count within the int32_t that
  // ReadBytes takes.
  if (size > (1u << 30)) {
    error = path + " is too large";
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    int32_t n = file.ReadBytes(bytes.data() + done, static_cast<int32_t>(bytes.size() - done));
    // The size was taken beforehand, so a read that yields nothing before it is reached means a
    // failure or a file that has become shorter.
    if (n <= 0) {
      error = "read error in " + path + LastErrorSuffix();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The module: KEZ_MODULE (or the older KEZ_SFX_MODULE) when set, else
// kezsfx.exe in the tool's folder, in ../share/kez/ beside it (an installed
// kez), or, in a build tree, in the Windows build's output.
// Empty when there is none, with the places looked at in `looked`.
std::string DefaultModule(std::string& looked) {
  char env[kMaxPath];
  for (const char* variable : {"KEZ_MODULE", "KEZ_SFX_MODULE"}) {
    // The value is returned without looking whether the file exists; a wrong path shows up later,
    // when the module is read, with that path in the message.
    if (os::GetEnvironment(variable, env, kMaxPath) && env[0]) return env;
  }
  char self[kMaxPath];
  // Without the tool's own path there is no folder to search from, so the bare name is left to be
  // opened relative to the current folder.
  if (!os::ModuleFileName(self, kMaxPath)) return "kezsfx.exe";
  // The pointer difference is the length of the folder part including its separator, "C:\kez\" for
  // "C:\kez\kez.exe", so candidates can be appended directly.
  std::string folder(self, NamePartOf(self) - self);
  for (const char* candidate :
       {"kezsfx.exe", "../share/kez/kezsfx.exe", "../win64/src/kezsfx.exe", "win64/src/kezsfx.exe"}) {
    std::string path = folder + candidate;
    if (PathExists(path.c_str())) return path;
  }
  // Worded to fit between "neither" and "exists" in the caller's message, hence the "nor" in the
  // middle.
  looked = folder + "kezsfx.exe nor " + folder + "../share/kez/kezsfx.exe";
  return "";
}

// Asks for a new password twice, without echo.
bool AskNewPassword(std::string& password) {
  char first[kPasswordSize], second[kPasswordSize];
  // The second prompt appears only if the first was answered. The buffers are compared under `ok`,
  // since a failed read may leave them unset; the last branch is reached just when reading failed.
  bool ok = os::ReadTerminalLine("Password: ", first, sizeof first, false) &&
            os::ReadTerminalLine("Repeat password: ", second, sizeof second, false);
  if (ok && strcmp(first, second) != 0) {
    WriteToStderr("kez: the passwords differ\n");
    ok = false;
  } else if (ok && first[0] == 0) {
    WriteToStderr("kez: the password is empty\n");
    ok = false;
  } else if (!ok) {
    WriteToStderr("kez: no terminal to ask for the password: give it with -pSECRET or --password=SECRET\n");
  }
  // The caller's string changes only on success. Both buffers are wiped on success and failure
  // alike, because every branch runs down to here.
  if (ok) password = first;
  WipeMemory(first, sizeof first);
  WipeMemory(second, sizeof second);
  return ok;
}

// Moves to a larger unit only from ten of it upwards, which keeps small amounts precise: 10239
// stays "10239 bytes", 10240 becomes "10.0 KB", and 5 MB is shown as "5120.0 KB".
std::string Bytes(uint64_t n) {
  char text[64];
  if (n >= (10ull << 30))
    snprintf(text, sizeof text, "%.1f GB", n / 1073741824.0);
  else if (n >= (10ull << 20))
    snprintf(text, sizeof text, "%.1f MB", n / 1048576.0);
  else if (n >= (10ull << 10))
    snprintf(text, sizeof text, "%.1f KB", n / 1024.0);
  else
    snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(n));
  return text;
}

#ifdef _WIN32
std::string AnsiOf(const std::u16string& wide) {
  // Sized for three bytes per UTF-16 unit plus the terminator. A failed conversion gives an empty
  // string.
  std::vector<char> ansi(wide.size() * 3 + 1, 0);
  if (!WideToAnsi(wide.c_str(), ansi.data(), static_cast<int>(ansi.size()))) return std::string();
  return ansi.data();
}

std::u16string WideOf(const std::string& ansi) {
  std::vector<wchar16> wide(ansi.size() + 1, 0);
  if (!AnsiToWide(ansi.c_str(), wide.data(), static_cast<int>(wide.size()))) return std::u16string();
  return wide.data();
}

// No shell expands wildcards on Windows: kez does, in every component of a
// path ("s*\\*.txt"; folders only for all but the last), each component's
// matches in a stable order. A path that matches nothing stays as given, to
// be reported missing. A path whose ANSI form lost characters is taken in its
// exact form, so that a '?' left by the conversion is no wildcard; `wides`
// gets the exact form of each result the ANSI code page cannot hold (empty
// for the others). False with a message when such a path cannot be told.
bool ExpandWildcards(const std::vector<std::string>& paths, std::vector<std::string>& expanded,
                     std::vector<std::u16string>& wides, std::string& error) {
  // Each result adds one entry to `expanded` and one to `wides`, so the two lists stay parallel
  // and an index means the same path in both.
  for (const std::string& path : paths) {
    bool ambiguous = false;
    std::u16string exact = WideArgumentOf(path, &ambiguous);
    if (ambiguous) {
      error = "the paths given as " + path + " differ only in characters the ANSI code page cannot hold; give them one by one";
      return false;
    }
    std::u16string text = exact.empty() ? WideOf(path) : exact;
    // The root (a drive, leading separators) is kept as it is.
    size_t start = 0;
    // For "C:\src\*.c" the root is "C:\" (start = 3) and the parts are "src" and "*.c". Splitting
    // the root too would produce empty components and lose the leading separators.
    if (text.size() >= 2 && text[1] == u':') start = 2;
    while (start < text.size() && IsSeparator(text[start])) start++;
    std::vector<std::u16string> parts;
    // The bound is `<=` so that a trailing separator yields a last, empty part. For "a*\" the
    // wildcard is then not the last component: only folders match, and joining the empty part
    // gives back the separator, as in "abc\".
    for (size_t at = start; at <= text.size();) {
      size_t end = at;
      while (end < text.size() && !IsSeparator(text[end])) end++;
      parts.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    bool wild = false;
    for (const std::u16string& part : parts) wild = wild || part.find_first_of(u"*?") != std::u16string::npos;
    if (!wild) {
      expanded.push_back(path);
      wides.push_back(exact);
      continue;
    }
    // The matches are widened component by component, starting from the root alone, which is an
    // empty string for a relative path. The loop ends early once no match is left.
    std::vector<std::u16string> matches{text.substr(0, start)};
    for (size_t i = 0; i < parts.size() && !matches.empty(); i++) {
      const std::u16string& part = parts[i];
      const bool last = i + 1 == parts.size();
      std::vector<std::u16string> next;
      for (const std::u16string& folder : matches) {
        std::u16string joined = folder.empty() || IsSeparator(folder.back()) ? folder + part : folder + u"\\" + part;
        // A plain component is appended without asking the disk. "s*\readme.txt" thus gives
        // "src\readme.txt" for a folder src even if the file is not there.
        if (part.find_first_of(u"*?") == std::u16string::npos) {
          next.push_back(joined);
          continue;
        }
        FileSearch search;
        search.SetMask(AnsiOf(joined).c_str(), joined.c_str());
        FoundFile found;
        std::vector<std::u16string> names;
        // NextMatch leaves the wide name empty for plain ASCII names, so these are converted back
        // from the 8-bit form.
        while (search.NextMatch(found))
          if (last || found.isFolder) names.push_back(found.wideName[0] ? std::u16string(found.wideName) : WideOf(found.name));
        // Sorted within one parent folder; the parents keep their own order, so the whole result
        // does not depend on the order the file system returns.
        std::sort(names.begin(), names.end());
        next.insert(next.end(), names.begin(), names.end());
      }
      matches = std::move(next);
    }
    if (matches.empty()) {
      expanded.push_back(path);
      wides.push_back(exact);
      continue;
    }
    for (const std::u16string& match : matches) {
      std::string ansi = AnsiOf(match);
      expanded.push_back(ansi);
      // The exact form is kept only if the ANSI form does not convert back to the same text.
      wides.push_back(WideOf(ansi) == match ? std::u16string() : match);
    }
  }
  return true;
}
#endif

int RunCreateOrSfx(const std::vector<std::string>& arguments, bool sfx) {
  const char* usage = sfx ? "usage: kez sfx [OPTIONS] OUTPUT.exe PATH...\n"
                            "Builds a self-extracting installer: the module, then an archive of PATH...\n"
                          : "usage: kez create [OPTIONS] ARCHIVE PATH...   (alias: a)\n"
                            "Creates ARCHIVE from the files and folders PATH... (folders recursively), named\n"
                            "as given (\".\" archives the current folder's contents). Onto an existing\n"
                            "archive, new items are added and items of the same name replaced; the others\n"
                            "stay packed as they are. The archive is renamed into place only when complete.\n";
  std::vector<OptionSpec> specs = CreateSpecs(sfx);
  std::vector<ParsedOption> options;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseOptions(arguments, specs, options, positional, error)) return UsageError(error.c_str());

  pack::BuildOptions build;
  build.threads = 0;
  bool quiet = false, verbose = false, askPassword = false;
  std::string commentFile, moduleFile, messagesFile, iconFile;
  std::vector<pack::VersionSetting> versionSettings;
  Selection selection;
  std::vector<std::string> listedPaths;
  bool onlyNewer = false;
  int scriptWarnings = 0;
  ArchiveTime fixedTime;
  for (ParsedOption& option : options) {
    switch (option.id) {
      case kSolid: build.solid = true; break;
      case kPassword: {
        PasswordChoice choice;
        bool ok = TakePasswordOption(arguments, option, ArchiveUse::Create, choice, error);
        WipeMemory(option.value.data(), option.value.size());
        if (!ok) return UsageError(error.c_str());
        askPassword = choice.ask;
        WipeMemory(build.password.data(), build.password.size());
        build.password = choice.value;
        break;
      }
      case kExclude: selection.Exclude(option.value); break;
      case kMtime: {
        std::string text = option.value;
        if (!option.hasValue) {
          char value[64];
          if (!os::GetEnvironment("SOURCE_DATE_EPOCH", value, sizeof value) || value[0] == 0)
            return UsageError("--mtime without a value needs SOURCE_DATE_EPOCH set");
          text = value;
        }
        char* end = nullptr;
        unsigned long long seconds = strtoull(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || seconds > 253402300799ull)
          return UsageError(("bad --mtime " + text + " (seconds since 1970)").c_str());
        fixedTime.SetFromSystemFileTime((seconds + 11644473600ull) * 10000000ull);
        break;
      }
      case kUpdateNewer:
        if (sfx) return UsageError("kez sfx always builds its installer anew (no -u)");
        onlyNewer = true;
        break;
      case kList: {
        Selection listed;
        if (!listed.IncludeListFile(option.value, error)) {
          WriteToStderr(("kez: " + error + "\n").c_str());
          return ExitOpenFailed;
        }
        for (const std::string& path : listed.Patterns()) listedPaths.push_back(path);
        break;
      }
      case kEncryptHeaders: build.encryptHeaders = true; break;
      case kVolumeSize: {
        unsigned long long size = 0;
        if (!ParseSize(option.value, size) || size < 1024)
          return UsageError(("bad volume size " + option.value + " (at least 1k)").c_str());
        build.volumeSize = size;
        break;
      }
      case kOldVolumeNames: build.naming = pack::VolumeNaming::Old; break;
      case kThreads: {
        char* end = nullptr;
        unsigned long n = std::strtoul(option.value.c_str(), &end, 10);
        if (option.value.empty() || *end != 0 || n < 1 || n > 1024)
          return UsageError(("bad thread count " + option.value).c_str());
        build.threads = static_cast<int>(n);
        break;
      }
      case kComment:
      case kScript: commentFile = option.value; break;
      case kQuiet: quiet = true; break;
      case kVerbose: verbose = true; break;
      case kModule: moduleFile = option.value; break;
      case kMessages: messagesFile = option.value; break;
      case kIcon: iconFile = option.value; break;
      case kVersionInfo: {
        pack::VersionSetting setting;
        if (!pack::ParseVersionSetting(option.value, setting, error)) return UsageError(error.c_str());
        versionSettings.push_back(setting);
        break;
      }
      case kHelp:
        WriteToStdout(usage);
        WriteToStdout("\noptions:\n");
        WriteToStdout(OptionsHelp(specs).c_str());
        if (sfx)
          WriteToStdout(
              "\nThe installer itself takes (not kez; -s here means solid):\n"
              "  -s, -s1                     silent: no window, no license\n"
              "  -s2                         the window shows progress only; the destination is fixed\n"
              "  -dPATH                      install into PATH\n"
              "  -pSECRET                    the password of an encrypted installer\n"
              "  -spPARAMETERS               parameters for the setup program the script runs\n"
              "Values stand attached to their switch (quote them: \"-dC:\\Program Files\\App\").\n"
              "\n--version-info KEY=VALUE sets one text of the installer's version resource; the\n"
              "module's other texts stay. KEY is one of Comments, CompanyName, FileDescription,\n"
              "FileVersion, InternalName, LegalCopyright, LegalTrademarks, OriginalFilename,\n"
              "PrivateBuild, ProductName, ProductVersion, SpecialBuild (any case; other keys are\n"
              "refused). FileVersion and ProductVersion start with one to four dotted numbers\n"
              "(1.2.3.4), which also become the version numbers Windows shows. An empty VALUE\n"
              "removes the text. --icon takes a .ico file (BMP or PNG images, up to 256 x 256).\n");
        return 0;
      default:
        if (option.id >= kLevel0 && option.id <= kLevel0 + 5) build.level = option.id - kLevel0;
        break;
    }
  }
  positional.insert(positional.end(), listedPaths.begin(), listedPaths.end());
  if (positional.size() < 2) return UsageError(sfx ? "sfx needs OUTPUT.exe and at least one PATH (kez sfx --help)"
                                                    : "create needs ARCHIVE and at least one PATH (kez create --help)");
  if (build.encryptHeaders && build.password.empty() && !askPassword)
    return UsageError("--encrypt-headers needs a password (-p)");
  if (build.password.size() >= kPasswordSize) return UsageError("the password is longer than 127 characters");
  if (askPassword && !AskNewPassword(build.password)) return ExitFatalStop;

  if (!commentFile.empty() && !ReadFileBytes(commentFile, build.comment, error)) {
    WriteToStderr(("kez: " + error + "\n").c_str());
    return ExitOpenFailed;
  }
  if (sfx) {
    if (moduleFile.empty()) {
      std::string looked;
      moduleFile = DefaultModule(looked);
      if (moduleFile.empty()) {
        WriteToStderr(("kez: no self-extracting module found (neither " + looked +
                       " exists): give it with --module FILE or KEZ_MODULE\n").c_str());
        return ExitOpenFailed;
      }
    }
    if (!ReadFileBytes(moduleFile, build.stub, error)) {
      WriteToStderr(("kez: " + error + " (the module; give it with --module FILE)\n").c_str());
      return ExitOpenFailed;
    }
    std::string why;
    if (!IsSfxModule(build.stub, why)) {
      WriteToStderr(("kez: " + moduleFile + " is not a self-extracting module: " + why + "\n").c_str());
      return ExitFatalStop;
    }
    if (!iconFile.empty() || !versionSettings.empty()) {
      std::vector<uint8_t> icon;
      if (!iconFile.empty() && !ReadFileBytes(iconFile, icon, error)) {
        WriteToStderr(("kez: " + error + "\n").c_str());
        return ExitOpenFailed;
      }
      if (!iconFile.empty() && icon.empty()) {
        WriteToStderr(("kez: " + iconFile + " is empty, no icon file (.ico)\n").c_str());
        return ExitFatalStop;
      }
      std::vector<std::string> notes;
      if (!pack::EditModuleResources(build.stub, icon, iconFile, versionSettings, error, &notes)) {
        WriteToStderr(("kez: " + TerminalSafe(error.c_str()) + "\n").c_str());
        return ExitFatalStop;
      }
      if (!quiet)
        for (const std::string& note : notes) WriteToStderr(("kez: " + note + "\n").c_str());
    }
    for (const std::string& warning : CheckScript(build.comment)) {
      WriteToStderr(("kez: " + TerminalSafe(warning.c_str()) + "\n").c_str());
      scriptWarnings++;
    }
    if (!messagesFile.empty()) {
      std::vector<uint8_t> messages;
      if (!ReadFileBytes(messagesFile, messages, error)) {
        WriteToStderr(("kez: " + error + "\n").c_str());
        return ExitOpenFailed;
      }
      bool terminated = false;
      if (const char* problem = MessagesBlockProblem(messages.data(), messages.size(), &terminated)) {
        WriteToStderr(("kez: " + messagesFile + ": " + problem + "\n").c_str());
        return ExitNonFatal;
      }
      build.stub.insert(build.stub.end(), messages.begin(), messages.end());
      if (!terminated) build.stub.push_back(0);
    }
    if (build.stub.size() + 7 > 524272) {
      WriteToStderr("kez: the module with its icon and messages is too large to be followed by an archive (at most "
                    "524,265 bytes)\n");
      return ExitFatalStop;
    }
  }

  if (RefuseInexactSelection(selection)) return kExitUsage;
  std::string archive = positional[0];
  if (IsFolderPath(archive)) {
    ReportFolderGiven(archive);
    return ExitCreateFailed;
  }
  std::vector<std::string> paths(positional.begin() + 1, positional.end());
  std::vector<std::u16string> widePaths;
#ifdef _WIN32
  std::vector<std::string> expanded;
  if (!ExpandWildcards(paths, expanded, widePaths, error)) {
    WriteToStderr(("kez: " + error + "\n").c_str());
    return ExitOpenFailed;
  }
  paths = std::move(expanded);
#endif
  std::vector<pack::SourceItem> items;
  std::vector<std::string> warnings, notes;
  bool collected = pack::CollectSources(paths, items, &error, &warnings, &notes, &widePaths);
  if (!quiet)
    for (const std::string& note : notes) WriteToStderr(("kez: " + TerminalSafe(note.c_str()) + "\n").c_str());
  for (const std::string& warning : warnings) WriteToStderr(("kez: " + TerminalSafe(warning.c_str()) + "\n").c_str());
  if (!collected) {
    WriteToStderr(("kez: " + error + "\n").c_str());
    return ExitOpenFailed;
  }
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const pack::SourceItem& item) { return selection.Excluded(item.name); }),
              items.end());
  if (!fixedTime.IsAbsent()) {
    for (pack::SourceItem& item : items) {
      item.modification = fixedTime;
      item.creation = item.access = ArchiveTime();
    }
  }

  // Never pack the archive being written (an older copy of it may stand
  // among the inputs).
  // Only an item whose last name part could be the archive's is looked at
  // in full (a full path costs a system call for the current folder): the
  // parts are compared without case and without trailing dots and spaces,
  // which a full path on Windows may drop.
  char target[kMaxPath];
  FullPathOf(build.volumeSize > 0 ? pack::FirstVolumeName(archive, build.naming).c_str() : archive.c_str(), target);
  auto namePart = [](const char* path) {
    std::string part = NamePartOf(path);
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    for (char& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return part;
  };
  const std::string targetPart = namePart(target);
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const pack::SourceItem& item) {
                               if (item.folder || namePart(item.diskPath.c_str()) != targetPart) return false;
                               char full[kMaxPath];
                               FullPathOf(item.diskPath.c_str(), full);
                               return strcmp(full, target) == 0;
                             }),
              items.end());

  // Onto an existing archive: its items stay, packed as they are, unless a
  // new item of the same name replaces them (with -u only when newer).
  // Volume sets are always made anew.
  size_t keptItems = 0;
  if (!sfx && build.volumeSize == 0 && PathExists(archive.c_str())) {
    OldArchive old;
    if (!ReadOldArchive(archive, old, error)) {
      WriteToStderr(("kez: " + TerminalSafe(error.c_str()) + "\n").c_str());
      return ExitFatalStop;
    }
    std::vector<bool> replaced(old.items.size(), false), folderGiven(old.items.size(), false);
    std::vector<pack::SourceItem> fresh;
    for (const pack::SourceItem& item : items) {
      bool add = true;
      for (size_t i = 0; i < old.items.size(); i++) {
        if (!SameItemName(old.items[i], item.name, item.wideName)) continue;
        ArchiveTime oldTime = old.items[i].modification, newTime = item.modification;
        oldTime.remainder = newTime.remainder = 0;
        // A folder that is there already stays as it is (and where it is).
        if (item.folder) folderGiven[i] = true;
        if (item.folder || (onlyNewer && CompareTimes(newTime, oldTime) <= 0))
          add = false;
        else
          replaced[i] = true;
      }
      if (add) fresh.push_back(item);
    }
    size_t keptOthers = 0;  // kept items that were not given again
    for (size_t i = 0; i < old.items.size(); i++) {
      if (replaced[i]) continue;
      keptItems++;
      if (!folderGiven[i]) keptOthers++;
    }
    // Items kept as they are packed fit only a plain archive like the old
    // one; when every item is given again, the archive is simply made anew.
    const char* refusal = old.solid ? "it is solid" : build.solid ? "solid archives are made anew"
                          : build.encryptHeaders ? "archives with encrypted headers are made anew" : nullptr;
    if (refusal && keptOthers > 0) {
      WriteToStderr(("kez: " + archive + " exists and holds " + std::to_string(keptOthers) +
                     " item(s) not given now, but " + refusal +
                     ", not updated: give every item, remove it first or choose another name\n").c_str());
      return ExitFatalStop;
    }
    if (refusal) {
      keptItems = 0;  // made anew from the items as given
    } else {
      items.swap(fresh);
      build.keptFrom = archive;
      if (old.hasComment && commentFile.empty()) build.keptBlocks.push_back({old.commentOffset, old.commentSize});
      for (size_t i = 0; i < old.items.size(); i++)
        if (!replaced[i]) build.keptBlocks.push_back({old.items[i].offset, old.items[i].size});
    }
  }

  Progress progress(quiet);
  build.progress = [&](uint64_t done, uint64_t total) { progress.Update(done, total); };
  build.warning = [&](const std::string& text) { progress.Line(("kez: " + TerminalSafe(text.c_str())).c_str()); };
  if (verbose)
    build.itemStarted = [&](const std::string& name) { progress.Output((TerminalSafe(SystemName(name).c_str()) + "\n").c_str()); };
  pack::BuildResult result;
  // A failure that ends the run (no memory, a write error) is shown on the
  // terminal like every other error line.
  ConsoleUi::Options errorsOnly;
  errorsOnly.quiet = true;
  errorsOnly.neverAsk = true;
  ConsoleUi console(errorsOnly);
  SetUserInterface(&console);
  bool ok = pack::BuildArchive(archive, items, build, &result, &error);
  SetUserInterface(nullptr);
  WipeMemory(build.password.data(), build.password.size());
  progress.Finish();
  if (!ok) {
    WriteToStderr(("kez: " + error + "\n").c_str());
    return ExitCreateFailed;
  }
  // Paths that could not be archived as they are: the archive is written,
  // the run says it is incomplete.
  int code = warnings.empty() && result.warnings == 0 && scriptWarnings == 0 ? 0 : static_cast<int>(ExitNonFatal);
  if (!quiet) {
    char line[512];
    double ratio = result.unpackedBytes ? 100.0 * result.packedBytes / result.unpackedBytes : 100.0;
    snprintf(line, sizeof line, "kez: %u file%s, %u folder%s: %s packed into %s (%.1f%%)%s\n", result.files,
             result.files == 1 ? "" : "s", result.folders, result.folders == 1 ? "" : "s",
             Bytes(result.unpackedBytes).c_str(), Bytes(result.packedBytes).c_str(), ratio,
             progress.Throughput().c_str());
    if (keptItems > 0) {
      std::string kept = std::string(line, strlen(line) - 1) + "; " + std::to_string(keptItems) + " item" +
                         (keptItems == 1 ? "" : "s") + " kept as they were\n";
      snprintf(line, sizeof line, "%s", kept.c_str());
    }
    WriteToStderr(line);
    if (result.volumes.size() > 1) {
      snprintf(line, sizeof line, "kez: %zu volumes: %s ... %s\n", result.volumes.size(),
               result.volumes.front().c_str(), result.volumes.back().c_str());
      WriteToStderr(line);
    }
  }
  return code;
}

}  // namespace

int RunCreate(const std::vector<std::string>& arguments) { return RunCreateOrSfx(arguments, false); }

// Deletes by building the archive again from the blocks that stay. Names after the first are
// patterns for one Selection, which is run over the old items.
int RunDelete(const std::vector<std::string>& arguments) {
  enum { kDeleteQuiet, kDeleteHelp };
  std::vector<OptionSpec> specs = {
      {'q', "quiet", OptionSpec::None, kDeleteQuiet, nullptr, "no summary"},
      {'h', "help", OptionSpec::None, kDeleteHelp, nullptr, "show this help"},
  };
  std::vector<ParsedOption> options;
  std::vector<std::string> positional;
  std::string error;
  if (!ParseOptions(arguments, specs, options, positional, error)) return UsageError(error.c_str());
  bool quiet = false;
  for (const ParsedOption& option : options) {
    if (option.id == kDeleteQuiet) quiet = true;
    if (option.id == kDeleteHelp) {
      WriteToStdout("usage: kez delete [OPTIONS] ARCHIVE NAME...   (alias: d)\n"
                    "Deletes the items NAME... (wildcards * and ?; a folder with its contents) from\n"
                    "ARCHIVE; the other items are copied as they are packed.\n\noptions:\n");
      WriteToStdout(OptionsHelp(specs).c_str());
      return 0;
    }
  }
  if (positional.size() < 2) return UsageError("delete needs ARCHIVE and at least one NAME (kez delete --help)");
  const std::string& archive = positional[0];
  if (IsFolderPath(archive)) {
    ReportFolderGiven(archive);
    return ExitOpenFailed;
  }
  OldArchive old;
  if (!ReadOldArchive(archive, old, error)) {
    WriteToStderr(("kez: " + TerminalSafe(error.c_str()) + "\n").c_str());
    // Tells a missing archive from one that exists but could not be read, and gives them different
    // exit codes.
    return PathExists(archive.c_str()) ? ExitFatalStop : ExitOpenFailed;
  }
  // Items of a solid archive share one compressed stream, so a single block cannot be left out and
  // the rest copied as they are.
  if (old.solid) {
    WriteToStderr(("kez: " + archive + " is solid: its items cannot be deleted one by one; create it anew\n").c_str());
    return ExitFatalStop;
  }
  Selection doomed;
  for (size_t i = 1; i < positional.size(); i++) doomed.Include(positional[i]);
  if (RefuseInexactSelection(doomed)) return kExitUsage;
  pack::BuildOptions build;
  build.keptFrom = archive;
  // The comment is not an item that a name could select, so it is put on the list separately or it
  // would be lost.
  if (old.hasComment) build.keptBlocks.push_back({old.commentOffset, old.commentSize});
  size_t deleted = 0;
  for (const OldItem& item : old.items) {
    if (doomed.Selected(item.name)) {
      deleted++;
      continue;
    }
    build.keptBlocks.push_back({item.offset, item.size});
  }
  int code = 0;
  // Asked after the loop, because a name counts as unmatched only once the old items have been
  // compared with it.
  for (const std::string& name : doomed.Unmatched()) {
    WriteToStderr(("kez: " + TerminalSafe(name.c_str()) + ": not found in the archive\n").c_str());
    code = ExitNonFatal;
  }
  // Returns before the builder is called, so the archive is not rewritten when no item matched.
  if (deleted == 0) {
    WriteToStderr("kez: nothing deleted; the archive is unchanged\n");
    return ExitNonFatal;
  }
  // The item list is empty: the new archive consists of the kept blocks, and no result counters
  // are requested.
  if (!pack::BuildArchive(archive, {}, build, nullptr, &error)) {
    WriteToStderr(("kez: " + error + "\n").c_str());
    return ExitCreateFailed;
  }
  if (!quiet) {
    std::string line = "kez: " + std::to_string(deleted) + " item" + (deleted == 1 ? "" : "s") + " deleted, " +
                       std::to_string(old.items.size() - deleted) + " kept\n";
    WriteToStderr(line.c_str());
  }
  // Still ExitNonFatal if some names were not found: deleting x and y when only x is present
  // removes x and reports the run as incomplete.
  return code;
}
int RunSfx(const std::vector<std::string>& arguments) { return RunCreateOrSfx(arguments, true); }

}  // namespace kez::tool
