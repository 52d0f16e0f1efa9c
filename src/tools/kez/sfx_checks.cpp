/*
 * Two independent checks for building a self-extracting archive. IsSfxModule recognises the module
 * by its program headers and a description text in its bytes, and gives the reason when it
 * refuses. CheckScript goes through an install script with the installer's own line reader and
 * returns a warning for each assignment whose name is no command but looks meant as one; it
 * changes nothing and does not stop the caller.
 */
#include "tools/kez/sfx_checks.h"

#include <algorithm>
#include <cstring>

#include "script/install_script.h"

namespace kez::tool {

namespace {

// The module's version resource says so in UTF-16 ("FileDescription").
constexpr char kModuleDescription[] = "Doxpan SFX module";

// Low byte first. The caller makes sure that four bytes are there. The top byte is widened to
// unsigned before the shift, as from 0x80 up it would reach the sign bit of an int.
uint32_t Load32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Counts the insertions, deletions and replacements between two words, ignoring the case of
// letters. One row is enough: row[j] holds the distance to the first j characters of `b`, and
// `diagonal` saves the value of the previous row that was just overwritten. Two swapped letters
// cost 2, as from "Titel" to "Title".
int EditDistance(const std::string& a, const std::string& b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int above = row[j];
      bool same = (a[i - 1] | 0x20) == (b[j - 1] | 0x20);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool IsSfxModule(const std::vector<uint8_t>& bytes, std::string& why) {
  // At least 0x40 bytes make the four at 0x3C readable and keep the subtraction of 4 below from
  // wrapping.
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
    why = "it is no Windows program";
    return false;
  }
  uint32_t pe = Load32(bytes, 0x3C);
  if (pe > bytes.size() - 4 || memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) {
    why = "it is no Windows program";
    return false;
  }
  std::vector<uint8_t> wide;
  for (const char* p = kModuleDescription; *p; p++) {
    wide.push_back(static_cast<uint8_t>(*p));
    wide.push_back(0);
  }
  // Searches the whole file at any offset instead of walking the resource tables; each character
  // is followed by a zero byte, as UTF-16 stores it.
  if (std::search(bytes.begin(), bytes.end(), wide.begin(), wide.end()) == bytes.end()) {
    why = "it is a Windows program, but not the Doxpan self-extracting module (no such version resource)";
    return false;
  }
  return true;
}

std::vector<std::string> CheckScript(const std::vector<uint8_t>& script) {
  std::vector<std::string> warnings;
  // The lines as the installer reads them: its own reader, up to the first
  // zero byte, long lines cut where it cuts them.
  std::string text(script.begin(), script.end());
  text.resize(strlen(text.c_str()));
  std::vector<char> line(kScriptBufferSize);
  int number = 0;
  bool inBlock = false;
  for (const char* position = text.c_str();;) {
    bool tooLong = false, hasEquals = false;
    // Without a value buffer '=' stays in the line and nothing is expanded.
    position = ReadScriptLine(position, line.data(), nullptr, kScriptBufferSize, &tooLong, &hasEquals);
    if (position == nullptr) break;
    // Counted before any line is skipped, so the number in a warning fits the script as the reader
    // splits it.
    number++;
    const std::string current(line.data());
    // A block runs from a line starting with '{' to one starting with '}', both included; its text
    // may hold '=' without being a command.
    if (!current.empty() && current[0] == '{') inBlock = true;
    if (inBlock) {
      if (!current.empty() && current[0] == '}') inBlock = false;
      continue;
    }
    size_t equals = current.find('=');
    if (equals == std::string::npos) continue;
    std::string name = current.substr(0, equals);
    // Tested with its spaces still in place, so a known name with a space before the '=' can get
    // past here and receive the hint about spaces below.
    if (FindScriptCommand(name.c_str()) != ScriptCommand::None) continue;
    size_t first = name.find_first_not_of(" \t"), last = name.find_last_not_of(" \t");
    std::string trimmed = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    // Only names of 1 to 24 letters are reported; something like "a+b = c" is taken for ordinary
    // text.
    if (trimmed.empty() || trimmed.size() > 24 ||
        !std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
      continue;
    std::string shown = current.size() > 40 ? current.substr(0, 40) + "..." : current;
    std::string warning = "script line " + std::to_string(number) + ": \"" + shown + "\" is no command";
    if (FindScriptCommand(trimmed.c_str()) != ScriptCommand::None) {
      warning += ": no spaces may stand around the name (" + trimmed + "=...)";
    } else {
      // Names the first command within two edits in the order of the enumeration, which need not
      // be the nearest. The loop ends when there is no further name.
      for (int i = 0; const char* command = ScriptCommandName(static_cast<ScriptCommand>(i)); i++) {
        if (EditDistance(trimmed, command) <= 2) {
          warning += std::string(" (") + command + "=?)";
          break;
        }
      }
    }
    warnings.push_back(warning + "; the installer ignores it");
  }
  return warnings;
}

}  // namespace kez::tool
