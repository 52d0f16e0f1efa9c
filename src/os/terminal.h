// The user's terminal, for prompts of command-line tools: a line typed on the
// terminal itself (never redirected input), optionally without echo for
// passwords.
#pragma once

namespace kez::os {

// Shows `prompt` on the terminal and reads one line typed there, without its
// line end, in the ANSI code page. At most capacity - 1 bytes are kept (the
// rest of a longer line is read and dropped); the buffer is always
// terminated. With `echo` false the typed characters are not shown. Returns
// false when there is no terminal or the input ended before a line end.
bool ReadTerminalLine(const char* prompt, char* buffer, int capacity, bool echo);

}  // namespace kez::os
