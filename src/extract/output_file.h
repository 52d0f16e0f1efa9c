// Output files and the replace rules. Before an item's data is written the
// extraction driver asks CreateOutputFile for the output: whatever stands under
// the name is resolved first (a mere short-alias collision is moved out of the
// way, anything else goes to the replace prompt), then the file is created,
// with missing parent folders dealt with.
//
// Two rules keep what stands in the destination safe:
//  - nothing is written through a link: an item whose path runs through a
//    link is skipped, a link under the item's own name is replaced (never
//    followed) when replacing is allowed;
//  - an existing file is replaced only by a complete, checked one: the data
//    goes to a temporary file beside it, which CommitOutputFile renames over
//    the old file after the CRC matched. A failed item leaves the old file as
//    it was.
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
// `userSkipped` set when the item is skipped (by the user's answer, or because
// its path runs through a link, which has been reported); false with it clear
// when the creation failed. A cancel in the prompt ends the run (code 255).
// When the output replaces an existing file it is created under a temporary
// name beside it (output->Name()).
bool CreateOutputFile(const ExtractCommand& command, FileAccess* output, char* name,
                      uint32_t dosTime, uint64_t unpackedSize, bool* userSkipped,
                      wchar16* wideName);

// The common case in one call: creates the output under `name` when nothing
// stands there and no folder on its path is a link. False (nothing reported,
// nothing changed) otherwise; CreateOutputFile then deals with the name.
bool CreateFreshOutputFile(FileAccess& output, const char* name, const wchar16* wideName);

// Puts a finished, closed output in place under `name` when it was written
// under a temporary name: renamed over the old file. On failure the temporary
// file is removed, the old file stays and the failure has been reported.
bool CommitOutputFile(FileAccess& output, const char* name, const wchar16* wideName);

// True when a folder on the way to `name` (not the name itself) is a link.
bool LinkInPath(const char* name, const wchar16* wideName);

// Reports an item skipped because its path runs through a link (code 9).
void ReportLinkInPath(const char* name);

// When `name` is only the 8.3 alias of an existing file with another long
// name, gives that file a new alias so the name becomes free. True when such a
// collision was found and resolved.
bool ReleaseShortAlias(const char* name, const wchar16* wideName);

}  // namespace kez
