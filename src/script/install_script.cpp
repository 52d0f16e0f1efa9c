// The installation script reader and the commands of each pass.
#include "script/install_script.h"

#include <cstring>

#include "os/shell.h"
#include "ui/error_reporter.h"
#include "script/setup_programs.h"
#include "script/shortcuts.h"
#include "support/memory.h"
#include "support/path_utils.h"

namespace kez {

namespace {

constexpr const char* kCommandNames[] = {
    "Delete", "Text",    "Title",    "Path",     "Silent",   "Overwrite",
    "Setup",  "TempMode", "License", "Presetup", "Shortcut", "SavePath",
};
constexpr int kCommandCount = static_cast<int>(sizeof kCommandNames / sizeof kCommandNames[0]);
static_assert(kCommandCount == static_cast<int>(ScriptCommand::SavePath) + 1,
              "one name per command");

constexpr int kFieldCount = 6;

bool AsciiEqualNoCase(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace

ScriptCommand FindScriptCommand(const char* name) {
  for (int i = 0; i < kCommandCount; i++)
    if (AsciiEqualNoCase(name, kCommandNames[i])) return static_cast<ScriptCommand>(i);
  return ScriptCommand::None;
}

const char* ScriptCommandName(ScriptCommand command) {
  int index = static_cast<int>(command);
  return index >= 0 && index < kCommandCount ? kCommandNames[index] : nullptr;
}

// ---- Line reader -----------------------------------------------------------

bool ExpandScriptValue(const char* value, char* out, int capacity) {
  if (capacity <= 0) return false;
  if (!os::ExpandEnvironmentText(value, out, capacity)) {
    out[0] = 0;
    return false;
  }
  return true;
}

const char* ReadScriptLine(const char* position, char* name, char* value, int size,
                           bool* tooLong, bool* hasEquals) {
  *tooLong = false;
  *hasEquals = false;
  if (position == nullptr || *position == 0 || size <= 0) {
    if (size > 0) {
      name[0] = 0;
      if (value) value[0] = 0;
    }
    return nullptr;
  }
  const char* p = position;
  int length = 0;
  int equalsAt = -1;  // where the value starts inside `name`
  while (*p != 0) {
    char c = *p;
    if (c == '\n') {
      p++;
      break;
    }
    if (c == '\r') {
      // The character after a CR belongs to the line end, whatever it is;
      // the text's terminator does not.
      p++;
      if (*p != 0) p++;
      break;
    }
    if (length >= size - 1) {
      *tooLong = true;  // the rest is read as the next line
      break;
    }
    p++;
    if (c == '=' && value != nullptr && equalsAt < 0) {
      equalsAt = length;
      *hasEquals = true;
      continue;
    }
    name[length++] = c;
  }
  name[length] = 0;
  if (value != nullptr) {
    value[0] = 0;
    if (equalsAt >= 0) {
      char expanded[kScriptBufferSize];
      ExpandScriptValue(name + equalsAt, expanded, sizeof expanded);
      size_t n = strlen(expanded);
      if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
      memcpy(value, expanded, n);
      value[n] = 0;
      name[equalsAt] = 0;
    }
  }
  return p;
}

// ---- Fields, blocks and escapes -------------------------------------------

const char* SplitField(const char* position, char* field) {
  if (position == nullptr || *position == 0) {
    field[0] = 0;
    return nullptr;
  }
  const char* p = position;
  int length = 0;
  bool inQuotes = false;
  auto put = [&](char c) {
    if (length < kScriptBufferSize - 1) field[length++] = c;
  };
  while (*p != 0) {
    char c = *p;
    if (c == '"') {
      if (p[1] == '"') {
        // "" at the very start of a field and alone in it is an empty quoted
        // text; anywhere else it is one literal quote.
        bool emptyText = p == position && !inQuotes && (p[2] == ',' || p[2] == 0);
        if (!emptyText) put('"');
        p += 2;
        continue;
      }
      if (inQuotes) {
        inQuotes = false;
        p++;
        continue;
      }
      if (strchr(p + 1, '"') != nullptr) {
        inQuotes = true;
        p++;
        continue;
      }
      put(c);  // a lone quote is text
      p++;
      continue;
    }
    if (c == ',' && !inQuotes) {
      field[length] = 0;
      p++;
      while (*p == ' ' || *p == '\t') p++;
      return p;
    }
    put(c);
    p++;
  }
  field[length] = 0;
  return p;
}

namespace {

// ReadTextBlock; `end` receives where reading stopped.
char* ReadTextBlockTo(const char* position, const char** end) {
  *end = position;
  char* text = static_cast<char*>(HeapTryAllocate(kTextBlockSize));
  if (text == nullptr) return nullptr;
  text[0] = 0;
  size_t total = 0;    // bytes in `text`
  size_t running = 0;  // length without the line break added last
  char line[kScriptBufferSize];
  for (;;) {
    bool tooLong, hasEquals;
    position = ReadScriptLine(position, line, nullptr, kScriptBufferSize, &tooLong, &hasEquals);
    if (position == nullptr) break;
    *end = position;
    if (total == 0 && line[0] == '{') continue;
    if (line[0] == '}') break;
    size_t n = strlen(line);
    if (n + running > static_cast<size_t>(kTextBlockLimit)) break;
    // total <= running + 2 and n + running <= 65531, so the text with its
    // line break stays below 65536 bytes and the terminator fits.
    memcpy(text + total, line, n);
    total += n;
    while (total > 0 && text[total - 1] == ' ') total--;
    running = total;
    if (!tooLong) {
      text[total++] = '\r';
      text[total++] = '\n';
    }
    text[total] = 0;
  }
  text[total] = 0;
  return text;
}

}  // namespace

char* ReadTextBlock(const char* position) {
  const char* end;
  return ReadTextBlockTo(position, &end);
}

void DecodeEscapes(char* text) {
  char* out = text;
  for (const char* p = text; *p != 0; p++) {
    if (p[0] == '\\' && (p[1] == '\\' || p[1] == 'n')) {
      *out++ = p[1] == 'n' ? '\n' : '\\';
      p++;
      continue;
    }
    *out++ = *p;
  }
  *out = 0;
}

// ---- The commands ----------------------------------------------------------

namespace {

// What one pass keeps beside the settings, so that a hostile script cannot
// make it run for hours: DialogText grows by doubling and stops at
// kDialogTextLimit characters (more than the start dialog's text area holds),
// and the text blocks of one pass scan at most kBlockScanLimit characters of
// the script in all; Text and License commands after that get no text.
constexpr size_t kDialogTextLimit = 4u << 20;
constexpr size_t kBlockScanLimit = 16u << 20;

struct PassState {
  bool dialogKnown = false;
  size_t dialogLength = 0, dialogCapacity = 0;
  size_t blockScanned = 0;
};

// The text block after a command line, or null when the pass's budget for
// blocks is used up or memory runs out.
char* TakeTextBlock(PassState& state, const char* position) {
  if (state.blockScanned >= kBlockScanLimit) return nullptr;
  const char* end;
  char* block = ReadTextBlockTo(position, &end);
  state.blockScanned += static_cast<size_t>(end - position) + 1;
  return block;
}

// Appends `text` to DialogText, with "<br>" before it when DialogText already
// holds text. When memory runs out, or the limit is reached, the text is lost
// and DialogText stays as it was.
void AppendDialogText(RunSettings& settings, PassState& state, const char* text) {
  if (!state.dialogKnown) {
    state.dialogLength = settings.DialogText != nullptr ? strlen(settings.DialogText) : 0;
    state.dialogCapacity = settings.DialogText != nullptr ? state.dialogLength + 1 : 0;
    state.dialogKnown = true;
  }
  const char* separator = settings.DialogText != nullptr ? "<br>" : "";
  size_t sepLength = strlen(separator), n = strlen(text);
  size_t length = state.dialogLength + sepLength + n;
  if (length > kDialogTextLimit) return;
  if (length + 1 > state.dialogCapacity) {
    size_t capacity = state.dialogCapacity * 2;
    if (capacity < length + 1) capacity = length + 1;
    if (capacity > kDialogTextLimit + 1) capacity = kDialogTextLimit + 1;
    char* grown = static_cast<char*>(HeapTryAllocate(capacity));
    if (grown == nullptr) return;
    if (state.dialogLength > 0) memcpy(grown, settings.DialogText, state.dialogLength);
    if (settings.DialogText != nullptr) HeapFree(settings.DialogText);
    settings.DialogText = grown;
    state.dialogCapacity = capacity;
  }
  memcpy(settings.DialogText + state.dialogLength, separator, sepLength);
  memcpy(settings.DialogText + state.dialogLength + sepLength, text, n + 1);
  state.dialogLength = length;
}

void SetSilent(RunSettings& settings, const char* value) {
  if (settings.SilentMode == 1) return;  // -s and -s1 hold
  settings.SilentMode = value[0] >= '0' && value[0] <= '9' ? value[0] - '0' : 2;
}

void SetOverwrite(RunSettings& settings, const char* value) {
  switch (value[0]) {
    case 0:
    case '1':
      settings.OverwriteAll = true;
      settings.SkipExisting = false;
      break;
    case '0':
      settings.OverwriteAll = false;
      settings.SkipExisting = false;
      break;
    case '2':
      settings.OverwriteAll = false;
      settings.SkipExisting = true;
      break;
    default:
      break;
  }
}

// A program the script asked for that could not be started, or a shortcut
// that could not be written, is an error of the run: a line saying so and a
// non-zero exit code.
void ReportCommandFailure(bool create, const char* name) {
  if (create)
    gErrors.ReportCreateFailure(name);
  else
    gErrors.ReportOpenFailure(name);
  gErrors.RaiseCode(ExitNonFatal);
}

struct LineContext {
  PassState* state;
  char* value;
  const char* const* fields;
  bool hasEquals;
  const char* nextLine;  // where a text block of this command starts
};

void Perform(UserInterface& ui, ScriptPass pass, RunSettings& settings, ScriptCommand command,
             const LineContext& line) {
  char* value = line.value;
  switch (command) {
    case ScriptCommand::Silent:
      SetSilent(settings, value);
      break;
    case ScriptCommand::Overwrite:
      SetOverwrite(settings, value);
      break;
    case ScriptCommand::Text:
      if (pass != ScriptPass::DialogPass) break;
      if (line.hasEquals) {
        AppendDialogText(settings, *line.state, value);
      } else {
        char* block = TakeTextBlock(*line.state, line.nextLine);
        if (block != nullptr) {
          AppendDialogText(settings, *line.state, block);
          HeapFree(block);
        }
      }
      break;
    case ScriptCommand::Title:
      if (pass == ScriptPass::DialogPass) ui.SetDialogTitle(value);
      break;
    case ScriptCommand::Path:
      if (pass == ScriptPass::DialogPass && settings.DestinationPath[0] == 0)
        ApplyScriptPath(ui, value, settings);
      break;
    case ScriptCommand::TempMode:
      if (pass == ScriptPass::PrePass) {
        if (settings.SilentMode == 0) settings.SilentMode = 2;
        settings.TempMode = true;
      } else if (pass == ScriptPass::TempPass) {
        PrepareTempFolder(ui, value, line.fields[0], line.fields[1], settings);
      }
      break;
    case ScriptCommand::License:
      if (pass != ScriptPass::LicensePass) break;
      if (value[0] != 0) ui.SetLicenseTitle(value);
      if (char* block = TakeTextBlock(*line.state, line.nextLine)) {
        if (settings.LicenseText != nullptr) HeapFree(settings.LicenseText);
        settings.LicenseText = block;
      }
      break;
    case ScriptCommand::Setup:
    case ScriptCommand::Presetup: {
      bool presetup = command == ScriptCommand::Presetup;
      if (pass != (presetup ? ScriptPass::PresetupPass : ScriptPass::SetupPass)) break;
      char written[kScriptBufferSize];
      strcpy(written, value);  // the text is split in place
      if (RunSetupProgram(ui, value, presetup, settings) == SetupResult::StartFailed)
        ReportCommandFailure(false, written);
      break;
    }
    case ScriptCommand::Delete:
      if (pass == ScriptPass::DeletePass) DeleteByMask(value);
      break;
    case ScriptCommand::Shortcut:
      if (pass == ScriptPass::ShortcutPass && !CreateShortcut(line.fields))
        ReportCommandFailure(true, line.fields[1]);
      break;
    case ScriptCommand::SavePath:
      if (pass == ScriptPass::PrePass) settings.SavePath = true;
      break;
    case ScriptCommand::None:
      break;
  }
}

// The buffers of one pass, on the heap: eight 4 KB buffers are too much for
// the stack of a dialog procedure that is re-entered during extraction.
struct PassBuffers {
  char name[kScriptBufferSize];
  char value[kScriptBufferSize];
  char fields[kFieldCount][kScriptBufferSize];
};

}  // namespace

// ---- RunPass ---------------------------------------------------------------

void RunPass(UserInterface& ui, ScriptPass pass, RunSettings& settings) {
  if (settings.ScriptText == nullptr || settings.ScriptTextLength <= 0) return;
  HeapBuffer<PassBuffers> buffers(1);
  PassBuffers& b = buffers[0];
  const char* fieldPointers[kFieldCount];
  for (int i = 0; i < kFieldCount; i++) fieldPointers[i] = b.fields[i];

  PassState state;
  const char* position = settings.ScriptText;
  for (;;) {
    bool tooLong, hasEquals;
    position = ReadScriptLine(position, b.name, b.value, kScriptBufferSize, &tooLong, &hasEquals);
    if (position == nullptr) break;
    const char* field = b.value;
    for (int i = 0; i < kFieldCount; i++) field = SplitField(field, b.fields[i]);
    ScriptCommand command = FindScriptCommand(b.name);
    if (command == ScriptCommand::None) continue;
    // The lines of a block are read as script lines too: the position goes on
    // from the line after the command.
    Perform(ui, pass, settings, command, {&state, b.value, fieldPointers, hasEquals, position});
  }
}

}  // namespace kez
