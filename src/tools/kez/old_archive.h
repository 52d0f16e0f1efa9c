// An existing archive that kez a (update) and kez d (delete) rewrite: its
// items as byte ranges of the file, so that what stays is copied as it is,
// packed data and all, without decoding it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/archive_time.h"

namespace kez::tool {

struct OldItem {
  std::string name;  // '\' separators, as stored
  std::u16string wideName;  // the Unicode name, where the item has one
  bool folder = false;
  ArchiveTime modification;
  uint64_t offset = 0, size = 0;  // header, data and the service blocks after it
};

struct OldArchive {
  std::vector<OldItem> items;
  bool solid = false;  // its items can only be replaced all together
  bool hasComment = false;
  uint64_t commentOffset = 0, commentSize = 0;
};

// Reads the item list of `path`. False with a message when it is no archive
// or one that cannot be rewritten this way (volumes, encrypted headers,
// locked, self-extracting, damaged). A solid archive is read, and marked.
bool ReadOldArchive(const std::string& path, OldArchive& archive, std::string& error);

// Whether a new item takes the place of an old one: the same name. On
// Windows the Unicode forms are compared, since two names the ANSI code page
// cannot hold may share one ANSI form.
bool SameItemName(const OldItem& old, const std::string& name, const std::u16string& wideName);

// Later means newer: -1, 0 or 1.
int CompareTimes(const ArchiveTime& a, const ArchiveTime& b);

}  // namespace kez::tool
