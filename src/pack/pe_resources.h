// The resources of a Windows executable (PE32 or PE32+), read and written
// without any Windows header: the resource tree of the image's resource
// section as a flat list, and an image rebuilt around a new resource section.
//
// The rebuilt image keeps every byte of the other sections. The new resource
// section becomes the image's last section: when only the base relocations
// follow the old one, they move down into its place (the relocation blocks
// hold addresses of other sections, never their own); otherwise the old
// section stays as it is, unused, and a section is added at the end.
// SizeOfImage, the resource and relocation directory entries, the section
// table, SizeOfInitializedData and a checksum that was set are brought up to
// date. A certificate table (a signature) is dropped: the edit breaks it.
//
// Every image is outside input: any field that points outside the file or
// disagrees with another makes the read fail with a reason, never an access
// out of bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kez::pack {

// Resource types used here (the numeric ids of the PE format).
constexpr uint16_t kResourceIcon = 3;
constexpr uint16_t kResourceGroupIcon = 14;
constexpr uint16_t kResourceVersion = 16;

// A type, name or language level key: a number, or a name (stored in UTF-16
// exactly as the image holds it).
struct ResourceKey {
  bool named = false;
  uint16_t id = 0;
  std::u16string name;

  static ResourceKey Id(uint16_t value) {
    ResourceKey key;
    key.id = value;
    return key;
  }
  bool operator==(const ResourceKey& other) const {
    return named == other.named && (named ? name == other.name : id == other.id);
  }
};

// Order of the entries in one directory: names first (by their UTF-16 units),
// then ids ascending. The system's lookup depends on it.
bool KeyBefore(const ResourceKey& a, const ResourceKey& b);

struct Resource {
  ResourceKey type;
  ResourceKey name;
  uint16_t language = 0;
  uint32_t codePage = 0;
  std::vector<uint8_t> data;
};

// Where an image's parts are, as far as the resource edit needs them.
struct PeLayout {
  bool pe32Plus = false;
  uint32_t peOffset = 0;             // "PE\0\0"
  uint32_t optionalOffset = 0;       // the optional header
  uint32_t directoriesOffset = 0;    // the data directory array
  uint32_t directoryCount = 0;
  uint32_t sectionTableOffset = 0;
  uint16_t sectionCount = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfHeaders = 0;
  uint64_t imageEnd = 0;             // end of the last section's raw data
};

// Parses the headers; false with the reason in `error`.
bool ReadPeLayout(const std::vector<uint8_t>& image, PeLayout& layout, std::string& error);

// The resources of `image` (none when it has no resource directory).
bool ReadResources(const std::vector<uint8_t>& image, std::vector<Resource>& resources, std::string& error);

// The resource section's bytes for `resources`, placed at `sectionRva`.
std::vector<uint8_t> BuildResourceSection(const std::vector<Resource>& resources, uint32_t sectionRva);

// Rebuilds `image` with a resource section that holds `resources`. Notes for
// the user (a dropped signature) go to `notes`.
bool ReplaceResources(std::vector<uint8_t>& image, const std::vector<Resource>& resources, std::string& error,
                      std::vector<std::string>* notes = nullptr);

// The image checksum: 16-bit sums with the carry folded back, the checksum
// field itself counted as zero, plus the file's length.
uint32_t PeChecksum(const std::vector<uint8_t>& image, uint32_t checksumOffset);

}  // namespace kez::pack
