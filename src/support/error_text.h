// The system's reason for a failure, in words, from the last-error value
// (os/error.h), for messages such as "cannot open x: permission denied".
#pragma once

#include <cstdint>
#include <string>

namespace kez {

// A short lower-case text for `code`; "error N" for codes without one.
std::string SystemErrorText(uint32_t code);

// ": reason" for the current last-error value, or "" when it is 0.
std::string LastErrorSuffix();

}  // namespace kez
