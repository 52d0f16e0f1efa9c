// HeaderBuffer: the bytes of one block header as they are read, plain or
// decrypted, with little-endian field readers that never read past the loaded
// bytes (a field beyond them reads as 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/growable_array.h"

namespace kez {

class Aes128Decryptor;
class FileAccess;

class HeaderBuffer {
 public:
  // `decryptor` is null for a plain header.
  HeaderBuffer(FileAccess& file, Aes128Decryptor* decryptor)
      : file_(file), decryptor_(decryptor) {}

  // Loads the next n header bytes. Encrypted headers are read in whole
  // 16-byte blocks; bytes decrypted ahead are taken before reading more.
  void LoadHeaderBytes(size_t n);

  uint32_t Get8();
  uint32_t Get16();
  uint32_t Get32();
  // Copies n bytes when all of them are loaded, else fills with zero bytes
  // (the position then stays).
  void TakeBytes(void* destination, size_t n);

  // CRC-32 running state over bytes 2 .. position (partial) or 2 .. loaded.
  uint32_t HeaderCheckState(bool partial) const;
  // The 16-bit check value of the same range.
  uint16_t HeaderCheck(bool partial) const {
    return static_cast<uint16_t>(~HeaderCheckState(partial));
  }

  size_t Loaded() const { return loaded_; }
  size_t Position() const { return position_; }
  // Bytes held, including decrypted bytes not yet loaded (the fill bytes of an
  // encrypted header).
  size_t Length() const { return bytes_.Count(); }
  const uint8_t* Data() const { return bytes_.Data(); }

 private:
  bool Available(size_t n) const { return position_ + n <= loaded_; }

  GrowableArray<uint8_t> bytes_;
  FileAccess& file_;
  Aes128Decryptor* decryptor_;
  size_t loaded_ = 0;
  size_t position_ = 0;
};

}  // namespace kez
