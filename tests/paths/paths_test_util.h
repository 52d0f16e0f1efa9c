// Helpers of the path and output tests: a scoped current folder (extraction
// writes below the current folder) and UTF-16 literals as kez strings.
#pragma once

#include <filesystem>
#include <string>

#include "os/types.h"
#include "support/charset.h"

namespace kez::test {

class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& path) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedCurrentDir() {
    std::error_code error;
    std::filesystem::current_path(saved_, error);
  }
  ScopedCurrentDir(const ScopedCurrentDir&) = delete;
  ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

 private:
  std::filesystem::path saved_;
};

// A UTF-16 name in a path buffer.
struct WideName {
  wchar16 text[kMaxPath] = {};
  explicit WideName(const std::u16string& s) {
    size_t n = s.size() < kMaxPath - 1 ? s.size() : kMaxPath - 1;
    for (size_t i = 0; i < n; i++) text[i] = s[i];
  }
};

inline std::u16string ToU16(const wchar16* text) {
  std::u16string s;
  for (; *text; text++) s.push_back(*text);
  return s;
}

// Replaces a saved code-page table for the test's lifetime (double-byte tests).
class ScopedCodePage {
 public:
  explicit ScopedCodePage(const CodePageInfo& info) : saved_(gCodePage) { gCodePage = info; }
  ~ScopedCodePage() { gCodePage = saved_; }

 private:
  CodePageInfo saved_;
};

// Wine on a POSIX file system keeps no creation time of its own (it reports
// the modification time) and no named streams.
bool RunningUnderWine();

}  // namespace kez::test
