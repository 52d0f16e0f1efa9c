// The folder walk on Windows: links in the folder parts of a name are found
// by the caller's IsLink on each part (reparse points, junctions included), so
// the walk has nothing to hold here.
#include "os/filesystem.h"

namespace kez::os {

bool BeginFolderWalk() { return true; }
void EndFolderWalk() {}

}  // namespace kez::os
