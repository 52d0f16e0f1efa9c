/*
 * Walks the blocks of an archive held in memory and collects its file items together with their
 * packed bytes. After the 7-byte marker, each block header gives its own size, and adding the size
 * of the data behind it leads to the next block. Items are appended as they are found, so after a
 * false result the caller's vector may already hold some.
 */
#include "common/sample_archives.h"

#include <cstring>

#include "common/temp_dir.h"

namespace kez::test {

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

bool ReadSampleItems(const std::string& path, std::vector<SampleItem>& items) {
  std::vector<unsigned char> file = ReadWholeFile(path);
  static const uint8_t kMarker[7] = {'K', 'e', 'z', '!', 0x1A, 0x07, 0x00};
  if (file.size() < 7 || std::memcmp(file.data(), kMarker, 7) != 0) return false;
  size_t pos = 7;
  while (pos + 7 <= file.size()) {
    const uint8_t* h = file.data() + pos;
    uint32_t type = h[2];
    uint16_t flags = Le16(h + 3);
    uint32_t headerSize = Le16(h + 5);
    // A size below 7 would not even cover the fields just read, and a size of 0 would keep the
    // loop on the same block.
    if (headerSize < 7 || pos + headerSize > file.size()) return false;
    uint64_t next = pos + headerSize;
    if (type == 0x73) {
      if (flags & 0x0080) return false;  // encrypted headers
    } else if (type == 0x74 || type == 0x7A) {
      if (headerSize < 32) return false;
      uint64_t packedSize = Le32(h + 7);
      uint64_t unpackedSize = Le32(h + 11);
      size_t nameAt = 32;
      if (flags & 0x0100) {
        if (headerSize < 40) return false;
        packedSize |= static_cast<uint64_t>(Le32(h + 32)) << 32;
        unpackedSize |= static_cast<uint64_t>(Le32(h + 36)) << 32;
        nameAt = 40;
      }
      uint32_t nameLength = Le16(h + 26);
      // The packed size is compared with the bytes left rather than added to next, so a huge
      // 64-bit value cannot wrap around and pass.
      if (nameAt + nameLength > headerSize || packedSize > file.size() - next) return false;
      if (type == 0x74) {
        SampleItem item;
        item.name.assign(reinterpret_cast<const char*>(h + nameAt),
                         strnlen(reinterpret_cast<const char*>(h + nameAt), nameLength));
        item.flags = flags;
        item.unpackedSize = unpackedSize;
        item.crc = Le32(h + 16);
        item.unpackVersion = h[24];
        item.method = h[25];
        item.solid = (flags & 0x0010) != 0;
        item.packed.assign(file.begin() + static_cast<std::ptrdiff_t>(next),
                           file.begin() + static_cast<std::ptrdiff_t>(next + packedSize));
        items.push_back(std::move(item));
      }
      next += packedSize;
    } else if (type == 0x7B) {
      return true;
    } else if (flags & 0x8000) {
      if (headerSize < 11) return false;
      next += Le32(h + 7);
    }
    pos = static_cast<size_t>(next);
  }
  // Running out of bytes without an end block also counts as success.
  return true;
}

}  // namespace kez::test
