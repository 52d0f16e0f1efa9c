// Text values of the system registry, as the installation script needs them:
// the program files folder and the remembered destinations.
//
// POSIX: the current user's values live in a settings file under
// $XDG_CONFIG_HOME (or ~/.config), one per key; the local machine's hive does
// not exist there and every call on it fails.
#pragma once

namespace kez::os {

enum class RegistryHive { CurrentUser, LocalMachine };

// Reads the value `name` of `key` into `out` (`capacity` bytes, always
// terminated). The type of the value is not examined. False when the key or
// value is missing or does not fit.
bool ReadRegistryText(RegistryHive hive, const char* key, const char* name, char* out,
                      int capacity);
// Creates or opens `key` and sets `name` to `text` as a string value.
bool WriteRegistryText(RegistryHive hive, const char* key, const char* name, const char* text);

}  // namespace kez::os
