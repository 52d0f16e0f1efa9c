// AES-128 encryption in CBC mode for the writer, with the same password key
// derivation (and cache) as the reader's decryptor, so that what it writes
// decrypts with Aes128Decryptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypt/aes.h"

namespace kez {

class Aes128Encryptor {
 public:
  Aes128Encryptor() : state_(AesDirection::Encrypt) {}

  // Derives (or takes from the cache) the key and initial vector for the
  // password and optional 8-byte salt and restarts the chain at the vector.
  // Does nothing for an empty password.
  void SetPasswordKey(const char* password, const uint8_t* salt, bool standardDigest) {
    state_.SetPasswordKey(password, salt, standardDigest);
  }

  void SetKey(const uint8_t key[16], const uint8_t iv[16]) { state_.SetKey(key, iv); }

  // Encrypts in place the first length/16 whole blocks; the chaining value
  // carries over between calls. Returns the bytes encrypted (0 for a null
  // buffer or a length of 0 or less). Callers pad the data to whole blocks.
  int64_t EncryptBlocks(uint8_t* buffer, int64_t length);

  const uint8_t* Key() const { return state_.Key(); }
  const uint8_t* InitialVector() const { return state_.InitialVector(); }

 private:
  AesKeyState state_;
};

}  // namespace kez
