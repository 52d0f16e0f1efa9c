// Encryption of block headers for archives with encrypted headers: AES-128 in
// CBC mode with the key and initial vector derived from the password and the
// block's own salt, as readers derive them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez::pack {

// Encrypts `size` bytes (a multiple of 16) in place.
void EncryptHeaderBlocks(const char* password, const uint8_t salt[8], bool standardDigest,
                         uint8_t* data, size_t size);

}  // namespace kez::pack
