// The plain wildcard matcher: '*' matches any run of characters, '?' any one
// character, everything else itself (no special dots, no separators). The
// POSIX searches match folder entries with it, the kez tool its selections of
// archived names; the module's own masks follow the rules of path_utils.h.
#pragma once

namespace kez::os {

// Iterative with one back-track point, so no pattern takes more than
// quadratic time. `ignoreCase` folds ASCII letters only, which is how the
// Windows file system compares the names a user types.
inline bool GlobMatch(const char* pattern, const char* name, bool ignoreCase = false) {
  auto same = [ignoreCase](char a, char b) {
    if (a == b) return true;
    if (!ignoreCase) return false;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    return a == b;
  };
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name) {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || (*pattern && same(*pattern, *name))) {
      pattern++;
      name++;
    } else if (starPattern) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == 0;
}

}  // namespace kez::os
