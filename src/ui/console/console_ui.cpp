/*
 * Turns the program's messages and questions into terminal text, and typed or preset answers into
 * return values. Message lines go through WriteLine, which first clears a percent figure left by
 * UpdateProgress; the password, volume and replace prompts clear it themselves. Names and messages
 * are filtered by CleanForTerminal, either straight into WriteLine's buffer or into a string
 * through TerminalSafe. Preset answers are tried before the terminal. A password or volume
 * question that cannot be asked adds an error line and sets a flag, as does a replace question
 * that no option covers.
 */
#include "ui/console/console_ui.h"

#include <cstdio>
#include <cstring>

#include "os/file.h"
#include "os/filesystem.h"
#include "os/codepage.h"
#include "os/error.h"
#include "os/terminal.h"
#include "support/charset.h"
#include "support/error_text.h"
#include "support/memory.h"

namespace kez {

namespace {

// One write may take only part of the text, so the loop goes on from where it stopped. A write
// that takes nothing ends it silently; without that check a dead output would loop forever.
void WriteAll(os::FileHandle handle, const char* text) {
  size_t size = strlen(text);
  while (size > 0) {
    uint32_t written = 0;
    os::WriteFile(handle, text, static_cast<uint32_t>(size), &written);
    if (written == 0) return;
    text += written;
    size -= written;
  }
}

// Asks a question on the terminal; the first letter of the answer, or
// `fallback` for an empty answer, or 0 when nobody can answer.
char AskLetter(const char* prompt, char fallback) {
  // Only the first character counts and it is folded to upper case, so "yes" gives 'Y' and callers
  // compare with capitals. Other characters are returned too; each caller decides what an
  // unexpected one means.
  char line[64];
  if (!os::ReadTerminalLine(prompt, line, sizeof line, true)) return 0;
  char c = line[0];
  if (c == 0) return fallback;
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Set by AskPassword and never reset, so it can still be read after the front end that set it is
// gone.
bool gAnyPasswordMissing = false;

// An item's name ('\' between folders) as users of this system write paths:
// '/' on Linux, '\' on Windows.
std::string ShownItemName(const char* name) {
  // Only this copy is changed; the caller's name keeps its backslashes. Where '\' does not
  // separate folders, docs\a.txt is shown as docs/a.txt.
  std::string shown = TerminalSafe(name);
  if (!os::BackslashSeparates())
    for (char& c : shown)
      if (c == '\\') c = '/';
  return shown;
}

}  // namespace

bool ConsoleUi::AnyPasswordMissing() { return gAnyPasswordMissing; }

namespace {

// Cleans `text` for the terminal, handing the result to `put` (a pointer and
// a length) piece by piece.
template <typename Put>
void CleanForTerminal(const char* text, bool multiLine, Put put) {
  // Where the ANSI code page is UTF-8, a byte of no valid sequence (a name
  // archived as its bytes) is shown as '?' too.
  static const bool utf8 = os::AnsiMaxCharSize() == 4;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (utf8 && c >= 0x80) {
      // A valid sequence is passed on whole, so WriteLine never splits a character between two
      // writes. The loop's own p++ covers its last byte, hence length - 1. An invalid byte costs
      // one '?' and the byte after it is judged afresh.
      int length = Utf8CharLength(p);
      if (length == 0) {
        put("?", 1);
      } else {
        put(p, static_cast<size_t>(length));
        p += length - 1;
      }
      continue;
    }
    // An escape byte becomes '?', so ESC [2J is shown as ?[2J. Outside UTF-8, bytes from 0x80 up
    // pass unchanged.
    bool keep = c >= 0x20 && c != 0x7F;
    if (multiLine && (c == '\n' || c == '\t')) keep = true;
    // The CR of a CR LF pair is dropped; a lone CR becomes '?', since it would let later text
    // overwrite the line.
    if (multiLine && c == '\r' && p[1] == '\n') continue;
    put(keep ? p : "?", 1);
  }
}

}  // namespace

std::string TerminalSafe(const char* text, bool multiLine) {
  std::string safe;
  CleanForTerminal(text, multiLine, [&](const char* piece, size_t n) { safe.append(piece, n); });
  return safe;
}

void WriteToStderr(const char* text) { WriteAll(os::StandardError(), text); }
void WriteToStdout(const char* text) { WriteAll(os::StandardOutput(), text); }

ConsoleUi::ConsoleUi() : ConsoleUi(Options()) {}

ConsoleUi::ConsoleUi(const Options& options) : options_(options) {
  // Asked once here; UpdateProgress draws only on a terminal, so redirected output holds no
  // percent figures.
  stderrIsTerminal_ = os::IsTerminal(os::StandardError());
}

ConsoleUi::~ConsoleUi() { WipeMemory(password_, sizeof password_); }

void ConsoleUi::SetPassword(const char* password) {
  // Wiping first leaves no rest of a longer earlier password, and the copy never touches the last
  // byte, which stays as terminator. A null password just forgets the stored one.
  WipeMemory(password_, sizeof password_);
  if (password != nullptr) strncpy(password_, password, sizeof password_ - 1);
}

void ConsoleUi::EndProgressLine() {
  if (progressShown_) {
    // The blanks cover the widest figure, "100%", and the second \r puts the next text at the
    // start of the line.
    WriteToStderr("\r     \r");
    progressShown_ = false;
    // Without this, UpdateProgress would skip redrawing a percentage equal to the one just
    // cleared.
    lastPercent_ = -1;
  }
}

void ConsoleUi::WriteLine(const char* text) {
  EndProgressLine();
  // Nothing is allocated here: this line also says "Not enough memory",
  // when an allocation has just been refused.
  char buffer[512];
  size_t used = 0;
  auto flush = [&] {
    buffer[used] = 0;
    WriteToStderr(buffer);
    used = 0;
  };
  WriteToStderr("kez: ");
  CleanForTerminal(text, true, [&](const char* piece, size_t n) {
    // Flushes while a byte is still free for the terminator: with 511 bytes held, a one-byte piece
    // makes 512, so the buffer is written out first.
    if (used + n >= sizeof buffer) flush();
    memcpy(buffer + used, piece, n);
    used += n;
  });
  flush();
  WriteToStderr("\n");
}

void ConsoleUi::AddErrorLine(const char* text) {
  // An empty text is ignored, while null raises the error count without printing a line.
  if (text != nullptr && text[0] == 0) return;
  errorLines_++;
  if (text == nullptr) return;
  // A file that could not be opened or created: the system's reason too.
  if (strncmp(text, "Cannot open ", 12) == 0 || strncmp(text, "Cannot create ", 14) == 0) {
    // The reason is added before WriteLine runs, because its writes could replace the system's
    // last error.
    std::string line = text + LastErrorSuffix();
    WriteLine(line.c_str());
    return;
  }
  WriteLine(text);
}

void ConsoleUi::AddInfoLine(const char* text) {
  if (!options_.quiet && text != nullptr && text[0] != 0) WriteLine(text);
}

bool ConsoleUi::ShowFileStart(const char* name, bool skipped) {
  // False once SetStopState or FatalClose has changed the state; the name is then not printed.
  if (stopState_ != StopRunning) return false;
  if (options_.verbose && !skipped) {
    EndProgressLine();
    WriteToStdout(ShownItemName(name).c_str());
    WriteToStdout("\n");
  }
  return true;
}

void ConsoleUi::ShowVolumeStart(char, const char* volumeName) {
  if (!options_.verbose) return;
  char line[kMaxPath + 32];
  snprintf(line, sizeof line, "volume %s", volumeName);
  // Goes to standard error like other messages, so standard output carries item names alone.
  WriteLine(line);
}

void ConsoleUi::UpdateProgress(uint64_t total, uint64_t done, uint64_t, uint64_t) {
  if (options_.quiet || !stderrIsTerminal_ || total == 0) return;
  // Capping at total keeps the figure within 0 to 100: 50 of 120 gives 41, 150 of 120 gives 100.
  int percent = static_cast<int>((done > total ? total : done) * 100 / total);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  char text[16];
  snprintf(text, sizeof text, "\r%3d%%", percent);
  WriteToStderr(text);
  progressShown_ = true;
}

void ConsoleUi::FatalClose() {
  EndProgressLine();
  // From here on ErrorReporter::ReportError, which checks StopState, adds no more lines.
  stopState_ = StopClosing;
}

MessageBoxResult ConsoleUi::ShowMessageBox(const char* text, const char* caption,
                                           MessageBoxKind kind) {
  char line[2048];
  snprintf(line, sizeof line, "%s: %s", caption != nullptr ? caption : "", text);
  WriteLine(line);
  switch (kind) {
    case MessageBoxKind::Ok:
      return MessageBoxResult::Ok;
    case MessageBoxKind::RetryCancel: {
      // assumeYes has no say here, since an automatic Retry could repeat the same failure without
      // end. No terminal (0) also means Cancel.
      if (options_.neverAsk) return MessageBoxResult::Cancel;
      char c = AskLetter("Retry? [r]etry, [c]ancel: ", 'C');
      return c == 'R' ? MessageBoxResult::Retry : MessageBoxResult::Cancel;
    }
    case MessageBoxKind::YesNo: {
      // Tested before neverAsk, so Yes wins when both options are set.
      if (options_.assumeYes) return MessageBoxResult::Yes;
      if (options_.neverAsk) return MessageBoxResult::No;
      char c = AskLetter("[y]es, [n]o: ", 'N');
      return c == 'Y' ? MessageBoxResult::Yes : MessageBoxResult::No;
    }
  }
  return MessageBoxResult::Failed;
}

bool ConsoleUi::AskPassword(PasswordMode mode, const char* name, char* out, int size, const wchar16*) {
  if (size <= 0) return false;
  out[0] = 0;
  if (password_[0] != 0) {
    // strncpy adds no terminator when the password fills the space, so the last byte is set by
    // hand.
    strncpy(out, password_, static_cast<size_t>(size - 1));
    out[size - 1] = 0;
    return true;
  }
  EndProgressLine();
  // Headers: the name is the archive's path; else an item's name.
  std::string shown = mode == PasswordMode::Headers ? TerminalSafe(name != nullptr ? name : "")
                                                    : ShownItemName(name != nullptr ? name : "");
  if (!options_.neverAsk) {
    char prompt[kMaxPath + 64];
    snprintf(prompt, sizeof prompt, "%s %s: ",
             mode == PasswordMode::Headers ? "Enter password for the archive"
                                           : "Enter password for",
             shown.c_str());
    // An empty typed password returns false without an error line or flag, because the question
    // could be asked.
    if (os::ReadTerminalLine(prompt, out, size, false)) return out[0] != 0;
  }
  passwordMissing_ = true;
  gAnyPasswordMissing = true;
  std::string line = (mode == PasswordMode::Headers ? "the archive " + shown + " has encrypted headers"
                                                     : shown + " is encrypted") +
                     (options_.neverAsk ? "; no password was given (-n asks nothing)"
                                        : "; no terminal to ask for the password") +
                     ": give it with -pSECRET or --password=SECRET";
  WriteLine(line.c_str());
  errorLines_++;
  return false;
}

bool ConsoleUi::AskNextVolume(char* volumeName, int size) {
  if (size <= 0) return false;
  EndProgressLine();
  std::string shown = TerminalSafe(volumeName);
  char prompt[kMaxPath + 96];
  snprintf(prompt, sizeof prompt, "Next volume %s not found. Type its name (empty: try again): ",
           shown.c_str());
  char line[kMaxPath];
  // neverAsk is tested first so that no prompt appears. Unlike in AskReplace, it counts as an
  // error here.
  if (options_.neverAsk || !os::ReadTerminalLine(prompt, line, sizeof line, true)) {
    questionUnanswered_ = true;
    std::string text = "the next volume " + shown + " is not there" +
                       (options_.neverAsk ? "" : " (no terminal to ask for it)");
    WriteLine(text.c_str());
    errorLines_++;
    return false;
  }
  // An empty answer leaves volumeName as it was and still returns true, which lets the caller try
  // the same name again.
  if (line[0] != 0) {
    strncpy(volumeName, line, static_cast<size_t>(size - 1));
    volumeName[size - 1] = 0;
  }
  return true;
}

void ConsoleUi::AskReplace(char* answer, char* name, int nameSize, uint32_t, uint64_t, const wchar16*) {
  if (options_.assumeYes) {
    *answer = 'Y';
    return;
  }
  // *answer is left untouched, so the value the caller put there stands, and no error is counted.
  if (options_.neverAsk) return;
  EndProgressLine();
  std::string shown = ShownItemName(name);
  char prompt[kMaxPath + 96];
  snprintf(prompt, sizeof prompt, "%s already exists. [y]es, [n]o, [r]ename, [c]ancel: ", shown.c_str());
  char c = AskLetter(prompt, 'N');
  if (c == 0) {
    // Nobody to ask: the file stays as it is, and the run fails.
    questionUnanswered_ = true;
    std::string line = shown + " already exists and was kept (no terminal to ask): give -y to replace or -n to keep existing files";
    WriteLine(line.c_str());
    errorLines_++;
    *answer = 'N';
    return;
  }
  if (c == 'Y' || c == 'N' || c == 'C') {
    *answer = c;
  } else if (c == 'R') {
    char line[kMaxPath];
    // Without a usable new name both *answer and name keep what the caller passed in; *answer also
    // does for a letter that is not offered.
    if (os::ReadTerminalLine("New name: ", line, sizeof line, true) && line[0] != 0 &&
        nameSize > 0) {
      strncpy(name, line, static_cast<size_t>(nameSize - 1));
      name[nameSize - 1] = 0;
      *answer = 'R';
    }
  }
}

}  // namespace kez
