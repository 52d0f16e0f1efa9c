#include "ppm/ppm_test_util.h"

#include <cstdio>

#include "common/temp_dir.h"

namespace kez::test {

bool PpmStreamDecoder::StartBlock() {
  ++blocks_;
  return model_.StartPpmBlock(input_, escape_);
}

PpmStreamDecoder::Result PpmStreamDecoder::DecodeItem(const uint8_t* packed, size_t size,
                                                      bool solid, std::vector<uint8_t>& out,
                                                      size_t limit) {
  input_.Reset(packed, size);
  if (!solid) {
    escape_ = 2;
    history_.clear();
  }
  size_t start = history_.size();
  Result result = Result::kEndOfFile;
  auto block = [&]() -> bool {
    if (input_.Position() >= size || (packed[input_.Position()] & 0x80) == 0) {
      result = Result::kUnsupported;  // an LZ block
      return false;
    }
    if (!StartBlock()) {
      result = Result::kBlockStartFailed;
      return false;
    }
    return true;
  };
  auto copy = [&](uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; ++i) {
      size_t n = history_.size();
      history_.push_back(distance <= n ? history_[n - distance] : 0);
    }
  };
  if (block()) {
    for (;;) {
      if (history_.size() - start > limit) {
        result = Result::kTooLong;
        break;
      }
      int x = model_.DecodePpmByte();
      if (x < 0) {
        model_.FallBackModel();
        result = Result::kModelFailure;
        break;
      }
      if (static_cast<uint32_t>(x) != escape_) {
        history_.push_back(static_cast<uint8_t>(x));
        continue;
      }
      int n = model_.DecodePpmByte();
      if (n == 0) {
        if (!block()) break;
      } else if (n == 2 || n == -1) {
        if (n == -1) {
          model_.FallBackModel();
          result = Result::kModelFailure;
        }
        break;
      } else if (n == 3) {
        result = Result::kUnsupported;
        break;
      } else if (n == 4) {
        int b[4];
        for (int& v : b) v = model_.DecodePpmByte();
        if (b[0] < 0 || b[1] < 0 || b[2] < 0 || b[3] < 0) {
          result = Result::kModelFailure;
          break;
        }
        uint32_t distance = (static_cast<uint32_t>(b[0]) << 16) | (b[1] << 8) | b[2];
        copy(b[3] + 32, distance + 2);
      } else if (n == 5) {
        int m = model_.DecodePpmByte();
        if (m < 0) {
          result = Result::kModelFailure;
          break;
        }
        copy(m + 4, 1);
      } else {
        history_.push_back(static_cast<uint8_t>(escape_));
      }
    }
  }
  out.assign(history_.begin() + static_cast<std::ptrdiff_t>(start), history_.end());
  return result;
}

namespace {

uint32_t Le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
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
    uint32_t flags = Le16(h + 3);
    uint32_t headerSize = Le16(h + 5);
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
        packedSize |= static_cast<uint64_t>(Le32(h + 32)) << 32;
        unpackedSize |= static_cast<uint64_t>(Le32(h + 36)) << 32;
        nameAt = 40;
      }
      uint32_t nameLength = Le16(h + 26);
      if (nameAt + nameLength > headerSize || next + packedSize > file.size()) return false;
      if (type == 0x74) {
        SampleItem item;
        item.name.assign(reinterpret_cast<const char*>(h + nameAt), nameLength);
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
  return true;
}

}  // namespace kez::test
