// Which items a command works on: names and wildcards given by the user
// (on the command line or in list files), and exclude patterns. Names are
// compared with '/' as the separator whatever the archive stores.
//
// An include selects an item whose name it matches, or any item inside a
// folder whose name it matches (so "docs" and "docs/*" both take the whole
// folder). An exclude without '/' matches any component of the name ("*.o",
// ".git"); one with '/' matches the name or a folder above it. Patterns are
// plain wildcards (os/glob_match.h: '*' crosses '/' too); on Windows letters
// match without regard to case, as the file system compares names there.
#pragma once

#include <string>
#include <vector>

namespace kez::tool {

class Selection {
 public:
  void Include(const std::string& pattern);
  void Exclude(const std::string& pattern);
  // Adds the names of a list file, one a line ("-": standard input); empty
  // lines are skipped. False with a message when it cannot be read.
  bool IncludeListFile(const std::string& path, std::string& error);

  bool HasIncludes() const { return !includes_.empty(); }
  const std::vector<std::string>& Patterns() const { return includes_; }
  bool Selected(const std::string& name);
  bool Excluded(const std::string& name) const;
  // Includes that matched no item.
  std::vector<std::string> Unmatched() const;
  // Windows: a pattern given with characters the ANSI code page cannot hold
  // (empty when there is none). Its ANSI form would match other names, so
  // the commands refuse it.
  const std::string& InexactPattern() const { return inexact_; }

 private:
  void NoteInexact(const std::string& pattern);
  std::vector<std::string> includes_, excludes_;
  std::string inexact_;
  std::vector<bool> matched_;
};

// The name with '/' for every '\'.
std::string SlashName(const std::string& name);
// An archived name ('\' separators) as users of this system write paths:
// with '/' where '\' is no separator of the system's own (Linux).
std::string SystemName(const std::string& name);

}  // namespace kez::tool
