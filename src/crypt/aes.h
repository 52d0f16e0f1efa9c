// AES-128 decryption in CBC mode, and the password-based key setup of the
// archive format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

class Aes128Decryptor {
 public:
  Aes128Decryptor();
  ~Aes128Decryptor();  // wipes the key material

  // Derives (or takes from the process-wide cache) the key and initial vector
  // for `password` and the optional 8-byte `salt`, and sets the decryptor up.
  // Does nothing for an empty password. `standardDigest` selects the standard
  // SHA-1 (archives of version 36 and later).
  void SetPasswordKey(const char* password, const uint8_t* salt, bool standardDigest);

  // Sets the key and initial vector directly.
  void SetKey(const uint8_t key[16], const uint8_t iv[16]);

  // Decrypts in place the first length/16 whole blocks; the chaining value
  // carries over between calls. Returns the bytes decrypted (0 for a null
  // buffer or a length of 0 or less).
  int64_t DecryptBlocks(uint8_t* buffer, int64_t length);

  const uint8_t* Key() const { return key_; }
  const uint8_t* InitialVector() const { return iv_; }

 private:
  alignas(16) uint8_t roundKeys_[11][16];
  uint8_t chain_[16];
  uint8_t key_[16];
  uint8_t iv_[16];
};

// Which implementation DecryptBlocks uses now ("aes-ni", "portable"); for
// benchmarks and test logs.
const char* AesImplementationName();

}  // namespace kez
