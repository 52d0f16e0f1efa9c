// The items of a sample archive written by other software, read straight
// from its bytes (headers parsed just enough), so that decoder tests can feed
// the packed streams without the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kez::test {

struct SampleItem {
  std::string name;
  uint16_t flags = 0;
  uint8_t unpackVersion = 0;
  uint8_t method = 0;
  uint32_t crc = 0;
  uint64_t unpackedSize = 0;
  bool solid = false;  // continues the stream of the item before
  std::vector<uint8_t> packed;
};

// The file items of a plain (unencrypted headers, single-volume) archive file;
// false when the file is missing or does not parse.
bool ReadSampleItems(const std::string& path, std::vector<SampleItem>& items);

}  // namespace kez::test
