// Registry values on POSIX: the current user's keys are settings files under
// $XDG_CONFIG_HOME/doxpan-sfx (or ~/.config/doxpan-sfx), one per key, holding
// pairs of zero-terminated name and text. Files are replaced whole, through a
// new file renamed over the old one. The local machine's hive does not exist.
#include "os/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/posix/posix_util.h"

namespace kez::os {

namespace {

bool SettingsFolder(std::string& folder) {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') {
    folder = config;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') return false;
    folder = std::string(home) + "/.config";
  }
  folder += "/doxpan-sfx";
  return true;
}

// The file of a key: separators of the key name become '.'.
bool KeyFile(RegistryHive hive, const char* key, std::string& file, std::string* folder) {
  if (hive != RegistryHive::CurrentUser) {
    SetLastError(kErrorNotSupported);
    return false;
  }
  std::string base;
  if (!SettingsFolder(base)) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  std::string name = key;
  for (char& c : name)
    if (c == '\\' || c == '/') c = '.';
  if (name.empty() || name[0] == '.') name.insert(0, "_");
  file = base + "/" + name;
  if (folder) *folder = base;
  return true;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs LoadPairs(const std::string& file) {
  Pairs pairs;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pairs;
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  close(fd);
  size_t position = 0;
  while (position < data.size()) {
    size_t nameEnd = data.find('\0', position);
    if (nameEnd == std::string::npos) break;
    size_t textEnd = data.find('\0', nameEnd + 1);
    if (textEnd == std::string::npos) break;
    pairs.emplace_back(data.substr(position, nameEnd - position),
                       data.substr(nameEnd + 1, textEnd - nameEnd - 1));
    position = textEnd + 1;
  }
  return pairs;
}

bool EqualNoCase(const std::string& a, const char* b) {
  // Value names are compared without regard to case, as the registry does.
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

bool ReadRegistryText(RegistryHive hive, const char* key, const char* name, char* out,
                      int capacity) {
  if (capacity > 0) out[0] = 0;
  std::string file;
  if (!KeyFile(hive, key, file, nullptr)) return false;
  for (const auto& pair : LoadPairs(file)) {
    if (!EqualNoCase(pair.first, name)) continue;
    if (capacity <= 0 || pair.second.size() >= static_cast<size_t>(capacity)) {
      SetLastError(234);  // ERROR_MORE_DATA
      return false;
    }
    memcpy(out, pair.second.c_str(), pair.second.size() + 1);
    return true;
  }
  SetLastError(kErrorFileNotFound);
  return false;
}

bool WriteRegistryText(RegistryHive hive, const char* key, const char* name, const char* text) {
  std::string file, folder;
  if (!KeyFile(hive, key, file, &folder)) return false;
  // The folder and its parent (~/.config) may be missing; the settings are
  // the user's own.
  size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(folder.substr(0, slash).c_str(), 0700);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  Pairs pairs = LoadPairs(file);
  bool replaced = false;
  for (auto& pair : pairs) {
    if (EqualNoCase(pair.first, name)) {
      pair.second = text;
      replaced = true;
    }
  }
  if (!replaced) pairs.emplace_back(name, text);
  std::string data;
  for (const auto& pair : pairs) {
    data += pair.first;
    data += '\0';
    data += pair.second;
    data += '\0';
  }
  std::string fresh = file + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(fresh.c_str(), file.c_str()) != 0) {
    SetLastErrorFromErrno();
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace kez::os
