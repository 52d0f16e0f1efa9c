// Command-line options of the kez commands, in the forms people know:
// short options (-s, combined as -sy, with a value as -p VALUE or -pVALUE),
// long options (--solid, --password VALUE, --password=VALUE), "--" to end the
// options, and digits as options (-0 to -5).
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
};

// Parses `arguments` (the command's own, after the command name). Options may
// stand anywhere before "--". False with a message for an unknown option or a
// missing value.
bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>& options, std::vector<std::string>& positional,
                  std::string& error);

// The options part of a command's help text.
std::string OptionsHelp(const std::vector<OptionSpec>& specs);

// Sizes such as 1000, 64k, 650m, 4.7g (powers of 1024); false when malformed.
bool ParseSize(const std::string& text, unsigned long long& size);

}  // namespace kez::tool
