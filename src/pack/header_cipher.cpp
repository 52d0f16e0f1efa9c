#include "pack/header_cipher.h"

#include "pack/aes_encryptor.h"

namespace kez::pack {

void EncryptHeaderBlocks(const char* password, const uint8_t salt[8], bool standardDigest,
                         uint8_t* data, size_t size) {
  // Every header starts a fresh chain from its own salt's vector.
  Aes128Encryptor encryptor;
  encryptor.SetPasswordKey(password, salt, standardDigest);
  encryptor.EncryptBlocks(data, static_cast<int64_t>(size));
}

}  // namespace kez::pack
