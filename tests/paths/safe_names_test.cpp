// Safe relative names: what keeps extracted files inside the destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "os/process.h"
#include "paths/paths_test_util.h"
#include "support/charset.h"
#include "support/file_access.h"
#include "support/path_utils.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using test::ScopedCurrentDir;
using test::TempDir;
using test::ToU16;
using test::WideName;

std::string Safe(const char* name) {
  char out[kMaxPath];
  SafeRelativeName(name, out);
  return out;
}

std::u16string SafeWide(const std::u16string& name) {
  WideName in(name);
  wchar16 out[kMaxPath];
  SafeRelativeName(in.text, out);
  return ToU16(out);
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(SafeRelativeName, Examples) {
  const char* cases[][2] = {
      {"a\\..\\b", "b"},
      {"C:\\c\\d", "c\\d"},
      {"\\\\srv\\shr\\d", "d"},
      {"..\\..\\x", "x"},
      {"\\\\..\\x", "x"},
      {".x", ".x"},
      {"..", ""},
      {"C:\\\\srv\\shr\\d", "srv\\shr\\d"},
      {"dir\\file.txt", "dir\\file.txt"},
      {"a/../b", "b"},
      {".\\x", "x"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Safe(c[0]), c[1]) << c[0];
    // The result is a pointer into the name, the copy the same text.
    char name[kMaxPath];
    strcpy(name, c[0]);
    const char* start = SafeRelativeName(name);
    EXPECT_STREQ(start, c[1]);
    EXPECT_TRUE(start >= name && start <= name + strlen(name));
  }
  // The wide form also drops a network prefix behind a drive.
  EXPECT_EQ(SafeWide(u"C:\\\\srv\\shr\\d"), u"d");
  EXPECT_EQ(SafeWide(u"a\\..\\b"), u"b");
}

TEST(SafeRelativeName, InPlaceAndLongNames) {
  char name[kMaxPath] = "C:\\..\\dir\\f";
  EXPECT_EQ(SafeRelativeName(name, name), name);
  EXPECT_STREQ(name, "dir\\f");
  std::string longName(5000, 'a');
  char out[kMaxPath];
  SafeRelativeName(longName.c_str(), out);
  EXPECT_EQ(strlen(out), kMaxPath - 1u);
}

// A component of dots and spaces could be trimmed by Windows into "..": such a
// component counts as a parent-folder component, and the wide form, which the
// NT family uses for the file-system calls, never stays "..".
TEST(SafeRelativeName, DotAndSpaceComponents) {
  EXPECT_EQ(Safe(".. \\x"), "x");
  EXPECT_EQ(Safe("a\\.. \\x"), "x");
  EXPECT_EQ(Safe("a\\...\\x"), "x");
  EXPECT_EQ(Safe("..."), "");
  EXPECT_EQ(Safe(".. "), "");
  EXPECT_EQ(Safe("a\\b\\..\\.."), "");
  EXPECT_EQ(Safe("a\\.."), "");
  EXPECT_EQ(Safe("a\\b\\.. "), "");
  EXPECT_EQ(SafeWide(u".."), u"");
  EXPECT_EQ(SafeWide(u"a\\..\\.."), u"");
  EXPECT_EQ(Safe("."), ".");
  EXPECT_EQ(Safe("..name"), "..name");
  EXPECT_EQ(Safe("a. b"), "a. b");
}

// No component of a safe name may lead out of the folder it is taken in.
void ExpectStaysInside(const std::u16string& safe) {
  if (safe.empty()) return;
  EXPECT_FALSE(IsSeparator(safe[0])) << "absolute";
  EXPECT_FALSE(safe.size() >= 2 && safe[1] == u':') << "drive";
  size_t start = 0;
  for (size_t i = 0; i <= safe.size(); i++) {
    if (i < safe.size() && !IsSeparator(safe[i])) continue;
    std::u16string part = safe.substr(start, i - start);
    int dots = 0;
    bool onlyDotsAndSpaces = !part.empty();
    for (char16_t c : part) {
      if (c == u'.') dots++;
      else if (c != u' ') onlyDotsAndSpaces = false;
    }
    EXPECT_FALSE(onlyDotsAndSpaces && dots >= 2) << "parent component";
    start = i + 1;
  }
}

// Random names over the characters that matter: whatever comes in, the safe
// forms never lead out, a thorough repair always gives a creatable name, and
// the volume name stays inside its buffer.
TEST(SafeRelativeName, RandomNamesKeepTheRules) {
  const char alphabet[] = {'.', '.', '.', ' ', '\\', '\\', '/', ':', '?', 'a', 'C', '9', '\x81', '\t'};
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; round++) {
    std::string name;
    size_t length = random() % 24;
    for (size_t i = 0; i < length; i++) name.push_back(alphabet[random() % sizeof alphabet]);
    SCOPED_TRACE(name);
    std::string safe = Safe(name.c_str());
    ExpectStaysInside(U16(safe));
    ExpectStaysInside(SafeWide(U16(name)));
    char repaired[kMaxPath];
    snprintf(repaired, sizeof repaired, "%s", name.c_str());
    RepairName(repaired, true);
    if (!name.empty()) {
      EXPECT_TRUE(IsCreatableName(repaired));
    }
    char volume[kMaxPath];
    snprintf(volume, sizeof volume, "%s", name.c_str());
    AdvanceVolumeName(volume, round % 2 == 0);
    EXPECT_LT(strlen(volume), static_cast<size_t>(kMaxPath));
  }
}

// Hostile names: every form of parent component, drive, network and device
// prefix. "@" stands for a marker file name. Each name is made safe the way the
// driver does it, created below a destination folder nested four levels deep,
// and afterwards no marker may exist anywhere outside the destination.
TEST(SafeRelativeName, HostileNamesStayInsideTheDestination) {
  const char* hostile[] = {
      "..\\@", "../@", "..\\..\\..\\..\\..\\..\\@", "a\\..\\..\\@", "a/../../@",
      "a\\b\\..\\..\\..\\@", "\\@", "/@", "\\\\@", "//@", "\\\\srv\\share\\@",
      "//srv/share/@", "\\\\?\\C:\\@", "\\\\.\\C:\\@", "\\\\?\\UNC\\srv\\share\\@",
      "\\??\\C:\\@", "C:\\@", "C:@", "C:..\\@", "C:\\..\\@", "c:/../@", "C:\\\\srv\\shr\\@",
      "\\\\..\\@", ".\\..\\@", "...\\..\\@", "a\\...\\..\\@", ".. \\@", "a\\.. \\..\\@",
      " ..\\@", "..\\ ..\\@", "\\..\\@", "/../@", "\\.\\..\\@", "a\\.\\..\\..\\@",
      "x:..\\..\\@", "a\\b\\c\\d\\..\\..\\..\\..\\..\\@", "..\\a\\..\\..\\@", "a\\..\\@\\..\\..",
      "CON", "NUL.txt", "aux\\@", "COM1", "..", "...", "a\\..", "a\\..\\..", "\\\\", "C:",
  };
  // Names that only a wide name can carry.
  const std::u16string wideOnly[] = {
      u"..", u"..\\@", u"\uFF0E\uFF0E\\@", u"\uFF0E\uFF0E\uFF3C@", u"a\u2215..\u2215@",
      u"C:\\\\srv\\shr\\@", u"\\\\?\\C:\\@", u"\u00A5..\u00A5@", u"\u202E..\\@",
      u"a\\..\\..\\\u00E9@",
  };

  TempDir sandbox;
  fs::path dest = fs::path(sandbox.Path()) / "l1" / "l2" / "l3" / "dest";
  fs::create_directories(dest);
  std::vector<std::string> markers;
  int counter = 0;

  auto extract = [&](const std::string& name8, const wchar16* wide) {
    char name[kMaxPath];
    snprintf(name, sizeof name, "%s", name8.c_str());
    if (!name[0]) return;
    // As a file: create, and when that fails create the folders and retry.
    FileAccess out;
    bool created = out.CreateNew(name, wide);
    if (!created) {
      CreateParentFolders(name, wide, true);
      created = out.CreateNew(name, wide);
    }
    if (created) {
      if (!out.IsCharOrPipe()) out.WriteBytes("x", 1);
      out.CloseFile();
    }
    // As a folder, with its parents.
    CreateParentFolders(name, wide, false);
  };

  {
    ScopedCurrentDir inside(dest.string());
    for (const char* pattern : hostile) {
      std::string marker = "kezhostile" + std::to_string(counter++);
      std::string name = pattern;
      size_t at = name.find('@');
      if (at != std::string::npos) name.replace(at, 1, marker);
      markers.push_back(marker);
      SCOPED_TRACE(name);
      std::string safe = Safe(name.c_str());
      ExpectStaysInside(U16(safe));
      extract(safe, nullptr);
      // The same name arriving as a wide name.
      WideName wide(U16(name));
      wchar16 safeWide[kMaxPath];
      SafeRelativeName(wide.text, safeWide);
      ExpectStaysInside(ToU16(safeWide));
      extract(safe, safeWide);
    }
    for (const std::u16string& pattern : wideOnly) {
      std::string marker = "kezhostile" + std::to_string(counter++);
      std::u16string name = pattern;
      size_t at = name.find(u'@');
      if (at != std::u16string::npos) name.replace(at, 1, U16(marker));
      markers.push_back(marker);
      SCOPED_TRACE(counter);
      // The driver: the wide name made safe, converted to the 8-bit name, and
      // that made safe again.
      WideName wide(name);
      wchar16 safeWide[kMaxPath];
      SafeRelativeName(wide.text, safeWide);
      ExpectStaysInside(ToU16(safeWide));
      char name8[kMaxPath];
      if (!WideToAnsi(safeWide, name8, sizeof name8) || !IsCreatableName(name8)) strcpy(name8, "fallback");
      std::string safe = Safe(name8);
      ExpectStaysInside(U16(safe));
      extract(safe, safeWide);
    }
  }

  // Nothing outside the destination: walk the sandbox, then look for the
  // markers in every folder above it.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(sandbox.Path(), error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    fs::path p = it->path();
    std::string relative = fs::relative(p, dest, error).string();
    bool inside = relative.rfind("..", 0) != 0;
    bool onTheWay = fs::equivalent(p, fs::path(sandbox.Path()) / "l1", error) ||
                    fs::equivalent(p, fs::path(sandbox.Path()) / "l1" / "l2", error) ||
                    fs::equivalent(p, fs::path(sandbox.Path()) / "l1" / "l2" / "l3", error) ||
                    fs::equivalent(p, dest, error);
    EXPECT_TRUE(inside || onTheWay) << "outside the destination: " << p.string();
  }
  for (fs::path folder = fs::path(sandbox.Path()); ; folder = folder.parent_path()) {
    for (const std::string& marker : markers)
      EXPECT_FALSE(fs::exists(folder / marker, error)) << (folder / marker).string();
    if (folder == folder.root_path() || folder.parent_path() == folder) break;
  }
}

}  // namespace
}  // namespace kez
