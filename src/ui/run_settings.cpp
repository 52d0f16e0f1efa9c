// The run's settings and the reading of the command line.
#include "ui/run_settings.h"

#include <cstring>

#include "support/text_copy.h"

namespace kez {

RunSettings gSettings = {};

namespace {

constexpr int kTokenLimit = 1023;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Expects a token that begins with '-' or '/'. When nothing follows that character, token[1] is
// the terminator and the default case is taken, so `rest` is not read.
void ApplySwitch(const char* token) {
  const char* rest = token + 2;
  switch (Lower(token[1])) {
    case 'd':
      CopyBounded(gSettings.DestinationPath, rest, sizeof gSettings.DestinationPath);
      break;
    case 'p':
      CopyBounded(gSettings.Password, rest, sizeof gSettings.Password);
      break;
    case 's':
      if (token[2] == 0 || token[2] == '1') {
        gSettings.SilentMode = 1;
        gSettings.SilentFromCommandLine = true;
      } else if (token[2] == '2') {
        gSettings.SilentMode = 2;
        gSettings.SilentFromCommandLine = true;
      } else if (Lower(token[2]) == 'p') {
        CopyBounded(gSettings.SetupParameters, token + 3, sizeof gSettings.SetupParameters);
      }
      break;
    case 'e':
      // "-el" has to be the whole token, while "-ep" takes everything after it as the pipe name.
      if (Lower(token[2]) == 'l' && token[3] == 0) gSettings.AlreadyElevated = true;
      if (Lower(token[2]) == 'p') CopyBounded(gSettings.PasswordPipe, token + 3, sizeof gSettings.PasswordPipe);
      break;
    default:
      break;
  }
}

}  // namespace

void ReadSwitches(const char* text) {
  if (!text) return;
  char token[kTokenLimit + 1];
  bool first = true;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == 0) break;
    int length = 0;
    bool quoted = false;
    for (; *p; p++) {
      // A quote is dropped and only switches the mode, wherever it stands: "-dC:\My Files" in
      // quotes and -d"C:\My Files" give the same token.
      if (*p == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (*p == ' ' || *p == '\t')) break;
      // Characters past the limit are consumed but not stored, so the tail of a long token is not
      // taken for a new one.
      if (length < kTokenLimit) token[length++] = *p;
    }
    token[length] = 0;
    // The first token is the program's own path, never a switch.
    if (first) {
      first = false;
      continue;
    }
    if (token[0] == '-' || token[0] == '/') ApplySwitch(token);
  }
}

}  // namespace kez
