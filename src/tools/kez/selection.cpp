/*
 * Decides by wildcard patterns which item names a command handles. Include, IncludeListFile and
 * Exclude store the patterns in a cleaned form with '/', and Selected then tests each name,
 * excludes first, and marks the includes that matched. Unmatched reads these marks, so it tells
 * something only after the names have gone through Selected. The vectors includes_ and matched_
 * run in parallel and must grow together.
 */
#include "tools/kez/selection.h"

#include <cstdio>

#include "os/filesystem.h"
#include "os/glob_match.h"
#include "support/error_text.h"
#include "support/file_access.h"
#include "tools/kez/commands.h"

namespace kez::tool {

namespace {

#ifdef _WIN32
constexpr bool kIgnoreCase = true;
#else
constexpr bool kIgnoreCase = false;
#endif

bool Matches(const std::string& pattern, const std::string& name) {
  return os::GlobMatch(pattern.c_str(), name.c_str(), kIgnoreCase);
}

}  // namespace

std::string SlashName(const std::string& name) {
  std::string slashed = name;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  return slashed;
}

std::string SystemName(const std::string& name) { return os::BackslashSeparates() ? name : SlashName(name); }

namespace {

std::string CleanPattern(const std::string& pattern) {
  // "./docs/" becomes "docs", so it matches stored names that carry neither part. The size check
  // below keeps a lone "/" from becoming empty.
  std::string clean = SlashName(pattern);
  while (clean.compare(0, 2, "./") == 0) clean.erase(0, 2);
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The pattern matches the name or one of the folders above it.
bool MatchesNameOrFolder(const std::string& pattern, const std::string& name) {
  // For "docs/a/b.txt" the candidates are the full name, then "docs", then "docs/a".
  if (Matches(pattern, name)) return true;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    if (Matches(pattern, name.substr(0, slash))) return true;
  return false;
}

}  // namespace

void Selection::NoteInexact(const std::string& pattern) {
  bool ambiguous = false;
  // Only the first such pattern is kept. The lookup gets the pattern as given, so it has to happen
  // before cleaning.
  if (inexact_.empty() && !WideArgumentOf(pattern, &ambiguous).empty()) inexact_ = pattern;
}

void Selection::Include(const std::string& pattern) {
  NoteInexact(pattern);
  includes_.push_back(CleanPattern(pattern));
  matched_.push_back(false);
}

void Selection::Exclude(const std::string& pattern) {
  NoteInexact(pattern);
  excludes_.push_back(CleanPattern(pattern));
}

bool Selection::IncludeListFile(const std::string& path, std::string& error) {
  // The whole list is gathered before it is split, so a line may cross the edge of a buffer.
  std::string text;
  if (path == "-") {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
  } else {
    FileAccess file;
    file.SetReportErrors(false);
    if (!file.OpenExisting(path.c_str(), nullptr)) {
      error = "cannot open the list " + path + LastErrorSuffix();
      return false;
    }
    char buffer[4096];
    for (int32_t n; (n = file.ReadBytes(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) Include(line);
    // Without a final newline `end` is the text's size, so this steps past it and the loop ends.
    start = end + 1;
  }
  return true;
}

bool Selection::Excluded(const std::string& name) const {
  std::string slashed = SlashName(name);
  for (const std::string& pattern : excludes_) {
    // Cleaning has removed trailing slashes, so ".git/" counts as a pattern without '/' and is
    // tried on each component: "src/.git/config" is excluded at its second one.
    if (pattern.find('/') != std::string::npos) {
      if (MatchesNameOrFolder(pattern, slashed)) return true;
      continue;
    }
    size_t start = 0;
    for (;;) {
      size_t end = slashed.find('/', start);
      std::string component = slashed.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (Matches(pattern, component)) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return false;
}

bool Selection::Selected(const std::string& name) {
  std::string slashed = SlashName(name);
  // An excluded item leaves no mark, so an include whose items are all excluded is listed by
  // Unmatched.
  if (Excluded(slashed)) return false;
  if (includes_.empty()) return true;
  bool selected = false;
  // No early exit: each include that fits needs its mark, not just the first.
  for (size_t i = 0; i < includes_.size(); i++) {
    if (MatchesNameOrFolder(includes_[i], slashed)) {
      matched_[i] = true;
      selected = true;
    }
  }
  return selected;
}

std::vector<std::string> Selection::Unmatched() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < includes_.size(); i++)
    if (!matched_[i]) names.push_back(includes_[i]);
  return names;
}

}  // namespace kez::tool
