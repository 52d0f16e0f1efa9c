// What kez sfx writes into the module's resources: the icon group from a .ico
// file and the version resource's texts and numbers. Both work on the flat
// resource list of pe_resources.h; EditModuleResources does the whole edit
// of a module image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pack/pe_resources.h"

namespace kez::pack {

// One image of a .ico file, with its directory entry's fields.
struct IconImage {
  uint8_t width = 0, height = 0, colorCount = 0;  // 0 stands for 256 (width, height)
  uint16_t planes = 0, bitCount = 0;
  std::vector<uint8_t> data;  // a DIB (header, colours, XOR and AND masks) or a PNG
};

// Reads a .ico file; false with the reason in `error` for anything that is
// not a complete, consistent icon file.
bool ParseIconFile(const std::vector<uint8_t>& file, std::vector<IconImage>& images, std::string& error);

// Replaces the first icon group (the one the shell shows for the program)
// and the icons only it used by `images`; adds group 100 when there is none.
void ReplaceIconGroup(std::vector<Resource>& resources, const std::vector<IconImage>& images);

// The version texts kez accepts, in the spelling it writes.
extern const char* const kVersionKeys[12];

struct VersionSetting {
  std::string key;        // one of kVersionKeys
  std::u16string value;   // empty: the key is removed
  uint16_t number[4] = {};  // FileVersion, ProductVersion: the dotted numbers
};

// Parses KEY=VALUE (VALUE in the system's character set); the key is matched
// without regard to case. FileVersion and ProductVersion must start with one
// to four dotted numbers (0 to 65535), which also go into the fixed part.
bool ParseVersionSetting(const std::string& text, VersionSetting& setting, std::string& error);

// The fields of a version resource that kez reads and writes.
struct VersionInfo {
  uint32_t fixed[13] = {};  // the fixed part, signature first
  struct Table {
    std::u16string key;     // language and code page, 8 hexadecimal digits
    std::vector<std::pair<std::u16string, std::u16string>> strings;
  };
  std::vector<Table> tables;
  std::vector<uint32_t> translations;  // VarFileInfo\Translation
};

bool ParseVersionInfo(const std::vector<uint8_t>& data, VersionInfo& info, std::string& error);
std::vector<uint8_t> BuildVersionInfo(const VersionInfo& info);

// Applies `settings` to the version resource of `resources` (adds one when
// there is none). False when the result does not fit a version resource.
bool ApplyVersionSettings(std::vector<Resource>& resources, const std::vector<VersionSetting>& settings,
                          std::string& error);

// The whole edit of a module image: icon (when `icon` is not empty; named
// `iconName` in errors) and version settings. False with `error`; the image
// is changed only on success.
bool EditModuleResources(std::vector<uint8_t>& image, const std::vector<uint8_t>& icon, const std::string& iconName,
                         const std::vector<VersionSetting>& settings, std::string& error,
                         std::vector<std::string>* notes = nullptr);

}  // namespace kez::pack
