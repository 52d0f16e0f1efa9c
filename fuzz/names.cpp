// Fuzz target for archived names: every name operation over bytes from the
// input, with the invariants that keep output inside the destination.
//
//   SafeRelativeName (8-bit and wide, pointer, copy and in-place forms): the
//     result never starts with a separator or a drive, never holds a
//     parent-folder component ("..", or dots and spaces with two dots or
//     more), and the three forms agree;
//   IsCreatableName and RepairName: a thorough repair leaves a creatable name
//     (or an empty one);
//   AdvanceVolumeName (both schemes, a few steps) in a buffer of exactly the
//     given capacity: a refusal leaves the name unchanged;
//   WildcardMatch and MatchesMask with mask and name from the input (a run
//     that takes long is a finding: matching must stay polynomial);
//   ExpandPackedName and DecodeUtf8 into buffers of small capacities.
//
// Input: the name bytes, then a 4-byte trailer:
//   [0] bit 0    a double-byte code page (lead bytes 0x81-0x9F, 0xE0-0xFC)
//       bit 1    case-sensitive matching
//       bits 2-4 folder mode of MatchesMask (modulo 5)
//       bit 5    the older volume numbering first
//   [1] where the mask ends and the name begins (fraction of the bytes)
//   [2] capacity of the volume name buffer (4 * value + 1 bytes)
//   [3] capacity of the Unicode name buffers (1 + value % 64 units)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/charset.h"
#include "support/path_utils.h"
#include "support/text_copy.h"

using kez::TextLength;

namespace {

kez::CodePageInfo gSingleByte;
kez::CodePageInfo gDoubleByte;

template <typename C>
bool IsSep(C c) {
  return c == '\\' || c == '/';
}

// A component made only of dots and spaces with at least two dots names the
// parent folder (or becomes it once trailing dots and spaces are trimmed).
template <typename C>
bool IsParentComponent(const C* begin, const C* end) {
  int dots = 0;
  for (const C* p = begin; p < end; p++) {
    if (*p == '.')
      dots++;
    else if (*p != ' ')
      return false;
  }
  return dots >= 2;
}

template <typename C>
void CheckSafe(const C* name) {
  if (IsSep(name[0])) abort();
  if (name[0] != 0 && name[1] == ':') abort();
  const C* begin = name;
  for (const C* p = name;; p++) {
    if (*p == 0 || IsSep(*p)) {
      if (IsParentComponent(begin, p)) abort();
      if (*p == 0) break;
      begin = p + 1;
    }
  }
}

template <typename C>
bool Same(const C* a, const C* b) {
  size_t n = TextLength(a);
  return n == TextLength(b) && memcmp(a, b, n * sizeof(C)) == 0;
}

// The pointer form on the whole string; the copy and in-place forms (as the
// extraction driver uses them) on a path buffer.
template <typename C>
void SafeNames(const C* name, size_t length) {
  const C* start = kez::SafeRelativeName(name);
  if (start < name || start > name + length) abort();
  CheckSafe(start);
  if (length >= static_cast<size_t>(kez::kMaxPath)) return;
  std::vector<C> copy(kez::kMaxPath), inPlace(name, name + length + 1);
  kez::SafeRelativeName(name, copy.data());
  kez::SafeRelativeName(inPlace.data(), inPlace.data());
  if (!Same(copy.data(), start) || !Same(inPlace.data(), start)) abort();
}

void RepairNames(const char* name, size_t length) {
  volatile bool creatable = kez::IsCreatableName(name);
  (void)creatable;
  std::vector<char> light(name, name + length + 1), thorough(name, name + length + 1);
  kez::RepairName(light.data(), false);
  kez::RepairName(thorough.data(), true);
  if (TextLength(light.data()) != length || TextLength(thorough.data()) != length) abort();
  if (length > 0 && !kez::IsCreatableName(thorough.data())) abort();
}

void VolumeNames(const char* name, size_t length, size_t capacity, bool oldFirst) {
  if (length >= capacity) return;
  for (int scheme = 0; scheme < 2; scheme++) {
    bool old = (scheme == 0) == oldFirst;
    // Exactly `capacity` bytes, so that a write past it is seen.
    std::vector<char> buffer(name, name + length + 1);
    buffer.resize(capacity);
    buffer.shrink_to_fit();
    for (int step = 0; step < 3; step++) {
      std::vector<char> before(buffer.data(), buffer.data() + TextLength(buffer.data()) + 1);
      if (!kez::AdvanceVolumeName(buffer.data(), old, capacity)) {
        if (!Same(before.data(), buffer.data())) abort();
        break;
      }
      if (TextLength(buffer.data()) >= capacity) abort();
    }
  }
}

void Matching(const char* mask, const char* name, bool caseSensitive, uint32_t folderMode) {
  volatile bool sink = kez::WildcardMatch(mask, name, caseSensitive);
  uint32_t mode = folderMode | (caseSensitive ? kez::kMatchCaseSensitive : 0);
  sink = kez::MatchesMask(mask, name, mode);
  // A mask always matches the name it was copied from when it has no
  // wildcards and no dots, in any folder mode.
  if (strpbrk(name, "*?.") == nullptr && !kez::MatchesMask(name, name, mode) &&
      !(strlen(kez::NamePartOf(name)) >= 6 && kez::CompareNoCase(kez::NamePartOf(name), "__kez_", 6) == 0))
    abort();
  (void)sink;
}

void UnicodeNames(const uint8_t* field, size_t size, size_t capacity) {
  // The whole field: the 8-bit name, its zero byte, then the packed data.
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(field, 0, size));
  std::vector<kez::wchar16> out(capacity, 0x5A5A);
  if (zero != nullptr) {
    size_t nameLength = static_cast<size_t>(zero - field);
    kez::PackedNameState state;
    kez::ExpandPackedName(state, field, size, zero + 1, size - nameLength - 1, out.data(), capacity);
    if (TextLength(out.data()) >= capacity) abort();
  }
  std::vector<char> text(field, field + size);
  text.push_back(0);
  std::fill(out.begin(), out.end(), 0x5A5A);
  kez::DecodeUtf8(text.data(), out.data(), capacity);
  if (TextLength(out.data()) >= capacity) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kez::FillCodePageInfo(gSingleByte);
  gDoubleByte = gSingleByte;
  gDoubleByte.doubleByte = true;
  for (int b = 0; b < 256; b++) gDoubleByte.leadTable[b] = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 8192) return 0;
  const uint8_t* p = data + size - 4;
  const size_t body = size - 4;
  kez::gCodePage = (p[0] & 1) ? gDoubleByte : gSingleByte;
  const bool caseSensitive = (p[0] & 2) != 0;
  const uint32_t folderMode = ((p[0] >> 2) & 7) % 5;
  const bool oldFirst = (p[0] & 0x20) != 0;
  const size_t volumeCapacity = 4 * size_t(p[2]) + 1;
  const size_t unicodeCapacity = 1 + p[3] % 64;

  std::vector<char> text(data, data + body);
  text.push_back(0);
  const size_t length = TextLength(text.data());

  SafeNames(text.data(), length);
  std::vector<kez::wchar16> wide(body / 2 + 1, 0);
  kez::LeBytesToWide(data, wide.data(), body / 2);
  wide[body / 2] = 0;
  SafeNames(wide.data(), TextLength(wide.data()));

  RepairNames(text.data(), length);
  VolumeNames(text.data(), length, volumeCapacity, oldFirst);

  // Mask and name side by side; names come in path buffers.
  size_t split = body * p[1] / 256;
  std::vector<char> mask(data, data + split), name(data + split, data + body);
  mask.push_back(0);
  name.push_back(0);
  if (TextLength(mask.data()) < size_t(kez::kMaxPath) && TextLength(name.data()) < size_t(kez::kMaxPath))
    Matching(mask.data(), name.data(), caseSensitive, folderMode);

  UnicodeNames(data, body, unicodeCapacity);
  return 0;
}
