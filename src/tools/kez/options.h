// Command-line options of the kez commands, one grammar for all of them:
// short options (-s, combined as -sy, with a required value as -o DIR or
// -oDIR), long options (--solid, --output DIR, --output=DIR), "--" to end
// the options, and digits as options (-0 to -5). An optional value is only
// ever attached (-pSECRET, --password=SECRET): alone, the option asks.
#pragma once

#include <string>
#include <vector>

namespace kez::tool {

struct OptionSpec {
  char shortName;         // 0: long form only
  const char* longName;   // nullptr: short form only
  enum Value { None, Required, Optional } value;
  int id;
  const char* valueName;  // for the help text
  const char* help;
};

struct ParsedOption {
  int id;
  std::string value;
  bool hasValue;
  size_t index = 0;  // of the argument that held the option
};

// Parses `arguments` (the command's own, after the command name). Options may
// stand anywhere before "--". False with a message for an unknown option or a
// missing value.
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>& options, std::vector<std::string>& positional,
                  std::string& error);

// The options part of a command's help text.
std::string OptionsHelp(const std::vector<OptionSpec>& specs);

// What -p / --password said: nothing, a password, or "ask for it".
struct PasswordChoice {
  bool ask = false;
  std::string value;
  ~PasswordChoice();
};

// Takes a -p/--password option. Refuses, with a message, the forms that would
// quietly become something else: "-p=SECRET" (a password starting with '='),
// an empty "--password=", and "-p SECRET" where the word after a lone -p
// cannot be what follows it (a file that does not exist where an archive to
// read is expected; a name without an archive's extension where a later word
// has one, when creating).
enum class ArchiveUse { Read, Create };
bool TakePasswordOption(const std::vector<std::string>& arguments, const ParsedOption& option,
                        ArchiveUse use, PasswordChoice& choice, std::string& error);

// Passwords that never appear in the process arguments, which other users of
// the machine may read: "--password-file FILE" (or "=FILE") becomes
// "--password=" with the first line of FILE, and for the reading commands
// (`reading`) the KEZ_PASSWORD environment variable serves when no password
// option is given. The arguments stay in this process's memory only.
bool TakeHiddenPasswords(std::vector<std::string>& arguments, bool reading, std::string& error);

// Sizes such as 1000, 64k, 650m, 4.7g (powers of 1024); false when malformed.
bool ParseSize(const std::string& text, unsigned long long& size);

}  // namespace kez::tool
