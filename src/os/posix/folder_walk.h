// The folder walk of the POSIX implementation (see BeginFolderWalk in
// os/filesystem.h). While it is active, a relative name is resolved from the
// handle of the folder that was current when the walk began, one folder at a
// time with O_NOFOLLOW, and the call acts on the last part relative to the
// handle of its folder (the *at calls). A link, a file or a missing entry in a
// folder part ends the walk there; nothing is ever reached through a link.
//
// The handles of the folders walked last stay open (the chain from the root to
// the deepest folder), so that the next name in the same folder, or in one
// beside it, opens nothing new. Calls that remove or rename a folder drop the
// chain from that folder down.
#pragma once

#include "os/types.h"

namespace kez::os::walk {

// A name made ready for an *at call: `folder` (AT_FDCWD outside a walk or for
// an absolute name) and the last part `last`.
class AtName {
 public:
  AtName() = default;
  ~AtName();
  AtName(const AtName&) = delete;
  AtName& operator=(const AtName&) = delete;

  int folder() const { return folder_; }
  const char* last() const { return last_; }
  // True when the folders were walked (the name is relative and a walk is
  // active): a missing last part then means the file itself is missing.
  bool walked() const { return walked_; }

 private:
  friend bool Resolve(const char* path, AtName* name);
  int folder_ = -100;  // AT_FDCWD
  const char* last_ = "";
  bool walked_ = false;
  bool owned_ = false;    // folder_ is closed with this object
  bool holding_ = false;  // this object holds the chain (see Resolve)
  char text_[4 * kMaxPath];
};

// While one name made ready holds the chain (until its AtName goes), a call
// that comes in between, from a stop request's handler or from another
// thread, walks on its own from the root and leaves the chain alone.
//
// Resolves a system path ('/' separators). False with errno set when a folder
// part cannot be walked: ENOENT or ENOTDIR (missing, or a file), ELOOP (a
// link), EACCES for ".." inside a walk, ENAMETOOLONG.
bool Resolve(const char* path, AtName* name);

// Whether `path` names a folder whose handle the walk holds (so it is a folder
// and no link, without asking the system).
bool IsHeldFolder(const char* path);

// Takes the folder `path` (relative to the walk's root) into the chain when
// it is a folder and not a link. Returns 1 when it is, 0 when it is a link, -1
// otherwise (missing, a file, or no walk active); errno tells which.
int HoldFolder(const char* path);

// The folder `path` (or something under that name) is removed or renamed:
// its handle and those below it are dropped.
void Forget(const char* path);

bool Active();

}  // namespace kez::os::walk
