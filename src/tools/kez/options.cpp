#include "tools/kez/options.h"

#include <cstdlib>

namespace kez::tool {

namespace {

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char c) {
  for (const OptionSpec& spec : specs)
    if (spec.shortName == c) return &spec;
  return nullptr;
}

const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const OptionSpec& spec : specs)
    if (spec.longName && name == spec.longName) return &spec;
  return nullptr;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>& options, std::vector<std::string>& positional,
                  std::string& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string& argument = arguments[i];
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
      std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const OptionSpec* spec = FindLong(specs, name);
      if (!spec) {
        error = "unknown option --" + name;
        return false;
      }
      ParsedOption parsed{spec->id, "", false};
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
      ParsedOption parsed{spec->id, "", false};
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
    std::string left = "  ";
    if (spec.shortName) {
      left += '-';
      left += spec.shortName;
      if (spec.longName) left += ", ";
    } else {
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
    if (left.size() < 30) left.resize(30, ' ');
    else left += "\n" + std::string(30, ' ');
    text += left + spec.help + "\n";
  }
  return text;
}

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
  if (bytes >= 1.8e19) return false;
  size = static_cast<unsigned long long>(bytes);
  return true;
}

}  // namespace kez::tool
