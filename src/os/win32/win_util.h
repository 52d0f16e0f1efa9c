// Helpers shared by the Windows implementation files.
#pragma once

#include <windows.h>

#include "os/types.h"

namespace kez::os {

inline const wchar_t* AsWide(const wchar16* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* AsWide(wchar16* text) { return reinterpret_cast<wchar_t*>(text); }
inline HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }
inline FileHandle FromHandle(HANDLE handle) {
  // File opening calls signal failure with INVALID_HANDLE_VALUE rather than null, so that value
  // alone becomes kInvalidFile; a null handle is cast like any other.
  return handle == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(handle);
}

}  // namespace kez::os
