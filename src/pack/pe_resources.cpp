#include "pack/pe_resources.h"

#include <algorithm>
#include <cstring>

#include "support/endian.h"

namespace kez::pack {

namespace {

// Data directory indexes.
constexpr uint32_t kDirectoryResources = 2;
constexpr uint32_t kDirectorySecurity = 4;  // a file offset, not an address
constexpr uint32_t kDirectoryRelocations = 5;

constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionInitializedData = 0x00000040;
constexpr uint32_t kSectionRead = 0x40000000;
// Set in the second field of a directory entry when the target is another directory; clear when it
// is a data entry.
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
// The same bit in the first field of an entry: the rest is then the offset of a name string,
// otherwise the field is a numeric id.
constexpr uint32_t kNameFlag = 0x80000000u;

// More would only come from a tree whose entries share subdirectories.
constexpr size_t kMostResources = 16384;
constexpr uint64_t kMostEntriesVisited = 1u << 20;

// A raw copy of one section table entry. The accessors decode fields on demand and edits are
// stored straight into `header`, so fields that nobody touches, such as the section's name, go
// back into the file byte for byte.
struct Section {
  uint8_t header[kSectionHeaderSize];
  uint32_t virtualSize() const { return LoadLe32(header + 8); }
  uint32_t address() const { return LoadLe32(header + 12); }
  uint32_t rawSize() const { return LoadLe32(header + 16); }
  uint32_t rawOffset() const { return LoadLe32(header + 20); }
  uint32_t characteristics() const { return LoadLe32(header + 36); }
  // The address range the section claims in memory.
  uint64_t span() const { return std::max(virtualSize(), rawSize()); }
};

// Rounds up to a multiple of `alignment`, which must not be zero: 0x1234 at 0x200 gives 0x1400,
// and a value already aligned stays as it is.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Clearing the lowest set bit leaves zero only for a power of two: 0x200 & 0x1FF is 0, but 0x300 &
// 0x2FF is 0x200.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Copies the table without a bounds check, so ReadPeLayout must first have found that the table
// lies inside the image.
std::vector<Section> ReadSections(const std::vector<uint8_t>& image, const PeLayout& layout) {
  std::vector<Section> sections(layout.sectionCount);
  for (uint16_t i = 0; i < layout.sectionCount; i++)
    memcpy(sections[i].header, image.data() + layout.sectionTableOffset + i * kSectionHeaderSize, kSectionHeaderSize);
  return sections;
}

// Field 0 is a directory's address and field 1 its size. A directory the header has no room for
// reads as 0, the same as one that is not used.
uint32_t DirectoryField(const std::vector<uint8_t>& image, const PeLayout& layout, uint32_t index, int field) {
  if (index >= layout.directoryCount) return 0;
  return LoadLe32(image.data() + layout.directoriesOffset + index * 8 + field * 4);
}

// The section whose address range holds `rva`, or -1.
int SectionOf(const std::vector<Section>& sections, uint32_t rva) {
  for (size_t i = 0; i < sections.size(); i++) {
    // The address is compared before it is subtracted, so the unsigned difference cannot wrap.
    // Where ranges overlap, the first section in the table wins.
    if (rva >= sections[i].address() && rva - sections[i].address() < sections[i].span()) return static_cast<int>(i);
  }
  return -1;
}

// File offset of `size` bytes at `rva`, when they lie in a section's raw data.
bool FileOffsetOf(const std::vector<Section>& sections, uint32_t rva, uint32_t size, uint64_t& offset) {
  // A section at 0x1000 with a span of 0x200 does not contain 0x1200, yet an empty resource may
  // point there. The lookup is repeated for 0x11FF, and `within` then becomes 0x200, the end of
  // the raw data if that is 0x200 bytes long.
  int i = SectionOf(sections, rva);
  // No bytes may also stand at the very end of a section.
  if (i < 0 && size == 0 && rva > 0) i = SectionOf(sections, rva - 1);
  if (i < 0) return false;
  uint64_t within = rva - sections[i].address();
  // The span may exceed the raw data, because memory past it is filled with zeros and has no bytes
  // in the file. An address in that tail is refused.
  if (within + size > sections[i].rawSize()) return false;
  offset = sections[i].rawOffset() + within;
  return true;
}

// Reads the three levels of the resource tree (type, name, language).
class TreeReader {
 public:
  // `base` is the file offset of the root directory and `end` the end of its section's raw data.
  // `base` must not exceed `end`, or the subtraction in Fits wraps. The image and the section list
  // are held by reference and must outlive the reader.
  TreeReader(const std::vector<uint8_t>& image, const std::vector<Section>& sections, uint64_t base, uint64_t end)
      : image_(image), sections_(sections), base_(base), end_(end) {}

  // Starts at the root, offset 0 and level 0. `problem_` is set only where a specific reason is
  // known; other failures get the general message. Entries read before a failure stay in `out`.
  bool Read(std::vector<Resource>& out, std::string& error) {
    Resource current;
    if (!Directory(0, 0, current, out)) {
      error = problem_.empty() ? "the resource tree is damaged" : problem_;
      return false;
    }
    return true;
  }

 private:
  // Tests the offset first and then compares the size with what remains, so no sum is formed that
  // could overflow. Offsets count from the root directory. At does no check itself, so each read
  // must pass through here first.
  bool Fits(uint64_t offset, uint64_t size) const { return offset <= end_ - base_ && size <= end_ - base_ - offset; }
  const uint8_t* At(uint64_t offset) const { return image_.data() + base_ + offset; }

  bool Key(uint32_t field, ResourceKey& key) {
    key = ResourceKey();
    if (!(field & kNameFlag)) {
      // An id wider than 16 bits is refused rather than cut, since cutting would turn it into a
      // different id.
      if (field > 0xFFFF) return false;
      key.id = static_cast<uint16_t>(field);
      return true;
    }
    uint64_t offset = field & ~kNameFlag;
    if (!Fits(offset, 2)) return false;
    // A name is stored as a 16-bit count of UTF-16 units followed by the units, without a
    // terminator.
    uint16_t length = LoadLe16(At(offset));
    if (!Fits(offset + 2, 2ull * length)) return false;
    key.named = true;
    for (uint16_t i = 0; i < length; i++) key.name.push_back(static_cast<char16_t>(LoadLe16(At(offset + 2 + 2 * i))));
    return true;
  }

  // Reads one directory and recurses into its children. `current` carries the type and name chosen
  // on the way down, so that a language entry at level 2 can copy them into a complete Resource.
  bool Directory(uint64_t offset, int level, Resource& current, std::vector<Resource>& out) {
    if (!Fits(offset, 16)) return false;
    // The 16-byte header ends with two counts, named entries and then id entries. The entries
    // follow as one array of 8 bytes each, so the sum covers both kinds.
    uint32_t count = static_cast<uint32_t>(LoadLe16(At(offset + 12))) + LoadLe16(At(offset + 14));
    if (!Fits(offset + 16, 8ull * count)) return false;
    // The directory itself counts too, so empty ones also use up the limit. If 500 types all
    // pointed to one directory of 3000 entries, they would add 1.5 million visits, above the limit
    // of 1048576.
    visited_ += count + 1;
    if (visited_ > kMostEntriesVisited) {
      problem_ = "the resource tree is damaged (entries share their directories)";
      return false;
    }
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* entry = At(offset + 16 + 8ull * i);
      uint32_t nameField = LoadLe32(entry), target = LoadLe32(entry + 4);
      ResourceKey key;
      if (!Key(nameField, key)) return false;
      bool subdirectory = (target & kSubdirectoryFlag) != 0;
      // Levels 0 and 1 must lead to directories and level 2 to data. This ends the recursion after
      // three levels, even when a directory points back to itself.
      if (subdirectory != (level < 2)) return false;
      if (level == 0) current.type = key;
      if (level == 1) current.name = key;
      if (level < 2) {
        if (!Directory(target & ~kSubdirectoryFlag, level + 1, current, out)) return false;
        continue;
      }
      if (key.named) return false;  // languages are numbers
      if (!Fits(target, 16)) return false;
      // Unlike the offsets in the tree, the address in a data entry is relative to the image, so
      // it goes through the section table and may lie in another section.
      uint32_t rva = LoadLe32(At(target)), size = LoadLe32(At(target + 4));
      uint64_t file = 0;
      if (!FileOffsetOf(sections_, rva, size, file)) {
        problem_ = "a resource's data lies outside the image";
        return false;
      }
      // Counted before the bytes are copied: entries that share one large block would otherwise
      // multiply it in memory. Data that is not shared cannot add up to more than the file.
      totalData_ += size;
      if (out.size() >= kMostResources || totalData_ > image_.size()) {
        problem_ = "the resource tree is damaged (entries share their data)";
        return false;
      }
      Resource resource = current;
      resource.language = key.id;
      resource.codePage = LoadLe32(At(target + 8));
      resource.data.assign(image_.begin() + static_cast<std::ptrdiff_t>(file),
                           image_.begin() + static_cast<std::ptrdiff_t>(file + size));
      out.push_back(std::move(resource));
    }
    return true;
  }

  const std::vector<uint8_t>& image_;
  const std::vector<Section>& sections_;
  uint64_t base_, end_;
  uint64_t totalData_ = 0;
  uint64_t visited_ = 0;
  std::string problem_;
};

// Put16 and Put32 overwrite bytes that exist already; the buffer must have been sized beforehand.
// Put16 keeps the low 16 bits.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) { StoreLe16(out.data() + at, static_cast<uint16_t>(v)); }
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) { StoreLe32(out.data() + at, v); }

}  // namespace

// A strict order that agrees with operator==: for two equal keys neither comes first. The sort in
// BuildResourceSection needs that to bring equal keys together.
bool KeyBefore(const ResourceKey& a, const ResourceKey& b) {
  if (a.named != b.named) return a.named;
  return a.named ? a.name < b.name : a.id < b.id;
}

bool ReadPeLayout(const std::vector<uint8_t>& image, PeLayout& layout, std::string& error) {
  layout = PeLayout();
  error = "it is no Windows program";
  uint64_t size = image.size();
  if (size < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  uint32_t pe = LoadLe32(image.data() + 0x3C);
  if (pe > size || size - pe < 24 || memcmp(image.data() + pe, "PE\0\0", 4) != 0) return false;
  error = "its program headers are damaged";
  layout.peOffset = pe;
  layout.sectionCount = LoadLe16(image.data() + pe + 6);
  uint32_t optionalSize = LoadLe16(image.data() + pe + 20);
  layout.optionalOffset = pe + 24;
  if (size - layout.optionalOffset < optionalSize || optionalSize < 96) return false;
  const uint8_t* optional = image.data() + layout.optionalOffset;
  uint16_t magic = LoadLe16(optional);
  if (magic != 0x10B && magic != 0x20B) return false;
  layout.pe32Plus = magic == 0x20B;
  uint32_t countField = layout.pe32Plus ? 108 : 92;
  layout.directoriesOffset = layout.optionalOffset + countField + 4;
  if (optionalSize < countField + 4) return false;
  layout.directoryCount = std::min<uint32_t>(LoadLe32(optional + countField), (optionalSize - countField - 4) / 8);
  layout.directoryCount = std::min<uint32_t>(layout.directoryCount, 16);
  layout.sectionAlignment = LoadLe32(optional + 32);
  layout.fileAlignment = LoadLe32(optional + 36);
  layout.sizeOfHeaders = LoadLe32(optional + 60);
  if (!PowerOfTwo(layout.sectionAlignment) || !PowerOfTwo(layout.fileAlignment) ||
      layout.fileAlignment > layout.sectionAlignment || layout.sectionAlignment > (1u << 24))
    return false;
  layout.sectionTableOffset = layout.optionalOffset + optionalSize;
  uint64_t tableEnd = layout.sectionTableOffset + uint64_t{kSectionHeaderSize} * layout.sectionCount;
  if (layout.sectionCount == 0 || layout.sectionCount > 96 || tableEnd > size || tableEnd > layout.sizeOfHeaders)
    return false;
  layout.imageEnd = layout.sizeOfHeaders;
  if (layout.imageEnd > size) return false;
  // In memory the sections follow one another in ascending order within the
  // 32-bit address space; a header that claims otherwise would make one
  // address belong to two sections.
  uint64_t memoryEnd = 0;
  for (const Section& section : ReadSections(image, layout)) {
    uint64_t end = uint64_t{section.address()} + section.span();
    if (section.address() < memoryEnd || end > 0xFFFFFFFFull) return false;
    memoryEnd = end;
  }
  for (const Section& section : ReadSections(image, layout)) {
    if (section.rawSize() == 0) continue;
    uint64_t end = uint64_t{section.rawOffset()} + section.rawSize();
    if (end > size || section.rawOffset() < std::max<uint64_t>(tableEnd, layout.sizeOfHeaders)) return false;
    layout.imageEnd = std::max(layout.imageEnd, end);
  }
  error.clear();
  return true;
}

bool ReadResources(const std::vector<uint8_t>& image, std::vector<Resource>& resources, std::string& error) {
  resources.clear();
  PeLayout layout;
  if (!ReadPeLayout(image, layout, error)) return false;
  std::vector<Section> sections = ReadSections(image, layout);
  uint32_t rva = DirectoryField(image, layout, kDirectoryResources, 0);
  // An image without a resource directory is a success with an empty list, not an error.
  if (rva == 0) return true;
  int i = SectionOf(sections, rva);
  uint64_t base = 0;
  // 16 bytes is the header of the root directory. This also ensures that `base` lies before `end`,
  // as TreeReader requires.
  if (i < 0 || !FileOffsetOf(sections, rva, 16, base)) {
    error = "its resource directory lies outside the image";
    return false;
  }
  uint64_t end = uint64_t{sections[i].rawOffset()} + sections[i].rawSize();
  TreeReader reader(image, sections, base, end);
  return reader.Read(resources, error);
}

std::vector<uint8_t> BuildResourceSection(const std::vector<Resource>& input, uint32_t sectionRva) {
  std::vector<const Resource*> sorted;
  sorted.reserve(input.size());
  for (const Resource& r : input) sorted.push_back(&r);
  // Sorting puts equal types, and equal names within a type, next to each other, which the
  // grouping below relies on. The sort is stable, so entries with the same type, name and language
  // keep their input order, and all of them are written.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Resource* a, const Resource* b) {
    if (!(a->type == b->type)) return KeyBefore(a->type, b->type);
    if (!(a->name == b->name)) return KeyBefore(a->name, b->name);
    return a->language < b->language;
  });

  // One pass to find the directories: types, then names within a type.
  struct NameNode {
    ResourceKey key;
    std::vector<const Resource*> languages;
    size_t offset = 0;
  };
  struct TypeNode {
    ResourceKey key;
    std::vector<NameNode> names;
    size_t offset = 0;
  };
  std::vector<TypeNode> types;
  for (const Resource* r : sorted) {
    // Only the last node needs comparing, because the list is sorted by the same keys.
    if (types.empty() || !(types.back().key == r->type)) types.push_back({r->type, {}, 0});
    std::vector<NameNode>& names = types.back().names;
    if (names.empty() || !(names.back().key == r->name)) names.push_back({r->name, {}, 0});
    names.back().languages.push_back(r);
  }

  // Layout: the directories, the data entries, the name strings, the data.
  size_t offset = 16 + 8 * types.size();
  for (TypeNode& type : types) {
    type.offset = offset;
    offset += 16 + 8 * type.names.size();
  }
  for (TypeNode& type : types) {
    for (NameNode& name : type.names) {
      name.offset = offset;
      offset += 16 + 8 * name.languages.size();
    }
  }
  size_t dataEntries = offset;
  offset += 16 * sorted.size();
  std::vector<std::pair<const std::u16string*, size_t>> strings;
  auto placeName = [&](const ResourceKey& key) {
    if (!key.named) return;
    // Stores a pointer to the key inside `types`, so that vector must not change from here on.
    strings.push_back({&key.name, offset});
    offset += 2 + 2 * key.name.size();
  };
  for (TypeNode& type : types) {
    placeName(type.key);
    for (NameNode& name : type.names) placeName(name.key);
  }
  offset = AlignUp(offset, 8);
  std::vector<size_t> dataOffsets;
  for (const Resource* r : sorted) {
    dataOffsets.push_back(offset);
    offset = AlignUp(offset + r->data.size(), 8);
  }

  std::vector<uint8_t> out(offset, 0);
  size_t stringIndex = 0;
  // Each call for a named key takes the next string, so it must be called once per key and in
  // placeName's order.
  auto keyField = [&](const ResourceKey& key) -> uint32_t {
    if (!key.named) return key.id;
    return kNameFlag | static_cast<uint32_t>(strings[stringIndex++].second);
  };
  auto directory = [&](size_t at, size_t named, size_t ids) {
    Put16(out, at + 12, static_cast<uint32_t>(named));
    Put16(out, at + 14, static_cast<uint32_t>(ids));
  };
  auto countNamed = [](const auto& nodes) {
    return static_cast<size_t>(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.key.named; }));
  };
  directory(0, countNamed(types), types.size() - countNamed(types));
  // Name strings are handed out in the order placeName saw them: a type, then
  // its names.
  for (size_t t = 0; t < types.size(); t++) {
    TypeNode& type = types[t];
    Put32(out, 16 + 8 * t, keyField(type.key));
    Put32(out, 16 + 8 * t + 4, kSubdirectoryFlag | static_cast<uint32_t>(type.offset));
    directory(type.offset, countNamed(type.names), type.names.size() - countNamed(type.names));
    for (size_t n = 0; n < type.names.size(); n++) {
      Put32(out, type.offset + 16 + 8 * n, keyField(type.names[n].key));
      Put32(out, type.offset + 16 + 8 * n + 4, kSubdirectoryFlag | static_cast<uint32_t>(type.names[n].offset));
    }
  }
  size_t resourceIndex = 0;
  for (TypeNode& type : types) {
    for (NameNode& name : type.names) {
      directory(name.offset, 0, name.languages.size());
      for (size_t l = 0; l < name.languages.size(); l++) {
        const Resource* r = name.languages[l];
        // This loop visits the resources in sorted order, so one index serves both the data
        // entries and `dataOffsets`.
        size_t entry = dataEntries + 16 * resourceIndex;
        Put32(out, name.offset + 16 + 8 * l, r->language);
        Put32(out, name.offset + 16 + 8 * l + 4, static_cast<uint32_t>(entry));
        // The one field that holds an image address instead of an offset within the section. With
        // `sectionRva` 0x5000 and data at 88 it becomes 0x5058, so the bytes fit only the address
        // they were built for.
        Put32(out, entry, sectionRva + static_cast<uint32_t>(dataOffsets[resourceIndex]));
        Put32(out, entry + 4, static_cast<uint32_t>(r->data.size()));
        Put32(out, entry + 8, r->codePage);
        if (!r->data.empty()) memcpy(out.data() + dataOffsets[resourceIndex], r->data.data(), r->data.size());
        resourceIndex++;
      }
    }
  }
  for (const auto& [text, at] : strings) {
    Put16(out, at, static_cast<uint32_t>(text->size()));
    for (size_t i = 0; i < text->size(); i++) Put16(out, at + 2 + 2 * i, (*text)[i]);
  }
  return out;
}

uint32_t PeChecksum(const std::vector<uint8_t>& image, uint32_t checksumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    // Words are little-endian; in a file of odd length the last byte counts as a word with a zero
    // high byte.
    uint32_t word = image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0);
    if (i == checksumOffset || i == checksumOffset + 2) word = 0;
    sum += word;
    // Folds the carry back in: 0xFFFF + 2 is 0x10001, which becomes 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + image.size());
}

bool ReplaceResources(std::vector<uint8_t>& image, const std::vector<Resource>& resources, std::string& error,
                      std::vector<std::string>* notes) {
  PeLayout layout;
  if (!ReadPeLayout(image, layout, error)) return false;
  std::vector<Section> sections = ReadSections(image, layout);
  // These three fields have the same offsets in PE32 and PE32+.
  const uint32_t checksumOffset = layout.optionalOffset + 64;
  const uint32_t sizeOfImageOffset = layout.optionalOffset + 56;
  const uint32_t initializedOffset = layout.optionalOffset + 8;
  auto directoryAt = [&](uint32_t index) { return layout.directoriesOffset + index * 8; };
  // The edit writes the resource, security and relocation entries, so the array must reach index
  // 5.
  if (layout.directoryCount <= kDirectoryRelocations) {
    error = "its program headers have too few data directories";
    return false;
  }

  // Bytes after the last section: a signature is dropped (the edit breaks
  // it anyway); anything else (symbols, appended data) is not ours to move.
  uint32_t securityOffset = DirectoryField(image, layout, kDirectorySecurity, 0);
  uint32_t securitySize = DirectoryField(image, layout, kDirectorySecurity, 1);
  bool dropSignature = false;
  if (securityOffset != 0 || securitySize != 0) {
    // The table must start at most 7 bytes after the last section, which allows for padding to 8,
    // and must end exactly at the end of the file. The first test also keeps the subtraction in
    // the third from wrapping.
    if (securityOffset < layout.imageEnd || uint64_t{securityOffset} + securitySize != image.size() ||
        securityOffset - layout.imageEnd >= 8) {
      error = "its signature (certificate table) is damaged";
      return false;
    }
    dropSignature = true;
  } else if (image.size() > layout.imageEnd) {
    error = "it has data after its last section (debug symbols or appended data); use the module as it was built";
    return false;
  }

  // Which sections may move: the resource section when it holds the
  // resources alone, and after it at most the base relocations, alone in
  // their section.
  auto holdsOnly = [&](int section, uint32_t directory) {
    if (DirectoryField(image, layout, directory, 0) == 0) return false;
    for (uint32_t d = 0; d < layout.directoryCount; d++) {
      if (d == kDirectorySecurity) continue;
      uint32_t rva = DirectoryField(image, layout, d, 0);
      if (rva == 0) continue;
      bool inside = SectionOf(sections, rva) == section;
      if (inside && d != directory) return false;
      if (d == directory && (!inside || rva != sections[section].address())) return false;
    }
    return sections[section].rawSize() > 0;
  };
  int count = layout.sectionCount;
  int resourceSection = -1;
  uint32_t resourceRva = DirectoryField(image, layout, kDirectoryResources, 0);
  if (resourceRva != 0) resourceSection = SectionOf(sections, resourceRva);
  bool inPlace = resourceSection >= 0 && holdsOnly(resourceSection, kDirectoryResources) &&
                 (resourceSection == count - 1 ||
                  (resourceSection == count - 2 && holdsOnly(count - 1, kDirectoryRelocations)));
  if (inPlace) {
    // Nothing before the resource section may keep its raw data behind it.
    for (int i = 0; i < resourceSection; i++) {
      if (sections[i].rawSize() != 0 &&
          uint64_t{sections[i].rawOffset()} + sections[i].rawSize() > sections[resourceSection].rawOffset())
        inPlace = false;
    }
  }

  uint64_t filePosition = 0, address = 0;
  std::vector<uint8_t> out;
  std::vector<Section> newSections;
  uint64_t oldResourceRaw = 0;
  if (inPlace) {
    const Section& old = sections[resourceSection];
    oldResourceRaw = old.rawSize();
    filePosition = old.rawOffset();
    address = old.address();
    // Keeps the headers and all sections before the resources. ReadPeLayout has checked that raw
    // data starts after the headers, so the header patches below fall inside `out`.
    out.assign(image.begin(), image.begin() + filePosition);
    newSections.assign(sections.begin(), sections.begin() + resourceSection);
    if (resourceSection == count - 2) {
      // The relocations move down into the resource section's place.
      Section moved = sections[count - 1];
      // This offset and the copy after it use the section's old address and file position, so both
      // must come before the header is overwritten.
      uint32_t within = DirectoryField(image, layout, kDirectoryRelocations, 0) - moved.address();
      out.insert(out.end(), image.begin() + moved.rawOffset(), image.begin() + moved.rawOffset() + moved.rawSize());
      StoreLe32(moved.header + 12, static_cast<uint32_t>(address));
      StoreLe32(moved.header + 20, static_cast<uint32_t>(filePosition));
      StoreLe32(out.data() + directoryAt(kDirectoryRelocations), static_cast<uint32_t>(address) + within);
      filePosition = AlignUp(filePosition + moved.rawSize(), layout.fileAlignment);
      // The next free address follows the relocations: 0x5000 with a span of 0x1234 ends at 0x6234
      // and, at an alignment of 0x1000, gives 0x7000.
      address = AlignUp(address + moved.span(), layout.sectionAlignment);
      out.resize(filePosition, 0);
      newSections.push_back(moved);
    }
    // Keeps the old name and flags; the sizes, address and file position are replaced further
    // down.
    newSections.push_back(old);
  } else {
    // A section of its own after all others; the old resources stay unused.
    uint64_t tableEnd = layout.sectionTableOffset + uint64_t{kSectionHeaderSize} * (count + 1);
    for (const Section& s : sections) {
      // Raw data where the extra table entry would go makes the limit impossible to meet, so the
      // check below refuses the image.
      if (s.rawSize() != 0 && s.rawOffset() < tableEnd) tableEnd = UINT64_MAX;
      address = std::max<uint64_t>(address, uint64_t{s.address()} + s.span());
    }
    if (tableEnd > layout.sizeOfHeaders || count >= 96) {
      error = "its headers leave no room for one more section";
      return false;
    }
    address = AlignUp(address, layout.sectionAlignment);
    filePosition = AlignUp(layout.imageEnd, layout.fileAlignment);
    out.assign(image.begin(), image.begin() + layout.imageEnd);
    out.resize(filePosition, 0);
    newSections = sections;
    Section added = {};
    memcpy(added.header, ".rsrc", 5);
    StoreLe32(added.header + 36, kSectionInitializedData | kSectionRead);
    newSections.push_back(added);
    // Only this branch changes the number of sections; the in-place branch reuses the existing
    // table entries.
    Put16(out, layout.peOffset + 6, static_cast<uint32_t>(newSections.size()));
  }
  // Leaves 64 MB below the 4 GB limit, and must come before the cast to 32 bits in the next call.
  // The exact size is checked once it is known.
  if (address > 0xFFFFFFFFull - (1u << 26)) {
    error = "its image is too large";
    return false;
  }

  std::vector<uint8_t> section = BuildResourceSection(resources, static_cast<uint32_t>(address));
  uint64_t rawSize = AlignUp(section.size(), layout.fileAlignment);
  if (address + rawSize > 0xFFFFFFFFull) {
    error = "its image would be too large";
    return false;
  }
  Section& placed = newSections.back();
  // The virtual size is the unpadded length, while the raw size is rounded up to the file
  // alignment.
  StoreLe32(placed.header + 8, static_cast<uint32_t>(section.size()));
  StoreLe32(placed.header + 12, static_cast<uint32_t>(address));
  StoreLe32(placed.header + 16, static_cast<uint32_t>(rawSize));
  StoreLe32(placed.header + 20, static_cast<uint32_t>(filePosition));
  // In both branches `out` is exactly `filePosition` bytes long here, so the section lands where
  // its header says. Since only section bytes were copied, a signature is already left out.
  out.insert(out.end(), section.begin(), section.end());
  out.resize(filePosition + rawSize, 0);

  for (size_t i = 0; i < newSections.size(); i++)
    memcpy(out.data() + layout.sectionTableOffset + i * kSectionHeaderSize, newSections[i].header,
           kSectionHeaderSize);
  Put32(out, directoryAt(kDirectoryResources), static_cast<uint32_t>(address));
  Put32(out, directoryAt(kDirectoryResources) + 4, static_cast<uint32_t>(section.size()));
  uint64_t imageSize = 0;
  for (const Section& s : newSections) imageSize = std::max<uint64_t>(imageSize, uint64_t{s.address()} + s.span());
  Put32(out, sizeOfImageOffset, static_cast<uint32_t>(AlignUp(imageSize, layout.sectionAlignment)));
  uint32_t initialized = LoadLe32(out.data() + initializedOffset);
  // `oldResourceRaw` is zero when a section was added, because the old one still counts. In place,
  // 0x3000 with 0x800 replaced by 0xC00 gives 0x3400.
  Put32(out, initializedOffset, static_cast<uint32_t>(initialized - oldResourceRaw + rawSize));
  if (dropSignature) {
    Put32(out, directoryAt(kDirectorySecurity), 0);
    Put32(out, directoryAt(kDirectorySecurity) + 4, 0);
    if (notes) notes->push_back("the module's signature is dropped (sign the installer afterwards)");
  }
  // Must follow the other edits, since it sums the whole output. A zero field means that no
  // checksum was set, and it stays zero.
  if (LoadLe32(image.data() + checksumOffset) != 0) Put32(out, checksumOffset, PeChecksum(out, checksumOffset));
  // The caller's image changes only here, so a failure above leaves it as it was.
  image = std::move(out);
  return true;
}

}  // namespace kez::pack
