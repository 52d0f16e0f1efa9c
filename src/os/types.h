// Basic types of the platform seam, shared by every os/ header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

// UTF-16 code unit; on Windows it has the layout of wchar_t.
using wchar16 = char16_t;

// Paths are held in buffers of this many characters (terminator included).
constexpr int kMaxPath = 1024;

}  // namespace kez

namespace kez::os {

// An open file. The value is opaque to the core: a HANDLE on Windows, a file
// descriptor on POSIX. kInvalidFile means "not open".
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

}  // namespace kez::os
