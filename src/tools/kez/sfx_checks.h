// What kez sfx checks before it builds an installer: that the module is one
// of ours, and that the script's lines that look like commands are commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kez::tool {

// True for a PE executable whose version resource names it the Doxpan
// self-extracting module; otherwise false with the reason in `why`.
bool IsSfxModule(const std::vector<uint8_t>& bytes, std::string& why);

// Warnings, with line numbers, for script lines that look like a command but
// are none ("Titel=...", "Silent = 1"). Text blocks ({ ... }) are not looked at.
std::vector<std::string> CheckScript(const std::vector<uint8_t>& script);

}  // namespace kez::tool
