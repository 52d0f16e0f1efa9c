// Translated texts, sizes and right-to-left layout for the module's dialogs.
// Every dialog procedure calls DialogHook first, for every message, with its
// dialog's resource name; it acts on two messages only: the font message a
// dialog receives while it is being created (mirroring, so the controls
// created after it inherit the layout) and the dialog initialisation (texts
// translated, dialog and controls scaled).
#pragma once

#include <windows.h>

namespace kez {

void DialogHook(HWND window, UINT message, const char* dialogName);

// The two steps, for callers that build their windows themselves.
void ApplyMirroring(HWND window);
void CustomizeDialog(HWND dialog, const char* dialogName);

}  // namespace kez
