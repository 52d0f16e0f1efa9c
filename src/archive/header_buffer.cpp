#include "archive/header_buffer.h"

#include <cstring>

#include "crypt/aes.h"
#include "crypt/crc32.h"
#include "support/file_access.h"

namespace kez {

namespace {

// Reads until `size` bytes arrived or the file ends; a header is never read
// from a pipe, but a short system read must not look like the end.
size_t ReadFully(FileAccess& file, uint8_t* buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    int32_t got = file.ReadBytes(buffer + total, static_cast<int32_t>(size - total));
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return total;
}

}  // namespace

void HeaderBuffer::LoadHeaderBytes(size_t n) {
  if (decryptor_ == nullptr) {
    if (n == 0) return;
    size_t start = loaded_;
    // After a short read the array is longer than the loaded part; new bytes
    // still go right after the loaded ones (the array holds at least n more).
    bytes_.Grow(n);
    loaded_ += ReadFully(file_, bytes_.Data() + start, n);
    return;
  }
  size_t ahead = bytes_.Count() - loaded_;
  if (n <= ahead) {
    loaded_ += n;
    return;
  }
  size_t need = (n - ahead + 15) & ~static_cast<size_t>(15);
  size_t start = bytes_.Count();
  bytes_.Grow(need);
  uint8_t* block = bytes_.Data() + start;
  size_t got = ReadFully(file_, block, need);
  // A short read leaves defined bytes behind; they decrypt to garbage that the
  // header check rejects.
  if (got < need) memset(block + got, 0, need - got);
  decryptor_->DecryptBlocks(block, static_cast<int64_t>(need));
  if (got > 0) loaded_ += n;
}

uint32_t HeaderBuffer::Get8() {
  if (!Available(1)) return 0;
  return bytes_[position_++];
}

uint32_t HeaderBuffer::Get16() {
  if (!Available(2)) return 0;
  const uint8_t* p = bytes_.Data() + position_;
  position_ += 2;
  return p[0] | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t HeaderBuffer::Get32() {
  if (!Available(4)) return 0;
  const uint8_t* p = bytes_.Data() + position_;
  position_ += 4;
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void HeaderBuffer::TakeBytes(void* destination, size_t n) {
  if (n == 0) return;
  if (!Available(n)) {
    memset(destination, 0, n);
    return;
  }
  memcpy(destination, bytes_.Data() + position_, n);
  position_ += n;
}

uint32_t HeaderBuffer::HeaderCheckState(bool partial) const {
  if (loaded_ <= 2) return 0xFFFFFFFFu;
  size_t end = partial ? position_ : loaded_;
  if (end <= 2) return 0xFFFFFFFFu;
  return UpdateCrc(0xFFFFFFFFu, bytes_.Data() + 2, end - 2);
}

}  // namespace kez
