/*
 * Runs the real extraction pass inside the test process and gathers its outcome in one Extraction
 * value. ExtractArchive puts the scripted front end in place, enters the destination, fills a
 * command and runs it, then collects the exit code, the tree on disk and the recorded messages.
 * The other functions make repeatable input: items held in memory, archives with a fixed salt seed
 * and data that depends only on size and seed. The current directory and the error state are
 * process-wide, so runs can't overlap.
 */
#include "extract/extract_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "extract/extraction_driver.h"
#include "ui/error_reporter.h"

namespace kez::test {

namespace fs = std::filesystem;

// Adds to the containers without clearing them; a missing root adds nothing.
void ListTree(const std::string& root, std::map<std::string, std::string>& files,
              std::vector<std::string>& folders) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      folders.push_back(relative);
    } else {
      std::vector<unsigned char> data = ReadWholeFile(it->path().string());
      files[relative] = std::string(data.begin(), data.end());
    }
  }
}

Extraction ExtractArchive(const std::string& archive, const std::string& dest, ScriptedUi* ui,
                          const std::string& password, bool testMode) {
  ScriptedUi own;
  ScriptedUi& front = ui ? *ui : own;
  ScopedUi scope(front);
  std::error_code error;
  fs::create_directories(dest, error);
  fs::path previous = fs::current_path();
  // Made absolute before the directory changes, or a relative name would be looked up in the
  // destination.
  std::string absolute = fs::absolute(archive).string();
  fs::current_path(dest);
  ExtractCommand command;
  snprintf(command.ArchiveName, sizeof command.ArchiveName, "%s", absolute.c_str());
  snprintf(command.CommandPassword, sizeof command.CommandPassword, "%s", password.c_str());
  command.TestMode = testMode;
  gErrors.ResetPollClock();
  RunExtraction(command);
  // Restored before the listing, since `dest` may be relative to the old directory.
  fs::current_path(previous);

  Extraction result;
  result.code = gErrors.Code();
  ListTree(dest, result.files, result.folders);
  result.errors = front.ErrorLines();
  result.fileStarts = front.fileStarts;
  return result;
}

pack::SourceItem MemoryItem(const std::string& name, const std::string& content) {
  pack::SourceItem item;
  item.name = name;
  item.fromMemory = true;
  item.data.assign(content.begin(), content.end());
  // DOS time: years since 1980 from bit 25, month from 21, day from 16, hour from 11.
  item.modification.SetFromDosTime((44u << 25) | (3u << 21) | (9u << 16) | (10u << 11));
  return item;
}

pack::SourceItem FolderItem(const std::string& name) {
  pack::SourceItem item;
  item.name = name;
  item.folder = true;
  item.attributes = 0x10;
  return item;
}

std::vector<std::string> Build(const std::string& path, const std::vector<pack::SourceItem>& items,
                               const pack::BuildOptions& options) {
  pack::BuildResult result;
  std::string error;
  pack::BuildOptions withSeed = options;
  // Zero counts as unset and gets a fixed seed.
  if (withSeed.saltSeed == 0) withSeed.saltSeed = 1234;
  EXPECT_TRUE(pack::BuildArchive(path, items, withSeed, &result, &error)) << error;
  return result.volumes;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, 0);
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string TextLike(size_t size, unsigned seed) {
  static const char* words[] = {"the ", "archive ", "module ", "extracts ", "every ", "item ", "into ",
                                "a ", "folder ", "and ", "restores ", "times. ", "Setup ", "runs.\n"};
  std::mt19937 random(seed);
  std::string s;
  while (s.size() < size) s += words[random() % 14];
  s.resize(size);
  return s;
}

}  // namespace kez::test
