// Fuzz target for what kez sfx reads of a module and an icon file: the PE
// headers and resource tree, .ico files and version resources. Beyond "no
// crash", the writer and the reader must agree: a tree that was read and
// written again reads back as the same resources, and a version resource
// that was read and built again parses to the same fields.
//
// Input: the bytes, then a 1-byte trailer:
//   0  the bytes are a PE image: read its resources and rewrite it
//   1  the bytes are an icon file: parse it, make a tree of its group
//   2  the bytes are a version resource: parse and build it again
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pack/pe_resources.h"
#include "pack/resource_edits.h"

namespace {

using kez::pack::Resource;

bool SameResources(std::vector<Resource> a, std::vector<Resource> b) {
  auto before = [](const Resource& x, const Resource& y) {
    if (!(x.type == y.type)) return kez::pack::KeyBefore(x.type, y.type);
    if (!(x.name == y.name)) return kez::pack::KeyBefore(x.name, y.name);
    return x.language < y.language;
  };
  std::stable_sort(a.begin(), a.end(), before);
  std::stable_sort(b.begin(), b.end(), before);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!(a[i].type == b[i].type) || !(a[i].name == b[i].name) || a[i].language != b[i].language ||
        a[i].codePage != b[i].codePage || a[i].data != b[i].data)
      return false;
  }
  return true;
}

void Image(std::vector<uint8_t> image) {
  std::vector<Resource> resources;
  std::string error;
  if (!kez::pack::ReadResources(image, resources, error)) return;
  if (!kez::pack::ReplaceResources(image, resources, error)) return;
  kez::pack::PeLayout layout;
  std::vector<Resource> again;
  if (!kez::pack::ReadPeLayout(image, layout, error) || layout.imageEnd != image.size()) abort();
  if (!kez::pack::ReadResources(image, again, error) || !SameResources(resources, again)) abort();
}

void Icon(const std::vector<uint8_t>& file) {
  std::vector<kez::pack::IconImage> images;
  std::string error;
  if (!kez::pack::ParseIconFile(file, images, error)) return;
  std::vector<Resource> resources;
  kez::pack::ReplaceIconGroup(resources, images);
  if (resources.size() != images.size() + 1) abort();
  std::vector<uint8_t> section = kez::pack::BuildResourceSection(resources, 0x1000);
  if (section.empty()) abort();
}

void Version(const std::vector<uint8_t>& data) {
  kez::pack::VersionInfo info, again;
  std::string error;
  if (!kez::pack::ParseVersionInfo(data, info, error) || info.fixed[0] != 0xFEEF04BD) return;
  std::vector<uint8_t> built = kez::pack::BuildVersionInfo(info);
  if (built.empty()) return;  // too large for one resource
  if (!kez::pack::ParseVersionInfo(built, again, error)) abort();
  if (!std::equal(info.fixed, info.fixed + 13, again.fixed) || info.translations != again.translations ||
      info.tables.size() != again.tables.size())
    abort();
  for (size_t i = 0; i < info.tables.size(); i++) {
    if (info.tables[i].key != again.tables[i].key || info.tables[i].strings != again.tables[i].strings) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size - 1);
  switch (data[size - 1] % 3) {
    case 0: Image(std::move(bytes)); break;
    case 1: Icon(bytes); break;
    default: Version(bytes); break;
  }
  return 0;
}
