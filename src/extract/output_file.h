// Output files and the replace rules. Before an item's data is written the
// extraction driver asks CreateOutputFile for the output: whatever stands under
// the name is resolved first (a mere short-alias collision is moved out of the
// way, anything else goes to the replace prompt), then the file is created,
// with missing parent folders and a blocking read-only attribute dealt with.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace kez {

class FileAccess;
struct ExtractCommand;

// Creates the output file for an item. `name` is the caller's 8-bit buffer of
// kMaxPath bytes and may be changed by a rename answer; `wideName` (optional)
// is emptied then, as it no longer matches. Without `output` the same steps
// remove a file that stands where a folder is to be created.
//
// Returns true when the file was created (or the obstacle removed). False with
// `userSkipped` set when the user chose to skip the item; false with it clear
// when the creation failed. A cancel in the prompt ends the run (code 255).
bool CreateOutputFile(const ExtractCommand& command, FileAccess* output, char* name,
                      uint32_t dosTime, uint64_t unpackedSize, bool* userSkipped,
                      wchar16* wideName);

// When `name` is only the 8.3 alias of an existing file with another long
// name, gives that file a new alias so the name becomes free. True when such a
// collision was found and resolved.
bool ReleaseShortAlias(const char* name, const wchar16* wideName);

}  // namespace kez
