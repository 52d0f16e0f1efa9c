/*
 * Changes the icon and the version texts of a Windows module image held in memory.
 * EditModuleResources is the entry point: it checks the icon file, reads the module's resources
 * into a list, edits that list and writes it into a copy of the image, which replaces the caller's
 * only when every step succeeded. The icon path goes from ParseIconFile to ReplaceIconGroup. The
 * version path turns KEY=VALUE texts into settings with ParseVersionSetting; ApplyVersionSettings
 * then parses each version resource, edits it and builds it anew. Parsers report failure as false
 * plus an error text that callers complete with a prefix.
 */
#include "pack/resource_edits.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "format/block_format.h"
#include "support/charset.h"
#include "support/endian.h"

namespace kez::pack {

// ParseVersionSetting matches keys against this table without regard to case and stores the
// spelling given here. Later comparisons with "FileVersion" and "ProductVersion" are exact and
// rely on that, so a changed spelling must be changed there too.
const char* const kVersionKeys[12] = {"Comments",         "CompanyName",  "FileDescription", "FileVersion",
                                      "InternalName",     "LegalCopyright", "LegalTrademarks", "OriginalFilename",
                                      "PrivateBuild",     "ProductName",  "ProductVersion",  "SpecialBuild"};

namespace {

// Name and language for an icon group when the module has none to replace; otherwise those of the
// replaced group are kept.
constexpr uint16_t kModuleIconGroup = 100;
constexpr uint16_t kUsEnglish = 0x409;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kFixedSize = 52;
// The error text in ParseIconFile spells this number out, so the two must change together.
constexpr size_t kMostIconImages = 64;
// A version text longer than this is no version text.
constexpr size_t kLongestVersionText = 1024;

// Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
size_t Align4(size_t v) { return (v + 3) & ~size_t{3}; }

// Folds only the letters A to Z, so the result does not depend on the system's locale; other
// characters must match exactly.
bool SameKeyIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Widens byte by byte without a character set. The cast through unsigned char keeps a byte such as
// 0xE9 at 0x00E9; where char is signed it would otherwise become 0xFFE9.
std::u16string Ascii16(const char* text) {
  std::u16string out;
  for (; *text; text++) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

// --- .ico files ---------------------------------------------------------------

bool CheckDib(const uint8_t* d, size_t size, std::string& why) {
  // The fields read below reach up to byte 36, and ParseIconFile later reads the depth at byte 14,
  // so this check has to come first.
  if (size < 40) {
    why = "is too short for its bitmap header";
    return false;
  }
  uint32_t headerSize = LoadLe32(d);
  int32_t width = static_cast<int32_t>(LoadLe32(d + 4)), height = static_cast<int32_t>(LoadLe32(d + 8));
  uint16_t planes = LoadLe16(d + 12), bits = LoadLe16(d + 14);
  uint32_t compression = LoadLe32(d + 16), colorsUsed = LoadLe32(d + 32);
  if (headerSize < 40 || headerSize > size) {
    why = "has a damaged bitmap header";
    return false;
  }
  // An icon's bitmap header gives twice the image height, because the transparency mask follows
  // the colour rows. A 256-pixel icon thus says 512, and an odd height cannot be split. Negative
  // (top-down) heights are refused as well.
  if (width < 1 || width > 256 || height < 2 || height > 512 || height % 2 != 0 || planes != 1) {
    why = "has a bitmap of impossible size";
    return false;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    why = "has an unknown colour depth";
    return false;
  }
  if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) {
    why = "has a compressed bitmap, which icons cannot hold";
    return false;
  }
  // Sums are 64-bit so that large header fields cannot wrap around and pass the size check. A 32 x
  // 32 icon with 4 bits per pixel needs 40 header + 64 palette + 512 colour + 128 mask = 744
  // bytes.
  uint64_t palette = 0;
  if (bits <= 8) {
    if (colorsUsed > (1u << bits)) {
      why = "has more colours than its depth allows";
      return false;
    }
    // A colour count of zero means the full palette of the depth, 16 entries for 4 bits, at four
    // bytes each.
    palette = 4ull * (colorsUsed ? colorsUsed : (1u << bits));
  }
  // With the plain 40-byte header, three 4-byte colour masks follow it; longer headers hold the
  // masks within their own size.
  uint64_t masks = compression == 3 && headerSize == 40 ? 12 : 0;
  uint64_t rows = static_cast<uint64_t>(height / 2);
  // Each row is padded to whole 32-bit words. At 24 bits a row of 17 pixels has 408 bits, which
  // takes 13 words or 52 bytes.
  uint64_t colour = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4 * rows;
  uint64_t transparency = (static_cast<uint64_t>(width) + 31) / 32 * 4 * rows;
  if (headerSize + masks + palette + colour + transparency > size) {
    why = "is shorter than its bitmap needs (colours and transparency mask)";
    return false;
  }
  return true;
}

// The caller has matched the 8-byte signature already. 33 bytes are that signature plus a complete
// IHDR chunk: length, name, 13 data bytes and checksum. Only this header is examined; the checksum
// and the image data are not.
bool CheckPng(const uint8_t* d, size_t size, std::string& why) {
  if (size < 33 || LoadBe32(d + 8) != 13 || memcmp(d + 12, "IHDR", 4) != 0) {
    why = "is a damaged PNG image";
    return false;
  }
  uint32_t width = LoadBe32(d + 16), height = LoadBe32(d + 20);
  if (width < 1 || width > 256 || height < 1 || height > 256) {
    why = "is a PNG image larger than 256 x 256";
    return false;
  }
  return true;
}

// --- version resources ------------------------------------------------------

struct VersionNode {
  // Offsets count from the start of the whole resource, not of the node. ReadNode keeps start <=
  // value <= children <= end, so a reader that stays below end stays inside the data.
  size_t start = 0, end = 0;  // the node's bytes
  uint16_t valueLength = 0, type = 0;
  std::u16string key;
  size_t value = 0;     // where the value starts
  size_t children = 0;  // where the first child starts
};

// Reads the node header at `at`, which must lie inside the parent that ends at `limit`. The length
// is checked against the parent before anything else is read, so a damaged child cannot reach
// beyond it. The key must end with a zero character inside the node.
bool ReadNode(const std::vector<uint8_t>& data, size_t at, size_t limit, VersionNode& node) {
  if (at > limit || limit - at < 6) return false;
  uint16_t length = LoadLe16(data.data() + at);
  if (length < 6 || length > limit - at) return false;
  node = VersionNode();
  node.start = at;
  node.end = at + length;
  node.valueLength = LoadLe16(data.data() + at + 2);
  node.type = LoadLe16(data.data() + at + 4);
  size_t p = at + 6;
  for (;;) {
    if (node.end - p < 2) return false;
    char16_t c = static_cast<char16_t>(LoadLe16(data.data() + p));
    p += 2;
    if (c == 0) break;
    node.key.push_back(c);
  }
  // Padding may be left out after the last part of a node, so the aligned offset can lie past the
  // end. Clamping it makes the value or the child list empty instead.
  node.value = std::min(Align4(p), node.end);
  // Text nodes (type 1) count their value in 16-bit characters, binary nodes in bytes. A length of
  // 4 therefore means 8 bytes for a text.
  uint64_t valueBytes = node.type == 1 ? 2ull * node.valueLength : node.valueLength;
  node.children = static_cast<size_t>(std::min<uint64_t>(Align4(node.value + valueBytes), node.end));
  return true;
}

// Calls `each` for every child of `parent`; false when one is damaged.
template <class F>
bool ForEachChild(const std::vector<uint8_t>& data, const VersionNode& parent, F each) {
  size_t at = parent.children;
  // Aligning the last child's end can carry `at` past the parent's end, so it is compared before
  // the subtraction, which would wrap. Fewer than 6 bytes left are taken as padding. Every child
  // is at least 6 bytes long, so the loop moves on.
  while (at < parent.end && parent.end - at >= 6) {
    VersionNode child;
    if (!ReadNode(data, at, parent.end, child)) return false;
    if (!each(child)) return false;
    at = Align4(child.end);
  }
  return true;
}

// Stops at the first zero character or at `end`, whichever comes first, so a text without a
// terminator is still read whole.
std::u16string TextAt(const std::vector<uint8_t>& data, size_t from, size_t end) {
  std::u16string text;
  for (size_t p = from; p + 2 <= end; p += 2) {
    char16_t c = static_cast<char16_t>(LoadLe16(data.data() + p));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Builds nested version nodes in one buffer. Begin writes the header with a length of zero and
// returns its position; End, called with that position after the value and children are written,
// fills the length in. Inner nodes must be ended before the outer ones.
class NodeWriter {
 public:
  size_t Begin(const std::u16string& key, uint16_t type, uint16_t valueLength) {
    // Padding goes before a node, not after it, so a node's own length leaves out the gap to its
    // next sibling while the parent's length includes it.
    Pad();
    size_t start = out.size();
    Put16(0);
    Put16(valueLength);
    Put16(type);
    for (char16_t c : key) Put16(c);
    Put16(0);
    Pad();
    return start;
  }
  void End(size_t start) {
    size_t length = out.size() - start;
    // The length field has 16 bits. The flag stays set once a node is too long, and
    // BuildVersionInfo then discards the whole result.
    if (length > 0xFFFF) overflow = true;
    StoreLe16(out.data() + start, static_cast<uint16_t>(length));
  }
  void Put16(uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  void Put32(uint32_t v) {
    Put16(v & 0xFFFF);
    Put16(v >> 16);
  }
  void Pad() {
    while (out.size() % 4) out.push_back(0);
  }
  std::vector<uint8_t> out;
  bool overflow = false;
};

// Reads one to four numbers from the start of the text; parts not given keep their previous
// values. Other text may follow: "1.2 beta" gives 1 and 2. A comma right after a number, a dot
// without a digit behind it and a number above 65535 are refused.
bool ParseDottedNumbers(const std::string& text, uint16_t number[4]) {
  size_t p = 0;
  for (int part = 0; part < 4; part++) {
    if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
    uint32_t value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[p++] - '0');
      // Checked after each digit, so the 32-bit value cannot overflow however many digits follow.
      if (value > 0xFFFF) return false;
    }
    number[part] = static_cast<uint16_t>(value);
    if (p >= text.size() || text[p] != '.') return p >= text.size() || (text[p] != ',' && text[p] != '.');
    p++;
  }
  return false;  // a fifth number
}

// Tries every offset, since a marker may start anywhere in the bytes. `which` is set only when one
// is found.
bool HoldsMarker(const std::vector<uint8_t>& bytes, std::string& which) {
  static const char kBlockMarker[] = "***messages**";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes.size() - i >= 6 && memcmp(bytes.data() + i, kMarker, 6) == 0) {
      which = "the archive's marker";
      return true;
    }
    if (bytes.size() - i >= 13 && memcmp(bytes.data() + i, kBlockMarker, 13) == 0) {
      which = "the messages block's marker";
      return true;
    }
  }
  return false;
}

}  // namespace

// Error texts are worded to follow the file's name, which the caller puts in front. `images` is
// complete only when the result is true; on failure it may hold the images before the bad one.
bool ParseIconFile(const std::vector<uint8_t>& file, std::vector<IconImage>& images, std::string& error) {
  images.clear();
  if (file.size() < 6 || LoadLe16(file.data()) != 0 || LoadLe16(file.data() + 2) > 2) {
    error = "is no icon file (.ico)";
    return false;
  }
  if (LoadLe16(file.data() + 2) != 1) {
    error = "is a cursor or no icon file (.ico)";
    return false;
  }
  size_t count = LoadLe16(file.data() + 4);
  if (count == 0) {
    error = "is an icon file without images";
    return false;
  }
  if (count > kMostIconImages) {
    error = "holds more than 64 images";
    return false;
  }
  if (file.size() < 6 + 16 * count) {
    error = "ends inside its directory of images";
    return false;
  }
  for (size_t i = 0; i < count; i++) {
    const uint8_t* entry = file.data() + 6 + 16 * i;
    uint32_t size = LoadLe32(entry + 8), offset = LoadLe32(entry + 12);
    std::string where = "image " + std::to_string(i + 1);
    // The offset is compared with the file size before it is subtracted, as the difference would
    // wrap otherwise. The minimum of 8 bytes lets the PNG signature be compared below.
    if (offset < 6 + 16 * count || offset > file.size() || size > file.size() - offset || size < 8) {
      error = where + " lies outside the file";
      return false;
    }
    const uint8_t* data = file.data() + offset;
    bool png = memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
    std::string why;
    if (!(png ? CheckPng(data, size, why) : CheckDib(data, size, why))) {
      error = where + " " + why;
      return false;
    }
    IconImage image;
    image.width = entry[0];
    image.height = entry[1];
    image.colorCount = entry[2];
    image.planes = LoadLe16(entry + 4);
    image.bitCount = LoadLe16(entry + 6);
    // Some writers leave depth and planes zero; the shell picks images by them.
    if (image.planes == 0) image.planes = 1;
    // CheckDib has made sure that a bitmap has at least 40 bytes, so its depth at byte 14 can be
    // read. A PNG image is entered as 32 bits.
    if (image.bitCount == 0) image.bitCount = png ? 32 : LoadLe16(data + 14);
    image.data.assign(data, data + size);
    images.push_back(std::move(image));
  }
  return true;
}

// Replaces the group that comes first by name, then by language, the one Windows shows for a
// program file. The new group takes over its name, so references to that name still work. All
// language versions of the group are removed, and a single one is written.
void ReplaceIconGroup(std::vector<Resource>& resources, const std::vector<IconImage>& images) {
  const Resource* first = nullptr;
  for (const Resource& r : resources) {
    if (r.type.named || r.type.id != kResourceGroupIcon) continue;
    if (!first || KeyBefore(r.name, first->name) || (r.name == first->name && r.language < first->language))
      first = &r;
  }
  ResourceKey groupName = ResourceKey::Id(kModuleIconGroup);
  uint16_t language = kUsEnglish;
  if (first) {
    // Copied because `first` points into `resources` and is no longer valid after the erase below.
    groupName = first->name;
    language = first->language;
  }
  // The icons of the replaced group go, unless another group uses them too.
  auto iconIds = [](const Resource& group) {
    std::set<uint16_t> ids;
    if (group.data.size() < 6) return ids;
    // The count in the group is limited to the entries its data can hold: 6 header bytes, then 14
    // bytes each with the icon's id at byte 12.
    size_t count = std::min<size_t>(LoadLe16(group.data.data() + 4), (group.data.size() - 6) / 14);
    for (size_t i = 0; i < count; i++) ids.insert(LoadLe16(group.data.data() + 6 + 14 * i + 12));
    return ids;
  };
  // An icon is removed only if it is in `dropped` and not in `kept`. If the old group uses icons
  // 1, 2 and 3 and another group uses 3, then 1 and 2 go and 3 stays.
  std::set<uint16_t> dropped, kept;
  for (const Resource& r : resources) {
    if (r.type.named || r.type.id != kResourceGroupIcon) continue;
    std::set<uint16_t> ids = iconIds(r);
    (r.name == groupName ? dropped : kept).insert(ids.begin(), ids.end());
  }
  resources.erase(std::remove_if(resources.begin(), resources.end(),
                                 [&](const Resource& r) {
                                   if (r.type.named) return false;
                                   if (r.type.id == kResourceGroupIcon) return r.name == groupName;
                                   return r.type.id == kResourceIcon && !r.name.named && dropped.count(r.name.id) &&
                                          !kept.count(r.name.id);
                                 }),
                  resources.end());
  // Gathers the ids that survived, in any language, so that a new icon cannot take the id of one
  // still in use.
  std::set<uint16_t> used;
  for (const Resource& r : resources)
    if (!r.type.named && r.type.id == kResourceIcon && !r.name.named) used.insert(r.name.id);

  Resource group;
  group.type = ResourceKey::Id(kResourceGroupIcon);
  group.name = groupName;
  group.language = language;
  group.data = {0, 0, 1, 0, static_cast<uint8_t>(images.size()), static_cast<uint8_t>(images.size() >> 8)};
  // New icons fill the lowest free ids. With 1 and 3 still in use, three images get 2, 4 and 5.
  uint16_t next = 1;
  for (const IconImage& image : images) {
    while (used.count(next)) next++;
    used.insert(next);
    Resource icon;
    icon.type = ResourceKey::Id(kResourceIcon);
    icon.name = ResourceKey::Id(next);
    icon.language = language;
    icon.data = image.data;
    resources.push_back(std::move(icon));
    // A group entry matches the .ico directory entry except at its end, where a 2-byte icon id
    // takes the place of the 4-byte file offset.
    uint8_t entry[14] = {image.width, image.height, image.colorCount, 0};
    StoreLe16(entry + 4, image.planes);
    StoreLe16(entry + 6, image.bitCount);
    StoreLe32(entry + 8, static_cast<uint32_t>(image.data.size()));
    StoreLe16(entry + 12, next);
    group.data.insert(group.data.end(), entry, entry + 14);
  }
  resources.push_back(std::move(group));
}

// Parses one KEY=VALUE. An empty value is valid and makes ApplyVersionSettings remove the text.
// Only the first equals sign separates, so the value may contain more of them.
bool ParseVersionSetting(const std::string& text, VersionSetting& setting, std::string& error) {
  setting = VersionSetting();
  size_t equals = text.find('=');
  std::string key = text.substr(0, equals);
  std::string known;
  for (const char* name : kVersionKeys) {
    // Ascii16 stops at a zero byte, so the size is compared as well; otherwise a key with a zero
    // byte and more behind it would pass.
    if (SameKeyIgnoringCase(Ascii16(name), Ascii16(key.c_str())) && key.size() == strlen(name)) setting.key = name;
    known += known.empty() ? name : std::string(", ") + name;
  }
  if (equals == std::string::npos) {
    error = "--version-info " + text + ": give KEY=VALUE (KEY one of " + known + ")";
    return false;
  }
  if (setting.key.empty()) {
    error = "--version-info: unknown key \"" + key + "\" (known: " + known + ")";
    return false;
  }
  std::string value = text.substr(equals + 1);
  // A first limit in bytes, with four allowed per character, which keeps the buffers small and
  // their sizes within int. The limit in characters is checked after the conversion.
  if (value.find('\0') != std::string::npos || value.size() > 4 * kLongestVersionText) {
    error = "--version-info " + setting.key + ": the value is too long";
    return false;
  }
  std::vector<wchar16> wide(value.size() + 1);
  // The value is converted to wide characters and back, and must come out unchanged. This catches
  // bytes that the character set cannot represent but that a conversion might quietly replace.
  std::string back(value.size() * 3 + 1, '\0');
  if (!AnsiToWide(value.c_str(), wide.data(), static_cast<int>(wide.size())) ||
      !WideToAnsi(wide.data(), back.data(), static_cast<int>(back.size())) || back.c_str() != value) {
    error = "--version-info " + setting.key + ": the value is not valid text in the system's character set";
    return false;
  }
  setting.value.assign(wide.data());
  if (setting.value.size() > kLongestVersionText) {
    error = "--version-info " + setting.key + ": the value is longer than 1024 characters";
    return false;
  }
  if (!value.empty() && (setting.key == "FileVersion" || setting.key == "ProductVersion") &&
      !ParseDottedNumbers(value, setting.number)) {
    error = "--version-info " + setting.key + "=" + value +
            ": the value must start with one to four numbers 0 to 65535 separated by dots (1.2.3.4)";
    return false;
  }
  return true;
}

// Version numbers, string tables and translations are taken over; other blocks are dropped and so
// are missing from a resource built again by BuildVersionInfo.
bool ParseVersionInfo(const std::vector<uint8_t>& data, VersionInfo& info, std::string& error) {
  info = VersionInfo();
  // Set in advance for all the failure returns below and cleared at the end.
  error = "the version resource is damaged";
  VersionNode root;
  if (!ReadNode(data, 0, data.size(), root) || root.key != u"VS_VERSION_INFO") return false;
  // A root without a value is accepted. `info.fixed` then lacks the signature, by which
  // ApplyVersionSettings recognises the case and fills it in.
  if (root.valueLength != 0) {
    if (root.valueLength < kFixedSize || root.end - root.value < kFixedSize) return false;
    for (size_t i = 0; i < 13; i++) info.fixed[i] = LoadLe32(data.data() + root.value + 4 * i);
    if (info.fixed[0] != kFixedSignature) return false;
  }
  bool ok = ForEachChild(data, root, [&](const VersionNode& block) {
    if (block.key == u"StringFileInfo") {
      return ForEachChild(data, block, [&](const VersionNode& tableNode) {
        VersionInfo::Table table;
        table.key = tableNode.key;
        bool read = ForEachChild(data, tableNode, [&](const VersionNode& text) {
          table.strings.push_back({text.key, TextAt(data, text.value, text.end)});
          return true;
        });
        info.tables.push_back(std::move(table));
        return read;
      });
    }
    if (block.key == u"VarFileInfo") {
      return ForEachChild(data, block, [&](const VersionNode& var) {
        if (var.key != u"Translation") return true;
        // The stated length is clamped to the node, and an incomplete last pair is ignored.
        size_t end = std::min<size_t>(var.end, var.value + var.valueLength);
        for (size_t p = var.value; p + 4 <= end; p += 4) info.translations.push_back(LoadLe32(data.data() + p));
        return true;
      });
    }
    return true;  // other blocks are not kept
  });
  if (!ok) return false;
  error.clear();
  return true;
}

// Returns an empty vector when a node exceeds 64 KB; a successful result is never empty, as it
// holds at least the root. The root's header and key take 38 bytes, padded to 40, so the fixed
// values occupy bytes 40 to 91.
std::vector<uint8_t> BuildVersionInfo(const VersionInfo& info) {
  NodeWriter w;
  size_t root = w.Begin(u"VS_VERSION_INFO", 0, kFixedSize);
  for (uint32_t v : info.fixed) w.Put32(v);
  if (!info.tables.empty()) {
    size_t files = w.Begin(u"StringFileInfo", 1, 0);
    for (const VersionInfo::Table& table : info.tables) {
      size_t tableStart = w.Begin(table.key, 1, 0);
      for (const auto& [key, value] : table.strings) {
        // The length counts characters including the final zero: "1.0" is stored as 4. The clamp
        // only keeps the cast in range, since a text that long sets the overflow flag anyway.
        size_t text = w.Begin(key, 1, static_cast<uint16_t>(std::min<size_t>(value.size() + 1, 0xFFFF)));
        for (char16_t c : value) w.Put16(c);
        w.Put16(0);
        w.End(text);
      }
      w.End(tableStart);
    }
    w.End(files);
  }
  if (!info.translations.empty()) {
    size_t variables = w.Begin(u"VarFileInfo", 1, 0);
    size_t var = w.Begin(u"Translation", 0, static_cast<uint16_t>(std::min<size_t>(4 * info.translations.size(), 0xFFFC)));
    for (uint32_t t : info.translations) w.Put32(t);
    w.End(var);
    w.End(variables);
  }
  w.End(root);
  if (w.overflow) return {};
  return w.out;
}

// Applies every setting to every string table of every version resource, so all languages show the
// same texts. On failure some resources may be changed already; EditModuleResources discards its
// list in that case.
bool ApplyVersionSettings(std::vector<Resource>& resources, const std::vector<VersionSetting>& settings,
                          std::string& error) {
  bool any = false;
  for (Resource& r : resources) {
    if (r.type.named || r.type.id != kResourceVersion) continue;
    any = true;
  }
  // A module without a version resource gets a minimal one, which the loop below then treats like
  // an existing one.
  if (!any) {
    Resource added;
    added.type = ResourceKey::Id(kResourceVersion);
    added.name = ResourceKey::Id(1);
    added.language = kUsEnglish;
    VersionInfo fresh;
    fresh.fixed[0] = kFixedSignature;
    fresh.fixed[1] = 0x00010000;  // structure version
    fresh.fixed[6] = 0x3F;        // flags mask
    fresh.fixed[8] = 0x00040004;  // Windows NT, 32-bit
    fresh.fixed[9] = 1;           // an application
    added.data = BuildVersionInfo(fresh);
    resources.push_back(std::move(added));
  }
  for (Resource& r : resources) {
    if (r.type.named || r.type.id != kResourceVersion) continue;
    VersionInfo info;
    if (!ParseVersionInfo(r.data, info, error)) {
      error = "the module's " + error;
      return false;
    }
    if (info.fixed[0] != kFixedSignature) {
      info.fixed[0] = kFixedSignature;
      info.fixed[1] = 0x00010000;
    }
    // The table key names language 0409 and code page 04B0 (Unicode). The translation holds the
    // same pair with the language in the low half, hence 0x04B00409. The two must agree for
    // Windows to find the texts.
    if (info.tables.empty()) info.tables.push_back({u"040904B0", {}});
    if (info.translations.empty()) info.translations.push_back(0x04B00409);
    for (const VersionSetting& setting : settings) {
      std::u16string key = Ascii16(setting.key.c_str());
      for (VersionInfo::Table& table : info.tables) {
        auto found = std::find_if(table.strings.begin(), table.strings.end(),
                                  [&](const auto& s) { return SameKeyIgnoringCase(s.first, key); });
        if (setting.value.empty()) {
          if (found != table.strings.end()) table.strings.erase(found);
        } else if (found != table.strings.end()) {
          found->second = setting.value;
        } else {
          table.strings.push_back({key, setting.value});
        }
      }
      // Removing a version text leaves the binary version numbers as they were.
      if (setting.value.empty()) continue;
      uint32_t high = static_cast<uint32_t>(setting.number[0]) << 16 | setting.number[1];
      uint32_t low = static_cast<uint32_t>(setting.number[2]) << 16 | setting.number[3];
      if (setting.key == "FileVersion") {
        info.fixed[2] = high;
        info.fixed[3] = low;
      } else if (setting.key == "ProductVersion") {
        info.fixed[4] = high;
        info.fixed[5] = low;
      }
    }
    r.data = BuildVersionInfo(info);
    if (r.data.empty()) {
      error = "the version texts are too long for a version resource (64 KB)";
      return false;
    }
  }
  return true;
}

// An empty `icon` or empty `settings` leaves that part alone. `image` is unchanged whenever the
// result is false.
bool EditModuleResources(std::vector<uint8_t>& image, const std::vector<uint8_t>& icon, const std::string& iconName,
                         const std::vector<VersionSetting>& settings, std::string& error,
                         std::vector<std::string>* notes) {
  // The icon first: its faults are the user's to mend, the module's are not.
  std::vector<IconImage> images;
  if (!icon.empty()) {
    std::string why;
    if (!ParseIconFile(icon, images, why)) {
      error = iconName + " " + why;
      return false;
    }
    // The installer searches its own file for these; inside the icon they
    // would hide the archive or pass for translated texts.
    if (HoldsMarker(icon, why)) {
      error = iconName + " holds " + why + ", which would hide the installer's archive";
      return false;
    }
  }
  std::vector<Resource> resources;
  if (!ReadResources(image, resources, error)) {
    error = "the module's resources cannot be read: " + error;
    return false;
  }
  if (!icon.empty()) ReplaceIconGroup(resources, images);
  if (!settings.empty() && !ApplyVersionSettings(resources, settings, error)) return false;
  // The rewriting is done on a copy, so a failure halfway cannot leave the caller with a
  // half-changed image.
  std::vector<uint8_t> edited = image;
  if (!ReplaceResources(edited, resources, error, notes)) {
    error = "the module's resources cannot be rewritten: " + error;
    return false;
  }
  image = std::move(edited);
  return true;
}

}  // namespace kez::pack
