// The installation script: the archive comment, read again from its first line
// at each of eight fixed points of a run (the passes), performing only the
// commands of that pass.
//
// How the start dialog drives it (all on the dialog's thread):
//
//   set-up:   ReadArchiveComment fills RunSettings::ScriptText, then
//               RunPass(ui, PrePass)
//               ... introduction text ...
//               RunPass(ui, DialogPass)      -> DialogText, title, Path
//               ... show DialogText, free it ...
//               license dialog (unless SilentMode is 1), whose set-up calls
//               RunPass(ui, LicensePass)     -> license title, LicenseText
//               RunPass(ui, TempPass)        -> temporary folder, question
//   Install:  CreateTempFolder (temporary mode only, see setup_programs.h),
//             folders made, destination made current, WriteSavedPath, then
//               RunPass(ui, PresetupPass)
//               RunPass(ui, DeletePass)
//               RunExtraction
//               RunPass(ui, ShortcutPass)
//               RunPass(ui, SetupPass)       only when not cancelled, no error
//                                            line, no elevated copy started
//   exit:     RemoveTempFolder when TempMode is on (also on a fatal close).
//
// The window operations (combo box 101, titles, hiding the dialog while a
// program is waited for, ending the dialog) go through the UserInterface
// passed in; message boxes are shown with UserInterface::ShowMessageBox.
// Everything else a command changes lives in RunSettings.
//
// Sections of install_script.cpp: line reader; fields, blocks and escapes;
// the commands; RunPass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/run_settings.h"
#include "ui/user_interface.h"

namespace kez {

// Size of every working buffer of a pass (names, values, fields, expansion):
// at most 4095 characters and the terminator.
constexpr int kScriptBufferSize = 4096;
// Allocation of a text block; a block ends early before its text (without the
// line break added last) would pass kTextBlockLimit characters.
constexpr int kTextBlockSize = 65536;
constexpr int kTextBlockLimit = 65531;

// The eight passes, in the order the run calls them.
enum class ScriptPass : int {
  PrePass,
  DialogPass,
  LicensePass,
  TempPass,
  PresetupPass,
  DeletePass,
  ShortcutPass,
  SetupPass,
};

// Index into the command table; names are compared without regard to case.
enum class ScriptCommand : int {
  Delete,
  Text,
  Title,
  Path,
  Silent,
  Overwrite,
  Setup,
  TempMode,
  License,
  Presetup,
  Shortcut,
  SavePath,
  None = -1,
};

// The command named exactly `name` (case ignored, no trimming), or None.
ScriptCommand FindScriptCommand(const char* name);
// The name of a command as the table spells it; null for None.
const char* ScriptCommandName(ScriptCommand command);

// Reads the whole script in `settings.ScriptText` and performs the commands of
// `pass`, in the order of their lines. Nothing happens without a script
// (ScriptTextLength 0 or less). Commands that reach outside (Delete, Setup,
// Presetup, Shortcut) work relative to the process's current folder, which the
// Install command has made the destination.
void RunPass(UserInterface& ui, ScriptPass pass, RunSettings& settings = gSettings);

// Reads one line starting at `position`: the text before the first '=' into
// `name`, the text after it, with environment variables expanded, into `value`
// (when given; without a value buffer '=' is an ordinary character). Lines end
// at LF or CR; the character after a CR is skipped whatever it is. A line of
// more than `size` - 1 characters is cut (`tooLong`), its rest read as the next
// line. Returns the position of the next line, or null at the end of the text.
const char* ReadScriptLine(const char* position, char* name, char* value, int size,
                           bool* tooLong, bool* hasEquals);

// Cuts the next comma-separated field of a value into `field`
// (kScriptBufferSize bytes) with the quote rules of the script. Returns where
// the next field starts, or null once the value is used up (the field is then
// empty). Pass null to get an empty field and null again.
const char* SplitField(const char* position, char* field);

// Reads the text block that starts at `position` (the line after the command):
// leading "{" lines are skipped, a line starting with "}" ends it, trailing
// spaces are dropped and lines are joined with CR LF. Returns a new text of at
// most kTextBlockSize bytes that the caller frees with HeapFree
// (support/memory.h), or null when it cannot be allocated.
char* ReadTextBlock(const char* position);

// "\\" becomes '\', "\n" a line feed; in place.
void DecodeEscapes(char* text);

// Expands %NAME% references by the system's rules into `out` (`capacity`
// bytes). A result that does not fit gives an empty text and false.
bool ExpandScriptValue(const char* value, char* out, int capacity);

}  // namespace kez
