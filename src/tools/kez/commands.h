// The commands of the kez tool. Each command lives in its own file
// (cmd_<name>.cpp) and is entered through the table in main.cpp.
#pragma once

#include <string>
#include <vector>

#include "format/block_format.h"
#include "ui/run_settings.h"
#include "tools/kez/selection.h"

namespace kez::tool {

// Options shared by the commands, and the remaining arguments.
struct ToolArgs {
  std::string command;
  std::vector<std::string> arguments;  // archives, files
  std::string password;                // -pSECRET; empty: asked when needed
  bool havePassword = false;
  Selection selection;                 // names after the archive, -x, -@
  enum class Format { Table, Names, Json } format = Format::Table;
  bool assumeYes = false;  // -y
  bool neverAsk = false;   // -n: cancel every prompt not answered by an option
  bool quiet = false;      // -q
  bool technical = false;  // -t: list every block with its fields
  ~ToolArgs();
};

int RunList(ToolArgs& args);

// The name of an item as this system names it (as extraction creates it,
// '\' separators, not cleaned for a terminal).
std::string LocalItemName(const FileHeader& header);

// The commands, each with the arguments after its name.
int RunListCommand(const std::vector<std::string>& arguments);
int RunCreate(const std::vector<std::string>& arguments);
int RunSfx(const std::vector<std::string>& arguments);
int RunDelete(const std::vector<std::string>& arguments);
int RunExtract(const std::vector<std::string>& arguments);
int RunTest(const std::vector<std::string>& arguments);

// True when `path` names a folder; kez then says "PATH is a folder, not an
// archive" instead of the system's "permission denied" for opening it.
bool IsFolderPath(const std::string& path);
void ReportFolderGiven(const std::string& path);

// Windows: arguments arrive in UTF-16 and the commands see their ANSI form.
// For an argument whose ANSI form lost characters (replaced by '?' or a
// look-alike) this gives the exact form; empty for every other argument.
// `ambiguous` is set when different arguments share this ANSI form, so that
// the exact one cannot be told.
void NoteWideArgument(const std::string& ansi, const std::u16string& wide);
std::u16string WideArgumentOf(const std::string& ansi, bool* ambiguous);

// True, with a message, when the selection holds a pattern that cannot be
// matched exactly (see Selection::InexactPattern).
bool RefuseInexactSelection(const Selection& selection);

// Reports a usage error on standard error; returns the tool's usage exit code.
int UsageError(const char* text);
constexpr int kExitUsage = 7;

}  // namespace kez::tool
