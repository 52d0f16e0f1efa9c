// Temporary folders for tests, removed with their content at the end.
#pragma once

#include <string>
#include <vector>

namespace kez::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a file inside the folder.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

std::vector<unsigned char> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);
bool WriteWholeFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// The folder of the sample archives, or "" when it is absent (then also a
// test failure when KEZ_REQUIRE_SAMPLES=1).
std::string SamplesDir();

}  // namespace kez::test
