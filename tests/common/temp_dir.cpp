/*
 * Gives tests a uniquely named folder and small helpers for whole files. The folder lives as long
 * as its TempDir object, so paths obtained from File must not be used after that. Filesystem calls
 * take an error code, which keeps them from throwing on ordinary file errors.
 */
#include "common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

namespace kez::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = ".";
  for (int attempt = 0; attempt < 100; attempt++) {
    fs::path candidate = base / ("kez-test-" + std::to_string(random()) + std::to_string(attempt));
    // Returns false for a folder that already exists, so a name in use leads to another attempt
    // instead of a shared folder.
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  path_ = base.string();
}

TempDir::~TempDir() {
  std::error_code error;
  fs::remove_all(path_, error);
}

std::string TempDir::File(const std::string& name) const { return (fs::path(path_) / name).string(); }

std::vector<unsigned char> ReadWholeFile(const std::string& path) {
  std::vector<unsigned char> data;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty file.
  if (!f) return data;
  unsigned char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  fclose(f);
  return data;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // The file is closed even after a short write, and a failing close counts too, since buffered
  // bytes may be written only then.
  return fclose(f) == 0 && ok;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  return WriteWholeFile(path, text.data(), text.size());
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string SamplesDir() {
  std::error_code error;
  if (fs::is_directory(KEZ_SAMPLES_DIR, error)) return KEZ_SAMPLES_DIR;
  // The test command sets KEZ_REQUIRE_SAMPLES=1: there a missing folder fails
  // the test that wanted it instead of skipping it.
  const char* required = std::getenv("KEZ_REQUIRE_SAMPLES");
  if (required && std::string(required) == "1") {
    ADD_FAILURE() << "the sample archives are missing: " << KEZ_SAMPLES_DIR;
  }
  return "";
}

}  // namespace kez::test
