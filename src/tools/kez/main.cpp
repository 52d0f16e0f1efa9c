// kez: the publisher's command-line tool for KEZ archives. This file reads the
// shared options and hands over to the command; each command is its own file.
#include <cstring>
#include <string>

#include "crypt/crc32.h"
#include "run/error_reporter.h"
#include "support/charset.h"
#include "support/memory.h"
#include "tools/kez/commands.h"
#include "ui/console/console_ui.h"

namespace kez::tool {

namespace {

struct Command {
  const char* name;
  const char* alias;
  int (*run)(ToolArgs&);
  const char* summary;
};

constexpr Command kCommands[] = {
    {"list", "l", RunList, "list ARCHIVE...   items, sizes, times and flags of archives"},
};

const char kUsage[] =
    "usage: kez COMMAND [OPTIONS] ARCHIVE...\n"
    "\n"
    "commands:\n";
const char kOptions[] =
    "\n"
    "options:\n"
    "  -pPASSWORD  password for encrypted headers and data (asked when needed)\n"
    "  -y          answer yes to every question\n"
    "  -n          ask nothing; unanswered questions are cancelled\n"
    "  -q          no information lines\n"
    "  -t          list: every block with its fields\n"
    "  --          end of options\n";

void PrintUsage() {
  WriteToStderr(kUsage);
  for (const Command& command : kCommands) {
    WriteToStderr("  ");
    WriteToStderr(command.summary);
    WriteToStderr("\n");
  }
  WriteToStderr(kOptions);
}

bool ReadOption(const std::string& option, ToolArgs& args) {
  if (option.size() < 2) return false;
  switch (option[1]) {
    case 'p':
      args.password = option.substr(2);
      args.havePassword = !args.password.empty();
      return args.password.size() < kPasswordSize;
    case 'y':
      args.assumeYes = option.size() == 2;
      return args.assumeYes;
    case 'n':
      args.neverAsk = option.size() == 2;
      return args.neverAsk;
    case 'q':
      args.quiet = option.size() == 2;
      return args.quiet;
    case 't':
      args.technical = option.size() == 2;
      return args.technical;
  }
  return false;
}

}  // namespace

ToolArgs::~ToolArgs() {
  if (!password.empty()) WipeMemory(password.data(), password.size());
}

int UsageError(const char* text) {
  WriteToStderr("kez: ");
  WriteToStderr(text);
  WriteToStderr("\n");
  return kExitUsage;
}

int Main(int argc, char** argv) {
  FillCodePageInfo(gCodePage);
  BuildCrcTable();
  if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
    PrintUsage();
    return argc < 2 ? kExitUsage : 0;
  }

  ToolArgs args;
  args.command = argv[1];
  bool options = true;
  for (int i = 2; i < argc; i++) {
    std::string argument = argv[i];
    if (options && argument == "--") {
      options = false;
    } else if (options && argument.size() > 1 && argument[0] == '-') {
      if (!ReadOption(argument, args)) {
        std::string text = "unknown option " + (argument.compare(0, 2, "-p") == 0
                                                    ? std::string("-p (password too long)")
                                                    : argument);
        return UsageError(text.c_str());
      }
    } else {
      args.arguments.push_back(argument);
    }
    if (options && argument.size() > 2 && argument.compare(0, 2, "-p") == 0) {
      // The password has been copied; leave it neither in the copy nor in the
      // process arguments, which others may see.
      WipeMemory(argument.data(), argument.size());
      WipeMemory(argv[i] + 2, strlen(argv[i] + 2));
    }
  }

  for (const Command& command : kCommands) {
    if (args.command == command.name || args.command == command.alias) {
      return command.run(args);
    }
  }
  std::string text = "unknown command " + args.command + " (kez --help lists them)";
  return UsageError(text.c_str());
}

}  // namespace kez::tool

#ifdef _WIN32
// Arguments arrive in UTF-16; the core works with the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  kez::FillCodePageInfo(kez::gCodePage);
  std::string storage[256];
  char* converted[257];
  int count = argc < 256 ? argc : 256;
  for (int i = 0; i < count; i++) {
    const kez::wchar16* wide = reinterpret_cast<const kez::wchar16*>(argv[i]);
    size_t units = kez::WideLength(wide);
    storage[i].assign(units * 3 + 1, '\0');
    kez::WideToAnsi(wide, storage[i].data(), static_cast<int>(storage[i].size()));
    converted[i] = storage[i].data();
  }
  converted[count] = nullptr;
  return kez::tool::Main(count, converted);
}
#else
int main(int argc, char** argv) { return kez::tool::Main(argc, argv); }
#endif
