// Helpers shared by the POSIX implementation files.
#pragma once

#include <cstdint>
#include <string>

#include "os/types.h"

namespace kez::os {

uint32_t MapErrno(int error);
// Sets the last-error value from errno.
void SetLastErrorFromErrno();
// Sets the last error after a folder part of a name could not be walked
// (os/posix/folder_walk.h): a missing folder, a file or a link there is
// kErrorPathNotFound, as Windows reports a missing path.
void SetWalkError();

// Turns an 8-bit name into a system path: '\' becomes '/', unless the name is
// verbatim (os::kVerbatimPrefix, which is left out). Returns false (and
// sets the last error) when the name does not fit.
bool ToSystemPath(const char* name, char* out, size_t capacity);

}  // namespace kez::os
