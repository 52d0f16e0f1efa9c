// Helpers of the extraction tests: build an archive with the builder or the
// writer, extract it into a fresh folder with the scripted front end, and look
// at what came out.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/scripted_ui.h"
#include "common/temp_dir.h"
#include "pack/archive_builder.h"
#include "pack/archive_writer.h"

namespace kez::test {

struct Extraction {
  int code = 0;
  std::map<std::string, std::string> files;  // relative path ('/') -> content
  std::vector<std::string> folders;
  std::vector<std::string> errors;
  std::vector<std::string> fileStarts;
};

// Runs the extraction of `archive` with the current directory set to `dest`
// (created when missing). `ui` answers the prompts; a fresh one is used when
// null.
Extraction ExtractArchive(const std::string& archive, const std::string& dest, ScriptedUi* ui = nullptr,
                          const std::string& password = "", bool testMode = false);

// Files and folders below `root`, relative, with '/' separators.
void ListTree(const std::string& root, std::map<std::string, std::string>& files,
              std::vector<std::string>& folders);

pack::SourceItem MemoryItem(const std::string& name, const std::string& content);
pack::SourceItem FolderItem(const std::string& name);

// Builds an archive; fails the test on error.
std::vector<std::string> Build(const std::string& path, const std::vector<pack::SourceItem>& items,
                               const pack::BuildOptions& options = {});

std::string RandomBytes(size_t size, unsigned seed);
std::string TextLike(size_t size, unsigned seed);

}  // namespace kez::test
