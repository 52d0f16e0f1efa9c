// The prompts of a run: password, next volume, replace (with rename) and the
// license. All are modal, owned by the start dialog unless said otherwise.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ui/user_interface.h"

namespace kez {

// `wideName` (or null) is shown in place of `name` when the system takes wide texts.
bool AskPasswordDialog(PasswordMode mode, const char* name, char* out, int size, const wchar16* wideName);
bool AskNextVolumeDialog(char* volumeName, int size);
// Stores 'Y', 'N', 'R' (new name in `name`) or 'C'; leaves the answer unchanged
// when the dialog cannot be shown.
void AskReplaceDialog(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                      const wchar16* wideName);

// The license dialog, opened with no owner: true for Accept (or when the
// script has no license), false for Decline.
bool RunLicenseDialog();

// The file-open dialog of the next-volume prompt; `name` (1024 bytes) is the
// initial and the chosen name.
bool ChooseFile(HWND owner, const char* title, char* name, int capacity);

// Whole number with groups of three digits and `separator` between them.
void FormatGrouped(uint64_t value, char separator, char* out, int capacity);

}  // namespace kez
