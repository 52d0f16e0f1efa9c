/*
 * Turns the argument list of a kez command into options, values and positional words, and prints
 * the matching help. TakeHiddenPasswords rewrites the list itself, putting plain --password=...
 * entries where ParseOptions will find them, so it has to run first. TakePasswordOption then looks
 * back into the list through the index kept in a ParsedOption, so it needs the same list,
 * unchanged since parsing. The remaining functions check folders and read sizes on their own.
 */
#include "tools/kez/options.h"

#include <cstdlib>

#include "os/filesystem.h"
#include "os/process.h"
#include "support/error_text.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "tools/kez/commands.h"
#include "ui/console/console_ui.h"
#include "ui/run_settings.h"

namespace kez::tool {

namespace {

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char c) {
  for (const OptionSpec& spec : specs)
    if (spec.shortName == c) return &spec;
  return nullptr;
}

const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name) {
  // Specs without a long form are passed over first, as a std::string must not be compared with a
  // null pointer.
  for (const OptionSpec& spec : specs)
    if (spec.longName && name == spec.longName) return &spec;
  return nullptr;
}

}  // namespace

// Options are appended in the order given, repeated ones included. On failure both lists keep what
// was parsed before the error.
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>& options, std::vector<std::string>& positional,
                  std::string& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string& argument = arguments[i];
    // A lone "-" is too short to be an option and stays a positional word, as does an empty
    // argument.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument[1] == '-') {
      size_t equals = argument.find('=');
      // In "--output=DIR" the '=' is at 8, so the name is the 6 characters from 2 and the value
      // starts at 9. Only the first '=' separates; later ones belong to the value.
      std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionSpec* spec = FindLong(specs, name);
      if (!spec) {
        error = "unknown option --" + name;
        return false;
      }
      // The index is stored before a detached value moves `i` on, so it points at the option and
      // not at its value.
      ParsedOption parsed{spec->id, "", false, i};
      if (equals != std::string::npos) {
        if (spec->value == OptionSpec::None) {
          error = "option --" + name + " takes no value";
          return false;
        }
        parsed.value = argument.substr(equals + 1);
        parsed.hasValue = true;
      } else if (spec->value == OptionSpec::Required) {
        if (i + 1 >= arguments.size()) {
          error = "option --" + name + " needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like, even "--" or a word starting with
        // '-'.
        parsed.value = arguments[++i];
        parsed.hasValue = true;
      }
      options.push_back(parsed);
      continue;
    }
    // Short options, possibly several in one argument.
    for (size_t k = 1; k < argument.size(); k++) {
      const OptionSpec* spec = FindShort(specs, argument[k]);
      if (!spec) {
        error = std::string("unknown option -") + argument[k];
        return false;
      }
      ParsedOption parsed{spec->id, "", false, i};
      // An option that can have a value takes the rest of the argument, so it must come last in a
      // group: -syoDIR gives s, y, and o with "DIR". A '=' is not removed here: -o=DIR gives
      // "=DIR".
      if (spec->value != OptionSpec::None) {
        if (k + 1 < argument.size()) {
          parsed.value = argument.substr(k + 1);
          parsed.hasValue = true;
        } else if (spec->value == OptionSpec::Required) {
          if (i + 1 >= arguments.size()) {
            error = std::string("option -") + argument[k] + " needs a value";
            return false;
          }
          parsed.value = arguments[++i];
          parsed.hasValue = true;
        }
        options.push_back(parsed);
        break;
      }
      options.push_back(parsed);
    }
  }
  return true;
}

std::string OptionsHelp(const std::vector<OptionSpec>& specs) {
  std::string text;
  for (const OptionSpec& spec : specs) {
    if (!spec.help) continue;
    // Other short names of the same option (-@ and -T) stand beside it.
    std::string shortNames;
    for (const OptionSpec& alias : specs) {
      // A spec without help text adds its short name to the line of the spec with the same id; one
      // with its own help gets its own line and is not repeated here.
      if (alias.id != spec.id || !alias.shortName || (alias.help && &alias != &spec)) continue;
      if (!shortNames.empty()) shortNames += ", ";
      shortNames += '-';
      shortNames += alias.shortName;
    }
    std::string left = "  ";
    if (!shortNames.empty()) {
      left += shortNames;
      if (spec.longName) left += ", ";
    } else {
      // As wide as "-x, ", so that long names line up whether or not a short one stands before
      // them.
      left += "    ";
    }
    if (spec.longName) {
      left += "--";
      left += spec.longName;
    }
    if (spec.value == OptionSpec::Required && spec.valueName) {
      left += ' ';
      left += spec.valueName;
    } else if (spec.value == OptionSpec::Optional && spec.valueName) {
      left += spec.longName ? "[=" : "[";
      left += spec.valueName;
      left += ']';
    }
    // Help starts in column 30. A left part of 30 characters or more keeps its own line, and the
    // help goes below it in the same column.
    if (left.size() < 30) left.resize(30, ' ');
    else left += "\n" + std::string(30, ' ');
    text += left + spec.help + "\n";
  }
  return text;
}

// Overwrites the password's characters before the string gives up its memory.
PasswordChoice::~PasswordChoice() { WipeMemory(value.data(), value.size()); }

namespace {

// Accepts the extensions kez, exe, and k with two digits, in either case: "a.K07" is lowered to
// "k07" and passes. A name without an extension fails.
bool LooksLikeArchiveName(const std::string& name) {
  const char* extension = ExtensionOf(name.c_str());
  if (extension == nullptr) return false;
  std::string lower;
  for (const char* p = extension + 1; *p; p++) lower += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
  return lower == "kez" || lower == "exe" || (lower.size() == 3 && lower[0] == 'k' && lower[1] >= '0' &&
                                              lower[1] <= '9' && lower[2] >= '0' && lower[2] <= '9');
}

}  // namespace

bool TakePasswordOption(const std::vector<std::string>& arguments, const ParsedOption& option,
                        ArchiveUse use, PasswordChoice& choice, std::string& error) {
  const std::string& argument = arguments[option.index];
  // A ParsedOption does not tell which form was used, and it matters below: "--password==x"
  // plainly means the password "=x", while "-p=x" is refused as a likely slip.
  bool longForm = argument.compare(0, 2, "--") == 0;
  const char* forms = "give the password attached, as -pSECRET or --password=SECRET, or -p alone to be asked";
  if (option.hasValue) {
    if (!longForm && !option.value.empty() && option.value[0] == '=') {
      error = std::string("-p=... would make '=' part of the password: ") + forms;
      return false;
    }
    if (option.value.empty()) {
      error = std::string("the password is empty: ") + forms;
      return false;
    }
    if (option.value.size() >= 128) {
      error = "the password is longer than 127 characters";
      return false;
    }
    choice.ask = false;
    // An earlier password option may have left a value here; it is overwritten before the new one
    // replaces it.
    WipeMemory(choice.value.data(), choice.value.size());
    choice.value = option.value;
    return true;
  }
  // Alone: it asks, unless the word after it is plainly a detached password.
  size_t next = option.index + 1;
  if (next < arguments.size() && !arguments[next].empty() && arguments[next][0] != '-') {
    const std::string& word = arguments[next];
    bool detached = false;
    // When reading, the next word should be an existing archive, so a path that does not exist is
    // taken for a password. When creating, the archive does not exist yet and names must do: "-p
    // word out.kez" is refused because an archive name follows later, while "-p out.kez docs" goes
    // on to ask.
    if (use == ArchiveUse::Read) {
      detached = !PathExists(word.c_str());
    } else if (!LooksLikeArchiveName(word)) {
      for (size_t k = next + 1; k < arguments.size() && !detached; k++)
        detached = LooksLikeArchiveName(arguments[k]);
    }
    if (detached) {
      error = std::string("the word after -p looks like a password, not an archive: ") + forms;
      return false;
    }
  }
  choice.ask = true;
  return true;
}

namespace {

// A first line over 127 characters is refused, so one read of this size shows as much of the file
// as matters.
constexpr size_t kPasswordFileLimit = 4096;

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  FileAccess file;
  file.SetReportErrors(false);
  if (!file.OpenExisting(path.c_str(), nullptr)) {
    error = "cannot open the password file " + path + LastErrorSuffix();
    return false;
  }
  char buffer[kPasswordFileLimit];
  int32_t n = file.ReadBytes(buffer, sizeof buffer);
  file.CloseFile();
  if (n < 0) {
    error = "cannot read the password file " + path + LastErrorSuffix();
    return false;
  }
  // Stopping at '\r' too keeps the line end of a Windows text file out of the password.
  size_t end = 0;
  while (end < static_cast<size_t>(n) && buffer[end] != '\n' && buffer[end] != '\r') end++;
  password.assign(buffer, end);
  WipeMemory(buffer, sizeof buffer);
  if (password.empty() || password.size() >= 128) {
    error = "the first line of " + path + (password.empty() ? " is empty" : " is longer than 127 characters");
    WipeMemory(password.data(), password.size());
    return false;
  }
  return true;
}

}  // namespace

bool TakeHiddenPasswords(std::vector<std::string>& arguments, bool reading, std::string& error) {
  static const std::string kFileOption = "--password-file";
  bool given = false;
  for (size_t i = 0; i < arguments.size(); i++) {
    std::string& argument = arguments[i];
    if (argument == "--") break;
    // The second prefix also fits --password-file, so a password file too keeps the environment
    // variable from being used.
    if (argument.compare(0, 2, "-p") == 0 || argument.compare(0, 10, "--password") == 0) given = true;
    if (argument.compare(0, kFileOption.size(), kFileOption) != 0) continue;
    std::string path;
    if (argument.size() > kFileOption.size() && argument[kFileOption.size()] == '=') {
      path = argument.substr(kFileOption.size() + 1);
    } else if (argument.size() == kFileOption.size() && i + 1 < arguments.size()) {
      path = arguments[i + 1];
      // `argument` stays valid, because erasing invalidates only references from the erased
      // element onwards. The path must go, or the parser would take it for a positional word.
      arguments.erase(arguments.begin() + static_cast<long>(i + 1));
    } else {
      continue;  // the command's own parser reports it
    }
    std::string password;
    if (!ReadPasswordFile(path, password, error)) return false;
    argument = "--password=" + password;
    WipeMemory(password.data(), password.size());
  }
  char value[kPasswordSize];
  if (reading && !given && os::GetEnvironment("KEZ_PASSWORD", value, sizeof value) && value[0] != 0) {
    // Put at the front so that it stands before any "--", after which it would be read as a plain
    // name.
    arguments.insert(arguments.begin(), std::string("--password=") + value);
    WipeMemory(value, sizeof value);
  }
  return true;
}

bool IsFolderPath(const std::string& path) {
  os::PathInfo info;
  // False for a path that cannot be inspected; `info` is looked at only after the call succeeded.
  return os::InspectPath(path.c_str(), &info) && info.kind == os::PathKind::Folder;
}

void ReportFolderGiven(const std::string& path) {
  WriteToStderr(("kez: " + TerminalSafe(path.c_str()) + " is a folder, not an archive\n").c_str());
}

// Truncates to whole bytes: "4.7g" is 4.7 * 1073741824 = 5046586572.8 and gives 5046586572. The
// unit must follow the number directly and match one of the listed spellings, so "64 k" and "64Kb"
// are malformed. `size` is left alone on failure.
bool ParseSize(const std::string& text, unsigned long long& size) {
  if (text.empty()) return false;
  char* end = nullptr;
  double value = strtod(text.c_str(), &end);
  if (end == text.c_str() || value < 0) return false;
  std::string unit(end);
  double factor = 1;
  if (unit.empty() || unit == "b" || unit == "B") factor = 1;
  else if (unit == "k" || unit == "K" || unit == "KB" || unit == "kb") factor = 1024.0;
  else if (unit == "m" || unit == "M" || unit == "MB" || unit == "mb") factor = 1024.0 * 1024;
  else if (unit == "g" || unit == "G" || unit == "GB" || unit == "gb") factor = 1024.0 * 1024 * 1024;
  else return false;
  double bytes = value * factor;
  // Converting a double beyond the range of the integer type is undefined; this bound lies just
  // under 2^64, about 1.845e19.
  if (bytes >= 1.8e19) return false;
  size = static_cast<unsigned long long>(bytes);
  return true;
}

}  // namespace kez::tool
