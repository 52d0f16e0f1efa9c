// Key and initial vector from a password and an optional 8-byte salt: an
// iterated SHA-1 over the password's UTF-16 bytes, the salt and a round
// counter, with a process-wide cache of the last four derivations (the same
// password and salt recur for every file of an archive).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

constexpr uint32_t kKeyDerivationRounds = 0x40000;
constexpr size_t kMaxPasswordLength = 127;  // bytes of the 8-bit password
constexpr size_t kSaltSize = 8;
// Bytes hashed per round before the counter: 127 UTF-16 units and the salt.
constexpr size_t kMaxDerivationInput = 2 * kMaxPasswordLength + kSaltSize;

// The derivation input of a password: its UTF-16 form (ANSI code page, at most
// 127 units), each unit low byte first, then the salt when given. Only the
// first 127 bytes of a longer password count. Returns the length.
size_t PasswordDerivationBytes(const char* password, const uint8_t* salt,
                               uint8_t bytes[kMaxDerivationInput]);

// The iterated hash over `bytes` (at most kMaxDerivationInput of them), with
// no cache. `rounds` is a positive multiple of 16 (kKeyDerivationRounds for
// real keys; tests use fewer); initial-vector byte k is taken after round
// k * rounds / 16. With standardDigest false the variant SHA-1 is used: it
// changes B for later rounds (in a copy; `bytes` is left alone).
void DeriveKeyFromBytes(const uint8_t* bytes, size_t length, bool standardDigest,
                        uint32_t rounds, uint8_t key[16], uint8_t iv[16]);

// Looks the password, salt and digest flag up in the cache, else derives and
// caches them. Returns false and leaves `key` and `iv` alone for a null or
// empty password.
bool DerivePasswordKey(const char* password, const uint8_t* salt, bool standardDigest,
                       uint8_t key[16], uint8_t iv[16]);

// Derivations run so far in this process (cache misses); for tests.
uint64_t KeyDerivationCount();

// Empties the cache and wipes the passwords and keys it holds; for the end of
// a run and for tests.
void WipeKeyCache();

}  // namespace kez
