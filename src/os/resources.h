// Resources of the running executable.
#pragma once

namespace kez::os {

// Copies string-table text `id` into `buffer` (cut to capacity - 1 characters,
// always terminated). Returns its length; 0 and an empty buffer when the table
// has no such text. On POSIX the table is compiled in and holds the same texts
// as the module's resource script.
int LoadStringResource(int id, char* buffer, int capacity);

// True when the executable carries a dialog resource of this name. POSIX has
// no dialog resources.
bool HasDialogResource(const char* name);

}  // namespace kez::os
