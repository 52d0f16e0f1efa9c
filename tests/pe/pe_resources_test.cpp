// The module's resources rewritten: the built modules read back by our own
// reader (and, in the Windows build, by the system's version and icon
// functions), small hand-made images for the layouts the modules do not have,
// and damaged icon files, settings and resource trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "common/temp_dir.h"
#include "format/block_format.h"
#include "pack/pe_resources.h"
#include "pack/resource_edits.h"
#include "support/endian.h"

namespace kez::test {
namespace {

using pack::Resource;
using pack::ResourceKey;
using Bytes = std::vector<uint8_t>;

// Turns a path written with forward slashes into one the running build can open. In the Windows
// build "/b/x.exe" becomes "Z:\b\x.exe", because Wine by default shows the host's root as drive
// Z:. A relative path such as "./x" only has its slashes turned and gets no drive.
std::string HostPath(const std::string& path) {
#ifdef _WIN32
  std::string result = path;
  for (char& c : result)
    if (c == '/') c = '\\';
  if (!result.empty() && result[0] == '\\') result = "Z:" + result;
  return result;
#else
  return path;
#endif
}

// The modules the build made: x86_64 and i686, as far as they are there.
std::vector<std::string> BuiltModules() {
  // Without the environment variable the modules are looked for relative to the current folder.
  const char* dir = getenv("KEZ_TEST_BINARY_DIR");
  std::string base = dir ? dir : ".";
#ifdef _WIN32
  // A Windows test finds the x86_64 module in its own build tree and the i686 one in a sibling
  // tree. Other builds look for both in subfolders of the base folder.
  const char* candidates[] = {"/src/kezsfx.exe", "/../win32/src/kezsfx.exe"};
#else
  const char* candidates[] = {"/win64/src/kezsfx.exe", "/win32/src/kezsfx.exe"};
#endif
  std::vector<std::string> found;
  for (const char* candidate : candidates) {
    std::string path = HostPath(base + candidate);
    // A module that was not built is left out without an error, so the callers have to test for an
    // empty list and skip.
    if (FileExists(path)) found.push_back(path);
  }
  return found;
}

Bytes Read(const std::string& path) {
  std::vector<unsigned char> bytes = ReadWholeFile(path);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes ProjectIcon() { return Read(HostPath(std::string(KEZ_TEST_DATA_DIR) + "/../../src/ui/win32/resources/kezsfx.ico")); }

// A 32-bit DIB of `size` x `size` pixels with its transparency mask.
Bytes Dib(int size, uint8_t fill) {
  // The mask has one bit per pixel and each row is padded to 32 bits. For size 48 a row takes (48
  // + 31) / 32 * 4 = 8 bytes, so the mask has 384 bytes.
  size_t mask = static_cast<size_t>((size + 31) / 32 * 4 * size);
  // `fill` covers the pixels and the mask, and the 40 header bytes are cleared again afterwards.
  // Images with different fills differ in every pixel byte, so a test notices when two of them are
  // exchanged.
  Bytes dib(40 + static_cast<size_t>(size * size * 4) + mask, fill);
  std::fill(dib.begin(), dib.begin() + 40, 0);
  StoreLe32(dib.data(), 40);
  StoreLe32(dib.data() + 4, static_cast<uint32_t>(size));
  // In an icon the bitmap height counts the pixel rows and the mask rows together, so it is twice
  // the visible height.
  StoreLe32(dib.data() + 8, static_cast<uint32_t>(2 * size));
  StoreLe16(dib.data() + 12, 1);
  StoreLe16(dib.data() + 14, 32);
  return dib;
}

// The header of a PNG image (enough for the checks; no pixels).
Bytes PngHeader(uint32_t width, uint32_t height) {
  // The PNG signature, then the length (13) and type of the IHDR chunk. The width and height that
  // follow are big-endian, unlike the numbers in the icon and PE structures.
  Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  png.resize(png.size() + 8);
  StoreBe32(png.data() + 16, width);
  StoreBe32(png.data() + 20, height);
  // Five bytes complete the 13 of the chunk: depth 8, colour type 6 and three zeros. The last four
  // stand where the chunk's CRC belongs and stay zero, so this header suits only readers that do
  // not check the CRC.
  png.insert(png.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  return png;
}

// An icon file of `images`, each with the width and height byte of its entry.
Bytes Ico(const std::vector<std::pair<uint8_t, Bytes>>& images) {
  // The directory gets its full size first, 6 bytes plus 16 for each image, so the offset of the
  // first image is already right: 22 for a file with one image.
  Bytes file(6 + 16 * images.size(), 0);
  StoreLe16(file.data() + 2, 1);
  StoreLe16(file.data() + 4, static_cast<uint16_t>(images.size()));
  for (size_t i = 0; i < images.size(); i++) {
    uint8_t* entry = file.data() + 6 + 16 * i;
    // One byte holds the width and the height alike, so only square images can be described. 256
    // does not fit and is written as 0.
    entry[0] = entry[1] = images[i].first;
    StoreLe16(entry + 4, 1);
    StoreLe16(entry + 6, 32);
    StoreLe32(entry + 8, static_cast<uint32_t>(images[i].second.size()));
    // The offset is the file size before the image is appended, so it has to be stored ahead of
    // the insert. The insert may also move the buffer, which is why `entry` is computed anew in
    // each round.
    StoreLe32(entry + 12, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), images[i].second.begin(), images[i].second.end());
  }
  return file;
}

// --- reading an image back ---------------------------------------------------

struct SectionView {
  std::string name;
  uint32_t virtualSize, address, rawSize, rawOffset;
};

// Reads the 40-byte section headers in table order. Nothing is checked against the image size
// here, so `layout` must come from a successful ReadPeLayout on the same image.
std::vector<SectionView> Sections(const Bytes& image, const pack::PeLayout& layout) {
  std::vector<SectionView> sections;
  for (uint16_t i = 0; i < layout.sectionCount; i++) {
    const uint8_t* h = image.data() + layout.sectionTableOffset + 40 * i;
    // A name that uses all 8 bytes has no terminating zero, so its length is limited to 8.
    sections.push_back({std::string(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 8)),
                        LoadLe32(h + 8), LoadLe32(h + 12), LoadLe32(h + 16), LoadLe32(h + 20)});
  }
  return sections;
}

// Each directory entry has two 32-bit fields: field 0 is the address and field 1 the size. Index 2
// is the resources, 4 the signature and 5 the relocations. For the signature, field 0 is a file
// offset and not a memory address.
uint32_t Directory(const Bytes& image, const pack::PeLayout& layout, int index, int field) {
  return LoadLe32(image.data() + layout.directoriesOffset + 8 * index + 4 * field);
}

// Copies the section's file bytes including their padding. The range is not checked, so it has to
// lie inside the image.
Bytes RawOf(const Bytes& image, const SectionView& s) {
  return Bytes(image.begin() + s.rawOffset, image.begin() + s.rawOffset + s.rawSize);
}

// What every rewritten image must satisfy, against the image it came from:
// sections adjacent in memory and in order in the file, the resources in the
// last section, the size of the image and the checksum right, every other
// section (the relocations too) byte for byte as before.
void ExpectSoundRewrite(const Bytes& before, const Bytes& after) {
  pack::PeLayout a, b;
  std::string error;
  // A failed ASSERT leaves only this helper. The calling test goes on with its next statement.
  ASSERT_TRUE(pack::ReadPeLayout(before, b, error)) << error;
  ASSERT_TRUE(pack::ReadPeLayout(after, a, error)) << error;
  std::vector<SectionView> old = Sections(before, b), now = Sections(after, a);
  ASSERT_GE(now.size(), 1u);
  EXPECT_EQ(after.size(), a.imageEnd) << "nothing after the last section";
  // The walk starts at the first section's own address, so the first comparison holds by itself
  // and the later ones test that no gap or overlap exists.
  uint64_t expectedAddress = now[0].address;
  uint64_t fileEnd = a.sizeOfHeaders;
  for (const SectionView& s : now) {
    EXPECT_EQ(s.address, expectedAddress) << s.name << " not adjacent to the section before it";
    // The end of the section, by the larger of its two sizes, is rounded up to the section
    // alignment. A section at 0x1000 with 0x180 bytes in memory and 0x200 in the file gives 0x2000
    // with an alignment of 0x1000. The sum is made in 64 bits so that large sizes cannot wrap.
    expectedAddress = (uint64_t{s.address} + std::max(s.virtualSize, s.rawSize) + a.sectionAlignment - 1) /
                      a.sectionAlignment * a.sectionAlignment;
    // A section without file data takes no part in the file order, so its offset is not looked at.
    if (s.rawSize != 0) {
      EXPECT_GE(s.rawOffset, fileEnd) << s.name;
      EXPECT_EQ(s.rawOffset % a.fileAlignment, 0u) << s.name;
      EXPECT_EQ(s.rawSize % a.fileAlignment, 0u) << s.name;
      fileEnd = uint64_t{s.rawOffset} + s.rawSize;
    }
  }
  // After the loop the expected address is the aligned end of the last section, which is what
  // SizeOfImage has to hold.
  EXPECT_EQ(LoadLe32(after.data() + a.optionalOffset + 56), expectedAddress) << "SizeOfImage";
  EXPECT_EQ(Directory(after, a, 2, 0), now.back().address) << "the resources are the last section";
  EXPECT_EQ(Directory(after, a, 2, 1), now.back().virtualSize);
  EXPECT_EQ(Directory(after, a, 4, 0), 0u) << "no signature is kept";
  uint32_t oldChecksum = LoadLe32(before.data() + b.optionalOffset + 64);
  uint32_t newChecksum = LoadLe32(after.data() + a.optionalOffset + 64);
  // A checksum of zero means that none was set. The rewrite has to keep it that way and may
  // compute a new one only where there was one before.
  if (oldChecksum != 0) {
    EXPECT_EQ(newChecksum, pack::PeChecksum(after, a.optionalOffset + 64));
  } else {
    EXPECT_EQ(newChecksum, 0u);
  }
  uint32_t oldResources = Directory(before, b, 2, 0);
  for (const SectionView& s : old) {
    // The old resource section is recognised by the address in the directory and not by its name.
    // It is the one section that may change or disappear.
    if (oldResources >= s.address && oldResources < s.address + std::max(s.virtualSize, s.rawSize)) continue;
    // The search is by name and takes the first hit, so the images compared need distinct section
    // names.
    auto same = std::find_if(now.begin(), now.end(), [&](const SectionView& n) { return n.name == s.name; });
    ASSERT_NE(same, now.end()) << s.name << " is gone";
    EXPECT_EQ(RawOf(before, s), RawOf(after, *same)) << s.name << " changed";
    // Code and data refer to each other by address, so these sections must stay where they were.
    // The relocations are found through their directory entry and may move when the resources
    // before them grow.
    if (s.name != ".reloc") {
      EXPECT_EQ(same->address, s.address) << s.name << " moved";
    } else {
      // The directory entry has to follow the move while keeping its distance from the start of
      // the section.
      EXPECT_EQ(Directory(after, a, 5, 0), same->address + (Directory(before, b, 5, 0) - s.address));
      EXPECT_EQ(Directory(after, a, 5, 1), Directory(before, b, 5, 1));
    }
  }
}

// Looks up a resource by numeric type and name and returns the first in any language, or null. The
// pointer goes into the vector and is valid only while that is left unchanged.
const Resource* Find(const std::vector<Resource>& resources, uint16_t type, uint16_t name) {
  for (const Resource& r : resources)
    if (!r.type.named && r.type.id == type && !r.name.named && r.name.id == name) return &r;
  return nullptr;
}

std::u16string VersionText(const Resource& version, const std::u16string& key) {
  pack::VersionInfo info;
  std::string error;
  if (!pack::ParseVersionInfo(version.data, info, error) || info.tables.empty()) return u"<damaged>";
  for (const auto& [k, v] : info.tables[0].strings)
    if (k == key) return v;
  return u"<none>";
}

// --- the built modules ---------------------------------------------------------

TEST(PeResources, ChecksumAgreesWithTheLinker) {
  std::vector<std::string> modules = BuiltModules();
  if (modules.empty()) GTEST_SKIP() << "no module built";
  for (const std::string& path : modules) {
    Bytes module = Read(path);
    pack::PeLayout layout;
    std::string error;
    ASSERT_TRUE(pack::ReadPeLayout(module, layout, error)) << path << ": " << error;
    uint32_t stored = LoadLe32(module.data() + layout.optionalOffset + 64);
    // A module linked without a checksum holds zero here, which leaves nothing to compare.
    if (stored != 0) {
      EXPECT_EQ(pack::PeChecksum(module, layout.optionalOffset + 64), stored) << path;
    }
  }
}

// Icon and version written into each module: the tree read back holds the
// new icon group and icons, the merged version texts and numbers, and every
// other resource byte for byte; a second edit of the result works the same.
TEST(PeResources, ModulesTakeIconAndVersion) {
  std::vector<std::string> modules = BuiltModules();
  if (modules.empty()) GTEST_SKIP() << "no module built";
  // Two bitmaps with different fills and a PNG of 256 pixels, whose size byte is 0. The sizes and
  // bytes are built again further down as the expected result, so both places have to change
  // together.
  Bytes icon = Ico({{48, Dib(48, 0x40)}, {32, Dib(32, 0x41)}, {0, PngHeader(256, 256)}});
  std::vector<pack::VersionSetting> settings(3);
  std::string error;
#ifdef _WIN32
  const char* name = "ProductName=Example Package";  // in the ANSI code page there
  const std::u16string expectedName = u"Example Package";
#else
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // escape \xa4. The two bytes are the UTF-8 form of U+00E4.
  const char* name = "ProductName=Example P\xc3\xa4" "ckage";
  const std::u16string expectedName = u"Example P\u00e4ckage";
#endif
  ASSERT_TRUE(pack::ParseVersionSetting(name, settings[0], error)) << error;
  // The key is given in lower case and the value ends in a word, so this covers the
  // case-insensitive key, the four numbers and the text that is kept as written.
  ASSERT_TRUE(pack::ParseVersionSetting("fileversion=2.5.17.3 beta", settings[1], error)) << error;
  // An empty value removes the text from the module's version resource; below, the key is expected
  // to be gone.
  ASSERT_TRUE(pack::ParseVersionSetting("InternalName=", settings[2], error)) << error;
  for (const std::string& path : modules) {
    SCOPED_TRACE(path);
    Bytes module = Read(path);
    std::vector<Resource> before;
    ASSERT_TRUE(pack::ReadResources(module, before, error)) << error;
    ASSERT_NE(Find(before, pack::kResourceGroupIcon, 100), nullptr);
    ASSERT_NE(Find(before, pack::kResourceVersion, 1), nullptr);

    // Unchanged resources give an image the same resources.
    Bytes same = module;
    ASSERT_TRUE(pack::ReplaceResources(same, before, error)) << error;
    ExpectSoundRewrite(module, same);
    std::vector<Resource> reread;
    ASSERT_TRUE(pack::ReadResources(same, reread, error));
    ASSERT_EQ(reread.size(), before.size());
    // Comparing by index also requires that a rewrite keeps the order in which the resources are
    // read.
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(reread[i].data, before[i].data) << i;

    Bytes edited = module;
    ASSERT_TRUE(pack::EditModuleResources(edited, icon, "test.ico", settings, error)) << error;
    ExpectSoundRewrite(module, edited);
    // The first round checks the edit of the module, the second the edit of that already edited
    // result. Each round ends by editing once more.
    for (int round = 0; round < 2; round++) {
      std::vector<Resource> after;
      ASSERT_TRUE(pack::ReadResources(edited, after, error)) << error;
      const Resource* group = Find(after, pack::kResourceGroupIcon, 100);
      ASSERT_NE(group, nullptr);
      // A group has the same 6-byte header as an icon file, but entries of 14 bytes: they end in
      // the 2-byte id of an icon resource instead of a 4-byte file offset. Three images give 48
      // bytes.
      ASSERT_EQ(group->data.size(), 6u + 14 * 3);
      EXPECT_EQ(LoadLe16(group->data.data() + 4), 3);
      std::vector<std::pair<uint8_t, Bytes>> expected = {{48, Dib(48, 0x40)}, {32, Dib(32, 0x41)},
                                                         {0, PngHeader(256, 256)}};
      size_t icons = 0;
      for (const Resource& r : after) icons += !r.type.named && r.type.id == pack::kResourceIcon;
      EXPECT_EQ(icons, 3u) << "the module's own icons are gone";
      for (size_t i = 0; i < 3; i++) {
        const uint8_t* entry = group->data.data() + 6 + 14 * i;
        EXPECT_EQ(entry[0], expected[i].first);
        EXPECT_EQ(LoadLe32(entry + 8), expected[i].second.size());
        // Follows the id in the group entry to the icon resource. This proves the link between the
        // two and not only that the right images are present somewhere.
        const Resource* image = Find(after, pack::kResourceIcon, LoadLe16(entry + 12));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->data, expected[i].second);
      }
      const Resource* version = Find(after, pack::kResourceVersion, 1);
      ASSERT_NE(version, nullptr);
      EXPECT_TRUE(VersionText(*version, u"ProductName") == expectedName);
      EXPECT_TRUE(VersionText(*version, u"FileVersion") == u"2.5.17.3 beta");
      EXPECT_TRUE(VersionText(*version, u"CompanyName") == u"Doxpan") << "the module's other texts stay";
      EXPECT_TRUE(VersionText(*version, u"InternalName") == u"<none>");
      pack::VersionInfo info;
      ASSERT_TRUE(pack::ParseVersionInfo(version->data, info, error));
      // The four version numbers are packed in pairs with the first in the high half: 2.5 gives
      // 0x00020005 and 17.3 gives 0x00110003, as 17 is 0x11.
      EXPECT_EQ(info.fixed[2], 0x00020005u);
      EXPECT_EQ(info.fixed[3], 0x00110003u);
      const Resource* oldVersion = Find(before, pack::kResourceVersion, 1);
      pack::VersionInfo oldInfo;
      ASSERT_TRUE(pack::ParseVersionInfo(oldVersion->data, oldInfo, error));
      // Only FileVersion was among the settings, so the numeric ProductVersion has to come through
      // from the module.
      EXPECT_EQ(info.fixed[4], oldInfo.fixed[4]) << "ProductVersion numbers stay";
      EXPECT_EQ(info.translations, oldInfo.translations);
      // Every resource that is neither icon nor version is as it was.
      for (const Resource& r : before) {
        if (!r.type.named && (r.type.id == pack::kResourceIcon || r.type.id == pack::kResourceGroupIcon ||
                              r.type.id == pack::kResourceVersion))
          continue;
        auto kept = std::find_if(after.begin(), after.end(), [&](const Resource& n) {
          // All three parts of the key are compared. Find would not do here, since it ignores the
          // language and passes over named resources.
          return n.type == r.type && n.name == r.name && n.language == r.language;
        });
        ASSERT_NE(kept, after.end());
        EXPECT_EQ(kept->data, r.data);
        EXPECT_EQ(kept->codePage, r.codePage);
      }
      // Edited again, the result reads the same.
      Bytes again = edited;
      ASSERT_TRUE(pack::EditModuleResources(again, icon, "test.ico", settings, error)) << error;
      // The whole images are compared, so a repeated edit may neither add a second icon group nor
      // let the file grow.
      EXPECT_EQ(again, edited) << "the edit is repeatable";
      edited = again;
    }
  }
}

#ifdef _WIN32
// Windows itself reads what we wrote: the version texts and numbers through
// the version functions, the icon through the shell and the icon loader.
TEST(PeResources, WindowsSeesIconAndVersion) {
  std::vector<std::string> modules = BuiltModules();
  if (modules.empty()) GTEST_SKIP() << "no module built";
  Bytes icon = ProjectIcon();
  ASSERT_FALSE(icon.empty());
  std::vector<pack::VersionSetting> settings(2);
  std::string error;
  ASSERT_TRUE(pack::ParseVersionSetting("ProductName=Example", settings[0], error));
  ASSERT_TRUE(pack::ParseVersionSetting("ProductVersion=3.4", settings[1], error));
  TempDir dir;
  int index = 0;
  for (const std::string& path : modules) {
    SCOPED_TRACE(path);
    Bytes module = Read(path);
    ASSERT_TRUE(pack::EditModuleResources(module, icon, "kezsfx.ico", settings, error)) << error;
    std::string file = dir.File("edited" + std::to_string(index++) + ".exe");
    ASSERT_TRUE(WriteWholeFile(file, module.data(), module.size()));

    DWORD handle = 0, size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
    // VerQueryValue returns pointers into `block`, so the buffer has to outlive `fixed` and
    // `text`.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00030004u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    char* text = nullptr;
    // The folder name is the language 0x0409 (US English) followed by the code page 0x04B0 (1200,
    // Unicode). The query finds nothing when the string table is stored under another pair.
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductName",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, "Example");
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileDescription",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, "Doxpan SFX module");

    // With index -1 the function extracts nothing and returns the number of icons in the file,
    // which counts groups and not the single images.
    EXPECT_EQ(ExtractIconExA(file.c_str(), -1, nullptr, nullptr, 0), 1u);
    // Mapped as data, the module is not run and its imports are not resolved, so a test of one
    // architecture can also open the module of the other.
    HMODULE image = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    HRSRC group = FindResourceA(image, MAKEINTRESOURCEA(100), reinterpret_cast<LPCSTR>(RT_GROUP_ICON));
    ASSERT_NE(group, nullptr);
    auto* directory = static_cast<PBYTE>(LockResource(LoadResource(image, group)));
    ASSERT_NE(directory, nullptr);
    // The system picks the image that suits 16 x 16 best and returns its id, so the group entries
    // have to name existing icon resources for the next lookup to succeed.
    int id = LookupIconIdFromDirectoryEx(directory, TRUE, 16, 16, LR_DEFAULTCOLOR);
    HRSRC found = FindResourceA(image, MAKEINTRESOURCEA(id), reinterpret_cast<LPCSTR>(RT_ICON));
    ASSERT_NE(found, nullptr);
    auto* bits = static_cast<PBYTE>(LockResource(LoadResource(image, found)));
    HICON loaded = CreateIconFromResourceEx(bits, SizeofResource(image, found), TRUE, 0x00030000, 16, 16,
                                            LR_DEFAULTCOLOR);
    ASSERT_NE(loaded, nullptr);
    ICONINFO iconInfo = {};
    ASSERT_TRUE(GetIconInfo(loaded, &iconInfo));
    BITMAP bitmap = {};
    // An icon without colours has only the mask bitmap, which holds two images one above the
    // other. Its width is still that of the icon, and only the width is compared.
    GetObjectA(iconInfo.hbmColor ? iconInfo.hbmColor : iconInfo.hbmMask, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 16);
    // GetIconInfo creates new bitmaps that belong to the caller, so they are deleted apart from
    // the icon.
    if (iconInfo.hbmColor) DeleteObject(iconInfo.hbmColor);
    if (iconInfo.hbmMask) DeleteObject(iconInfo.hbmMask);
    DestroyIcon(loaded);
    FreeLibrary(image);
  }
}
#endif

// --- hand-made images ------------------------------------------------------

// A PE32+ image with .text, .rsrc (one resource) and optionally a data
// section after the resources, a signature or other bytes after the image.
struct TinyOptions {
  // HandMadeLayouts fills these fields by position, so moving one or inserting a new one changes
  // the meaning of its cases.
  bool sectionAfter = false;
  // Appends 24 bytes that the signature directory points at, while `trailing` appends 10 bytes
  // that no directory mentions.
  bool signature = false;
  bool trailing = false;
  bool fullHeaders = false;  // no room for one more section header
  // Any value but zero asks for a checksum. The number itself is replaced by the computed one once
  // the image is complete.
  uint32_t checksum = 0;
  size_t payload = 300;
  bool overlapping = false;  // the first section claims memory over the others
};

// Writes the headers into one block of 0x200 bytes, then appends the sections one after another
// and fills in each header with the place its bytes get. The signature, the extra bytes and the
// checksum come last because they depend on the final size.
Bytes TinyImage(const TinyOptions& options) {
  const uint32_t fileAlign = 0x200, sectionAlign = 0x1000;
  int count = options.sectionAfter ? 3 : 2;
  uint32_t headers = 0x200;
  Bytes image(headers, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // With fullHeaders the PE header is moved up until the section table ends exactly at 0x200: for
  // three sections it starts at 512 - 24 - 240 - 120 = 128. From 0x40 three headers end at 0x1C0,
  // which leaves room for one more of 40 bytes.
  uint32_t pe = options.fullHeaders ? 0x200 - 24 - 240 - 40 * count : 0x40;
  StoreLe32(image.data() + 0x3C, pe);
  memcpy(image.data() + pe, "PE\0\0", 4);
  StoreLe16(image.data() + pe + 4, 0x8664);
  StoreLe16(image.data() + pe + 6, static_cast<uint16_t>(count));
  // The size of the optional header: 112 bytes of fixed PE32+ fields and 16 directory entries of 8
  // bytes.
  StoreLe16(image.data() + pe + 20, 240);
  // Offsets, not pointers: the image grows below.
  const size_t opt = pe + 24, table = opt + 240;
  auto at = [&](size_t offset) { return image.data() + offset; };
  StoreLe16(at(opt), 0x20B);
  StoreLe32(at(opt) + 32, sectionAlign);
  StoreLe32(at(opt) + 36, fileAlign);
  StoreLe32(at(opt) + 60, headers);
  StoreLe32(at(opt) + 64, options.checksum);
  StoreLe32(at(opt) + 108, 16);

  Resource data;
  data.type = ResourceKey::Id(10);
  data.name.named = true;
  data.name.name = u"PAYLOAD";
  data.language = 0x409;
  data.data = Bytes(options.payload, 0x5A);
  // Data entries in the tree hold image addresses, not offsets in the section, so the address has
  // to be known in advance. The .text section starts at 0x1000 and fits in one page, which puts
  // .rsrc at 0x2000; a .text section larger than 0x1000 bytes would make this wrong.
  Bytes resources = pack::BuildResourceSection({data}, 0x2000);

  struct Part {
    const char* name;
    Bytes bytes;
  };
  std::vector<Part> parts = {{".text", Bytes(0x180, 0xC3)}, {".rsrc", resources}};
  if (options.sectionAfter) parts.push_back({".data", Bytes(0x40, 0x11)});
  uint32_t address = 0x1000;
  for (size_t i = 0; i < parts.size(); i++) {
    // `h` points into the image and is valid only until the insert below, so the header is written
    // completely before the section's bytes are appended.
    uint8_t* h = at(table + 40 * i);
    memcpy(h, parts[i].name, strlen(parts[i].name));
    uint32_t raw = static_cast<uint32_t>((parts[i].bytes.size() + fileAlign - 1) / fileAlign * fileAlign);
    StoreLe32(h + 8, static_cast<uint32_t>(parts[i].bytes.size()));
    StoreLe32(h + 12, address);
    StoreLe32(h + 16, raw);
    StoreLe32(h + 20, static_cast<uint32_t>(image.size()));
    StoreLe32(h + 36, 0x40000040);
    // Part 1 is .rsrc. Its address and size go into directory entry 2, which starts at 112 + 2 *
    // 8.
    if (i == 1) {
      StoreLe32(at(opt) + 112 + 16, address);
      StoreLe32(at(opt) + 112 + 20, static_cast<uint32_t>(resources.size()));
    }
    image.insert(image.end(), parts[i].bytes.begin(), parts[i].bytes.end());
    image.resize(image.size() + raw - parts[i].bytes.size(), 0);
    address += (static_cast<uint32_t>(parts[i].bytes.size()) + sectionAlign - 1) / sectionAlign * sectionAlign;
  }
  StoreLe32(at(opt) + 56, address);
  // The first section now reaches from 0x1000 to 0xFFF01000. That covers the sections behind it
  // while the end still fits in 32 bits, so the overlap itself is tested and not a wrapped sum.
  if (options.overlapping) StoreLe32(at(table) + 8, 0xFFF00000u);
  if (options.signature) {
    // The offset is taken before the image grows, so it is the end of the last section.
    StoreLe32(at(opt) + 112 + 32, static_cast<uint32_t>(image.size()));
    StoreLe32(at(opt) + 112 + 36, 24);
    image.resize(image.size() + 24, 0x77);
  }
  if (options.trailing) image.resize(image.size() + 10, 0x66);
  // Has to be the last step, as the sum covers the whole file. The checksum field itself is left
  // out of the sum, so the number still standing there does no harm.
  if (options.checksum) StoreLe32(at(opt) + 64, pack::PeChecksum(image, pe + 24 + 64));
  return image;
}

TEST(PeResources, HandMadeLayouts) {
  Bytes icon = Ico({{16, Dib(16, 1)}});
  struct Case {
    const char* what;
    TinyOptions options;
    bool ok;
    // With a section behind the resources the count goes from 3 to 4: that section must keep its
    // address, so the resources move into a new last section. Resources that are already last are
    // rewritten in place and the count stays 2.
    int sections;  // after the edit
    // A part of the error when the edit fails, or of the single note when it succeeds. An empty
    // text means that no note is looked for.
    const char* message;
  } cases[] = {
      {"resources last", {}, true, 2, ""},
      {"resources last, checksum set", {false, false, false, false, 1}, true, 2, ""},
      {"a data section after the resources", {true}, true, 4, ""},
      {"signed", {false, true}, true, 2, "signature is dropped"},
      {"bytes after the image", {false, false, true}, false, 0, "data after its last section"},
      {"no room for a section header", {true, false, false, true}, false, 0, "no room"},
      {"sections overlapping in memory", {false, false, false, false, 0, 300, true}, false, 0, "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = TinyImage(c.options), edited = image;
    std::vector<std::string> notes;
    std::string error;
    bool ok = pack::EditModuleResources(edited, icon, "i.ico", {}, error, &notes);
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      // The edit works on the caller's vector, so a refusal must not leave it half changed.
      EXPECT_EQ(edited, image) << "unchanged on failure";
      continue;
    }
    if (*c.message) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find(c.message), std::string::npos);
    }
    ExpectSoundRewrite(image, edited);
    pack::PeLayout layout;
    ASSERT_TRUE(pack::ReadPeLayout(edited, layout, error));
    EXPECT_EQ(layout.sectionCount, c.sections);
    std::vector<Resource> after;
    ASSERT_TRUE(pack::ReadResources(edited, after, error)) << error;
    ASSERT_EQ(after.size(), 3u);  // the payload, one icon, the new group 100
    // Resources are read back in the order of their type: icon (3), the payload (10), icon group
    // (14). The payload is therefore at index 1.
    const Resource& payload = after[1];
    EXPECT_TRUE(payload.name.named && payload.name.name == u"PAYLOAD" && payload.data == Bytes(300, 0x5A));
    // The image had no icon group before, so the edit has to create one under the id 100.
    ASSERT_NE(Find(after, pack::kResourceGroupIcon, 100), nullptr);
    EXPECT_EQ(Find(after, pack::kResourceIcon, 1)->data, Dib(16, 1));
  }
}

// A tree made to loop or multiply (every entry pointing at one shared
// directory) and random damage to a real tree: a clean error or a readable
// tree, never a hang or a read outside the image.
TEST(PeResources, DamagedResourceTrees) {
  Bytes image = TinyImage({});
  pack::PeLayout layout;
  std::string error;
  ASSERT_TRUE(pack::ReadPeLayout(image, layout, error));
  uint32_t section = Sections(image, layout)[1].rawOffset;
  {
    // Every entry of a level points at one shared directory: 1,500 types of
    // 1,500 names each, with no languages (millions of visits), then with one
    // empty data entry each (millions of resources).
    TinyOptions large;
    // The payload only makes the section large enough for the 0x10000 bytes that are cleared and
    // laid out by hand below.
    large.payload = 0x10000;
    for (bool leaves : {false, true}) {
      Bytes bomb = TinyImage(large);
      pack::PeLayout big;
      ASSERT_TRUE(pack::ReadPeLayout(bomb, big, error));
      uint8_t* root = bomb.data() + Sections(bomb, big)[1].rawOffset;
      memset(root, 0, 0x10000);
      const int n = 1500;
      for (uint32_t level = 0; level < 3; level++) {
        // The directories of the three levels lie at 0, 0x4000 and 0x8000. One with 1,500 entries
        // takes 16 + 8 * 1500 = 12,016 bytes and so fits below the next.
        uint8_t* directory = root + 0x4000 * level;
        // Without leaves the third directory stays zero and therefore empty, but a plain walk
        // would still visit it 1500 * 1500 = 2,250,000 times. With leaves that number is
        // multiplied by 1,500 again.
        if (level == 2 && !leaves) break;
        StoreLe16(directory + 14, n);
        for (int i = 0; i < n; i++) {
          StoreLe32(directory + 16 + 8 * i, static_cast<uint32_t>(i + 1));
          // The high bit marks an offset that leads to another directory. On the last level it is
          // clear, and all entries lead to the one data entry at 0xC000.
          StoreLe32(directory + 20 + 8 * i, level < 2 ? (0x80000000u | 0x4000 * (level + 1)) : 0xC000);
        }
      }
      StoreLe32(root + 0xC000, 0x2000);  // the data entry: no bytes at the section's start
      std::vector<Resource> resources;
      EXPECT_FALSE(pack::ReadResources(bomb, resources, error));
      // The reader has to refuse the tree because of the sharing; running into some other error
      // would not pass.
      EXPECT_NE(error.find("share"), std::string::npos) << error;
    }
  }
  std::vector<Resource> original;
  ASSERT_TRUE(pack::ReadResources(image, original, error));
  // The fixed seed makes the damage the same in each run, so a failing round can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; round++) {
    Bytes damaged = image;
    for (int n = 0; n < 1 + round % 4; n++) {
      seed = seed * 1103515245u + 12345u;
      // One to four bytes are overwritten within the first 0x60 bytes of the section, where the
      // tree begins. Position and value come from the upper bits, since the low bits of such a
      // generator repeat quickly.
      size_t at = section + (seed >> 8) % 0x60;
      damaged[at] = static_cast<uint8_t>(seed >> 24);
    }
    std::vector<Resource> resources;
    if (pack::ReadResources(damaged, resources, error)) {
      Bytes rewritten = damaged;
      // Both calls may refuse the damaged image. Only when both accept it must the result be
      // sound.
      if (pack::ReplaceResources(rewritten, resources, error)) ExpectSoundRewrite(damaged, rewritten);
    }
  }
  // Damaged headers.
  for (size_t at : {size_t{0x3C}, size_t{0x40 + 6}, size_t{0x40 + 20}, size_t{0x40 + 24 + 36}, size_t{0x40 + 24 + 108}}) {
    Bytes damaged = image;
    // The fields hit are the offset of the PE header, the section count, the optional header's
    // size, the file alignment and the number of directories. The 32-bit store also overwrites the
    // two bytes behind the 16-bit fields.
    StoreLe32(damaged.data() + at, 0xFFFFFFF0u);
    std::vector<Resource> resources;
    // The results are ignored on purpose: either answer will do as long as the calls return. The
    // second call gets the intact resources, so that it meets the damaged headers even when
    // reading failed.
    pack::ReadResources(damaged, resources, error);
    pack::ReplaceResources(damaged, original, error);
  }
}

// --- icon files and settings ---------------------------------------------------

TEST(PeResources, DamagedIconFilesAreRefused) {
  Bytes good = Ico({{32, Dib(32, 7)}});
  std::vector<pack::IconImage> images;
  std::string error;
  ASSERT_TRUE(pack::ParseIconFile(good, images, error)) << error;
  ASSERT_TRUE(pack::ParseIconFile(ProjectIcon(), images, error)) << error;
  // The vector still held one image from the parse before, so a count of 2 also shows that parsing
  // replaces its content.
  EXPECT_EQ(images.size(), 2u);
  ASSERT_TRUE(pack::ParseIconFile(Ico({{0, PngHeader(256, 256)}}), images, error)) << error;

  // Copies the good file and overwrites bytes at a fixed offset. The directory entry starts at 6,
  // with the image size at 6 + 8 and the image offset at 6 + 12, and the bitmap header starts at
  // 22. Each case thus damages one field and leaves the rest valid.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  Bytes png = PngHeader(16, 16);
  Bytes shortened = good;
  // The directory entry still states the full size, so one missing byte already puts the end of
  // the image outside the file.
  shortened.resize(good.size() - 1);
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  } cases[] = {
      {"empty", {}, "no icon file"},
      {"a bitmap", {'B', 'M', 0, 0, 0, 0, 0, 0}, "no icon file"},
      {"a cursor", with(2, {2}), "cursor"},
      {"no images", with(4, {0}), "without images"},
      {"too many images", with(4, {200}), "more than 64"},
      {"directory cut", Bytes(good.begin(), good.begin() + 12), "ends inside"},
      {"image beyond the end", with(6 + 8, {0xFF, 0xFF, 0, 0}), "outside the file"},
      {"image offset beyond the end", with(6 + 12, {0xFF, 0xFF, 0xFF, 0x7F}), "outside the file"},
      {"image inside the directory", with(6 + 12, {2, 0, 0, 0}), "outside the file"},
      {"bitmap header size", with(22, {0xFF, 0xFF, 0, 0}), "damaged bitmap header"},
      {"width zero", with(22 + 4, {0, 0, 0, 0}), "impossible size"},
      {"odd height", with(22 + 8, {63, 0, 0, 0}), "impossible size"},
      {"three bits", with(22 + 14, {3, 0}), "colour depth"},
      {"compressed", with(22 + 16, {1, 0, 0, 0}), "compressed"},
      {"mask cut off", shortened, "outside the file"},
      {"pixels claimed beyond the image", with(22 + 4, {64, 0, 0, 0}), "shorter than its bitmap needs"},
      {"PNG too large", Ico({{0, PngHeader(512, 512)}}), "larger than 256"},
      {"PNG without header", Ico({{0, Bytes(png.begin(), png.begin() + 20)}}), "damaged PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(pack::ParseIconFile(c.file, images, error));
    // The message is compared as well, because a file refused for another reason would not show
    // that the intended check works.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // The archive's marker inside an icon would hide the installer's archive.
  Bytes marked = good;
  // Offset 100 lies in the pixels, which start at 22 + 40 = 62. The icon stays well-formed, and
  // only the search for the marker can refuse it.
  std::copy(kMarker, kMarker + 7, marked.begin() + 100);
  Bytes image = TinyImage({}), edited = image;
  EXPECT_FALSE(pack::EditModuleResources(edited, marked, "marked.ico", {}, error));
  EXPECT_NE(error.find("marked.ico holds the archive's marker"), std::string::npos) << error;
  EXPECT_EQ(edited, image);
}

TEST(PeResources, VersionSettings) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;  // the key written, or a part of the error
    // The expected numbers, with missing parts as zero. Keys that carry no version numbers expect
    // four zeros.
    uint16_t number[4];
  } cases[] = {
      {"ProductName=Demo", true, "ProductName", {}},
      {"companyname=A, B & C", true, "CompanyName", {}},
      {"FileVersion=1.2.3.4", true, "FileVersion", {1, 2, 3, 4}},
      {"ProductVersion=7", true, "ProductVersion", {7, 0, 0, 0}},
      {"ProductVersion=65535.0.1 (rc)", true, "ProductVersion", {65535, 0, 1, 0}},
      {"Comments=", true, "Comments", {}},
      {"LegalCopyright=x=y", true, "LegalCopyright", {}},
      {"Titel=Demo", false, "unknown key \"Titel\" (known: Comments, CompanyName,", {}},
      {"ProductName", false, "give KEY=VALUE", {}},
      {"=Demo", false, "unknown key", {}},
      {"FileVersion=beta", false, "separated by dots", {}},
      {"FileVersion=1.2.3.4.5", false, "separated by dots", {}},
      {"FileVersion=1.70000", false, "separated by dots", {}},
      {"FileVersion=1,2,3,4", false, "separated by dots", {}},
      {"FileVersion=1.", false, "separated by dots", {}},
#ifndef _WIN32
      {"ProductName=\xff\xfe", false, "not valid text", {}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pack::VersionSetting setting;
    std::string error;
    ASSERT_EQ(pack::ParseVersionSetting(c.text, setting, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.key), std::string::npos) << error;
      continue;
    }
    // The key comes back in its standard spelling, so "companyname" is stored as "CompanyName".
    EXPECT_EQ(setting.key, c.key);
    EXPECT_TRUE(std::equal(c.number, c.number + 4, setting.number));
  }
  pack::VersionSetting setting;
  std::string error;
  // A value of 1,100 characters is over the length that is accepted.
  EXPECT_FALSE(pack::ParseVersionSetting("Comments=" + std::string(1100, 'x'), setting, error));
  // An image without a version resource gets one.
  std::vector<Resource> resources;
  ASSERT_TRUE(pack::ParseVersionSetting("FileVersion=4.3.2.1", setting, error));
  // Starting from an empty list, the settings have to build a complete version resource and not
  // only change an existing one.
  ASSERT_TRUE(pack::ApplyVersionSettings(resources, {setting}, error)) << error;
  ASSERT_EQ(resources.size(), 1u);
  pack::VersionInfo info;
  ASSERT_TRUE(pack::ParseVersionInfo(resources[0].data, info, error)) << error;
  // The signature that opens the fixed part of a Windows version resource. Here it has to be
  // written anew, as there was no older resource to take it from.
  EXPECT_EQ(info.fixed[0], 0xFEEF04BDu);
  EXPECT_EQ(info.fixed[2], 0x00040003u);
  EXPECT_EQ(info.fixed[3], 0x00020001u);
  EXPECT_TRUE(VersionText(resources[0], u"FileVersion") == u"4.3.2.1");
}

}  // namespace
}  // namespace kez::test
