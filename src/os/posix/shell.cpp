// Shell services on POSIX: programs are started directly, with their
// parameters split into arguments the way a Windows program splits its command
// line, and never through a shell. Documents, verbs, special folders and shell
// links do not exist here.
#include "os/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/posix/posix_util.h"

extern char** environ;

namespace kez::os {

namespace {

constexpr size_t kSystemPathCapacity = 4 * kMaxPath;

// Arguments of a parameter text: blanks separate them, double quotes group
// (and are dropped), a backslash before a quote makes it literal.
std::vector<std::string> SplitArguments(const char* text) {
  std::vector<std::string> arguments;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == 0) break;
    std::string argument;
    bool inQuotes = false;
    for (; *p != 0; p++) {
      if (*p == '\\' && p[1] == '"') {
        argument += '"';
        p++;
      } else if (*p == '"') {
        inQuotes = !inQuotes;
      } else if ((*p == ' ' || *p == '\t') && !inQuotes) {
        break;
      } else {
        argument += *p;
      }
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// Removes everything inside the open folder `folder`; links are removed, not
// followed.
bool ClearFolder(int folder) {
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return false;
  }
  bool ok = true;
  while (struct dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat info;
    if (fstatat(dirfd(listing), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      int child = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || !ClearFolder(child)) ok = false;
      if (unlinkat(dirfd(listing), name, AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirfd(listing), name, 0) != 0) {
      ok = false;
    }
  }
  closedir(listing);
  return ok;
}

}  // namespace

bool ExpandEnvironmentText(const char* text, char* out, int capacity) {
  // Windows rules: %NAME% of a set variable is replaced; anything else,
  // including an unknown name, stays as written.
  std::string result;
  const char* p = text;
  while (*p != 0) {
    if (*p == '%') {
      const char* close = strchr(p + 1, '%');
      if (close != nullptr && close > p + 1) {
        std::string name(p + 1, static_cast<size_t>(close - p - 1));
        const char* found = getenv(name.c_str());
        if (found != nullptr) {
          result += found;
          p = close + 1;
          continue;
        }
      }
    }
    result += *p++;
  }
  if (capacity <= 0) return false;
  if (result.size() >= static_cast<size_t>(capacity)) {
    out[0] = 0;
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

bool StartProgram(const StartRequest& request, ProcessHandle* process) {
  *process = kNoProcess;
  if (request.verb != nullptr) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  char path[kSystemPathCapacity];
  if (!request.program || !request.program[0]) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  if (!ToSystemPath(request.program, path, sizeof path)) return false;
  std::vector<std::string> arguments =
      SplitArguments(request.parameters ? request.parameters : "");
  std::vector<char*> argv;
  argv.push_back(path);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child;
  int error = posix_spawn(&child, path, nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    errno = error;
    SetLastErrorFromErrno();
    return false;
  }
  *process = static_cast<ProcessHandle>(child);
  return true;
}

void WaitForProgramIdle(ProcessHandle, uint32_t) {}

int WaitForProcessEnd(ProcessHandle process, uint32_t milliseconds) {
  if (process == kNoProcess) return 0;
  for (uint32_t waited = 0;; waited++) {
    int status;
    pid_t result = waitpid(static_cast<pid_t>(process), &status, WNOHANG);
    if (result != 0) return 0;  // ended, or nothing to wait for
    if (waited >= milliseconds) return 1;
    usleep(1000);
  }
}

void CloseProcess(ProcessHandle) {}

void DiscardOneMessage() {}

bool TemporaryFolder(char* path, int capacity) {
  const char* folder = getenv("TMPDIR");
  if (folder == nullptr || folder[0] != '/') folder = "/tmp";
  size_t n = strlen(folder);
  bool slash = folder[n - 1] == '/';
  if (capacity <= 0 || n + (slash ? 0 : 1) >= static_cast<size_t>(capacity)) {
    SetLastError(kErrorFilenameTooLong);
    return false;
  }
  memcpy(path, folder, n);
  if (!slash) path[n++] = '/';
  path[n] = 0;
  return true;
}

bool DeleteFolderTree(const char* name) {
  char path[kSystemPathCapacity];
  if (!ToSystemPath(name, path, sizeof path)) return false;
  int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    // A link to a folder is removed itself.
    struct stat info;
    if (lstat(path, &info) == 0 && S_ISLNK(info.st_mode) && unlink(path) == 0) return true;
    SetLastErrorFromErrno();
    return false;
  }
  bool cleared = ClearFolder(folder);
  if (rmdir(path) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return cleared;
}

bool SpecialFolderPath(int, char* path, int capacity) {
  if (capacity > 0) path[0] = 0;
  SetLastError(kErrorNotSupported);
  return false;
}

bool CreateShellLink(const ShellLinkRequest&) {
  SetLastError(kErrorNotSupported);
  return false;
}

void NotifyFolderChanged(const char*) {}

}  // namespace kez::os
