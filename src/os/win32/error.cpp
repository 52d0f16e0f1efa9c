/*
 * Reads and sets the calling thread's last-error code through Windows.
 */
#include "os/error.h"

#include <windows.h>

namespace kez::os {

uint32_t LastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

}  // namespace kez::os
