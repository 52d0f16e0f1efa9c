// The folder walk on POSIX: a chain of folder handles from the walk's root
// down to the folder used last, each opened from its parent's handle with
// O_NOFOLLOW, so that no link on the way is ever followed and nothing renamed
// under the walk between two calls can redirect it.
//
// The state belongs to the thread that extracts (one at a time); it is kept
// here rather than passed around because every name-taking call of the seam
// consults it.
#include "os/posix/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/error.h"
#include "os/filesystem.h"
#include "os/posix/posix_util.h"

namespace kez::os {

namespace walk {

namespace {

// Folders deeper than this are walked for each call and closed after it.
constexpr int kHeldLevels = 64;
constexpr size_t kCapacity = 4 * kMaxPath;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One name cut into parts: offsets into `text`, where each part ends with a
// NUL.
struct Parts {
  char text[kCapacity];
  size_t start[kMaxPath];
  size_t length[kMaxPath];
  int count = 0;
};

struct State {
  bool active = false;
  int root = -1;
  int depth = 0;               // levels held
  int fd[kHeldLevels];         // fd[i]: the folder of parts 0..i
  size_t length[kHeldLevels];  // name of level i: name[i] (not terminated)
  char name[kHeldLevels][256];
};

State gWalk;

// False with errno: ".." (a walk never leaves its root), a part or the whole
// name too long.
bool Split(const char* path, Parts* parts) {
  parts->count = 0;
  size_t used = 0;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != '/') end++;
    size_t n = static_cast<size_t>(end - p);
    if (!(n == 1 && p[0] == '.')) {
      if (n == 2 && p[0] == '.' && p[1] == '.') {
        errno = EACCES;
        return false;
      }
      if (used + n + 1 > kCapacity || parts->count >= kMaxPath || n > 255) {
        errno = ENAMETOOLONG;
        return false;
      }
      memcpy(parts->text + used, p, n);
      parts->text[used + n] = 0;
      parts->start[parts->count] = used;
      parts->length[parts->count] = n;
      parts->count++;
      used += n + 1;
    }
    p = end;
  }
  return true;
}

const char* PartText(const Parts& parts, int i) { return parts.text + parts.start[i]; }

bool SameAsHeld(const Parts& parts, int i) {
  return gWalk.length[i] == parts.length[i] && memcmp(gWalk.name[i], PartText(parts, i), parts.length[i]) == 0;
}

void DropFrom(int level) {
  while (gWalk.depth > level) {
    gWalk.depth--;
    ::close(gWalk.fd[gWalk.depth]);
  }
}

int MatchingLevels(const Parts& parts, int folders) {
  int common = 0;
  while (common < gWalk.depth && common < folders && SameAsHeld(parts, common)) common++;
  return common;
}

// Makes the chain hold the folders of parts 0..folders-1 and returns the
// handle of the last one (the root for none). Past kHeldLevels the handle is
// a fresh one and *owned is set. -1 with errno when a part cannot be walked.
int WalkTo(const Parts& parts, int folders, bool* owned) {
  *owned = false;
  int common = MatchingLevels(parts, folders);
  DropFrom(common);
  int current = common == 0 ? gWalk.root : gWalk.fd[common - 1];
  for (int i = common; i < folders; i++) {
    int next;
    do {
      next = ::openat(current, PartText(parts, i), kFolderFlags);
    } while (next < 0 && errno == EINTR);
    if (next < 0) {
      if (*owned) {
        int saved = errno;
        ::close(current);
        errno = saved;
      }
      return -1;
    }
    if (i < kHeldLevels) {
      gWalk.fd[i] = next;
      gWalk.length[i] = parts.length[i];
      memcpy(gWalk.name[i], PartText(parts, i), parts.length[i]);
      gWalk.depth = i + 1;
    } else {
      if (*owned) ::close(current);
      *owned = true;
    }
    current = next;
  }
  return current;
}

// Set while a call uses the chain; a call that finds it set walks on its own.
std::atomic<bool> gChainBusy{false};

bool TakeChain() { return !gChainBusy.exchange(true); }
void ReleaseChain() { gChainBusy.store(false); }

// Opens the folder of parts 0..folders-1 from the root without the chain;
// the caller closes it unless it is the root. -1 with errno on failure.
int WalkAlone(const Parts& parts, int folders) {
  int current = gWalk.root;
  for (int i = 0; i < folders; i++) {
    int next;
    do {
      next = ::openat(current, PartText(parts, i), kFolderFlags);
    } while (next < 0 && errno == EINTR);
    int saved = errno;
    if (current != gWalk.root) ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  return current;
}

int HoldFolderTaken(const Parts& parts) {
  bool owned = false;
  // The folders above it first: a failure there says nothing about the
  // name itself.
  int parent = WalkTo(parts, parts.count - 1, &owned);
  if (parent < 0) return -1;
  if (owned) ::close(parent);
  int folder = WalkTo(parts, parts.count, &owned);
  if (folder >= 0) {
    if (owned) ::close(folder);
    return 1;
  }
  if (errno != ENOTDIR) return -1;
  // A link, or a file: told apart without following it.
  int saved = errno;
  int above = parts.count == 1 ? gWalk.root : (parts.count - 1 <= gWalk.depth ? gWalk.fd[parts.count - 2] : -1);
  struct stat info;
  if (above >= 0 && fstatat(above, PartText(parts, parts.count - 1), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode))
    return 0;
  errno = saved;
  return -1;
}

void ForgetTaken(const char* path) {
  if (gWalk.depth == 0) return;
  Parts parts;
  if (path[0] == '/' || !Split(path, &parts)) {
    // Which folder an absolute name touches is not worth working out.
    DropFrom(0);
    return;
  }
  if (parts.count == 0) {
    DropFrom(0);
    return;
  }
  if (parts.count <= gWalk.depth && MatchingLevels(parts, parts.count) == parts.count) DropFrom(parts.count - 1);
}

}  // namespace

AtName::~AtName() {
  if (owned_) ::close(folder_);
  if (holding_) ReleaseChain();
}

bool Active() { return gWalk.active; }

bool Resolve(const char* path, AtName* name) {
  if (!gWalk.active || path[0] == '/') {
    name->folder_ = AT_FDCWD;
    name->last_ = path;
    return true;
  }
  Parts parts;
  if (!Split(path, &parts)) return false;
  if (parts.count == 0) {
    // The root itself.
    name->folder_ = gWalk.root;
    name->last_ = ".";
    name->walked_ = true;
    return true;
  }
  bool owned = false;
  int folder;
  if (TakeChain()) {
    folder = WalkTo(parts, parts.count - 1, &owned);
    if (folder < 0) {
      ReleaseChain();
      return false;
    }
    name->holding_ = true;
  } else {
    folder = WalkAlone(parts, parts.count - 1);
    if (folder < 0) return false;
    owned = folder != gWalk.root;
  }
  size_t lastStart = parts.start[parts.count - 1];
  memcpy(name->text_, parts.text + lastStart, parts.length[parts.count - 1] + 1);
  name->folder_ = folder;
  name->owned_ = owned;
  name->last_ = name->text_;
  name->walked_ = true;
  return true;
}

bool IsHeldFolder(const char* path) {
  if (!gWalk.active || path[0] == '/') return false;
  Parts parts;
  if (!Split(path, &parts) || parts.count == 0) return false;
  if (!TakeChain()) return false;
  bool held = parts.count <= gWalk.depth && MatchingLevels(parts, parts.count) == parts.count;
  ReleaseChain();
  return held;
}

int HoldFolder(const char* path) {
  if (!gWalk.active || path[0] == '/') return -1;
  Parts parts;
  if (!Split(path, &parts) || parts.count == 0) return -1;
  if (!TakeChain()) {
    errno = ENOTDIR;  // the caller looks at the name itself
    return -1;
  }
  int result = HoldFolderTaken(parts);
  int saved = errno;
  ReleaseChain();
  errno = saved;
  return result;
}

void Forget(const char* path) {
  if (!gWalk.active) return;
  // Between the calls of the extracting thread nobody else holds the chain;
  // a stop request in between removes files only.
  if (!TakeChain()) return;
  ForgetTaken(path);
  ReleaseChain();
}

}  // namespace walk

void SetWalkError() {
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
    SetLastError(kErrorPathNotFound);
  else
    SetLastErrorFromErrno();
}

bool BeginFolderWalk() {
  EndFolderWalk();
  int root;
  do {
    root = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (root < 0 && errno == EINTR);
  if (root < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  walk::gWalk.root = root;
  walk::gWalk.depth = 0;
  walk::gWalk.active = true;
  return true;
}

void EndFolderWalk() {
  if (!walk::gWalk.active) return;
  walk::DropFrom(0);
  ::close(walk::gWalk.root);
  walk::gWalk.root = -1;
  walk::gWalk.active = false;
}

}  // namespace kez::os
