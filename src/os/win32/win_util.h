// Helpers shared by the Windows implementation files.
#pragma once

#include <windows.h>

// The seam's own names, which windows.h would otherwise turn into its A/W
// variants.
#undef CreateFile
#undef DeleteFile
#undef OemToAnsi
#undef AnsiToOem

#include "os/types.h"

namespace kez::os {

inline const wchar_t* AsWide(const wchar16* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* AsWide(wchar16* text) { return reinterpret_cast<wchar_t*>(text); }
inline HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
inline FileHandle FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

}  // namespace kez::os
