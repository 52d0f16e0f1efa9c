/*
 * Keeps the current front end in a pointer that starts at the silent one and returns to it on
 * null, so Ui() needs no check.
 */
#include "ui/user_interface.h"

namespace kez {

namespace {
SilentUserInterface gSilent;
UserInterface* gCurrent = &gSilent;
}  // namespace

UserInterface& Ui() { return *gCurrent; }

void SetUserInterface(UserInterface* ui) { gCurrent = ui ? ui : &gSilent; }

void SilentUserInterface::AddErrorLine(const char* text) {
  if (text == nullptr || text[0] != 0) errorLines_++;
}

bool SilentUserInterface::AskPassword(PasswordMode, const char*, char* out, int size, const wchar16*) {
  // Leaves an empty password for a caller that looks only at the buffer.
  if (size > 0) out[0] = 0;
  return false;
}

}  // namespace kez
