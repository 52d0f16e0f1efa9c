// AES-128 decryption in CBC mode, and the password-based key setup of the
// archive format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

// The key state of a CBC cipher, shared by the decryptor and the writer's
// encryptor: the key and initial vector, their round keys (in the schedule of
// the cipher's direction) and the chaining value. The key material is wiped
// when the state goes.
enum class AesDirection { Encrypt, Decrypt };

class AesKeyState {
 public:
  // Starts with the all-zero key and vector, so that data passed through a
  // cipher before any key is set is at least deterministic.
  explicit AesKeyState(AesDirection direction);
  ~AesKeyState();
  AesKeyState(const AesKeyState&) = delete;
  AesKeyState& operator=(const AesKeyState&) = delete;

  // Derives (or takes from the process-wide cache) the key and initial vector
  // for `password` and the optional 8-byte `salt`. Does nothing for an empty
  // password. `standardDigest` selects the standard SHA-1 (archives of
  // version 36 and later).
  void SetPasswordKey(const char* password, const uint8_t* salt, bool standardDigest);
  // Sets the key and initial vector directly and restarts the chain.
  void SetKey(const uint8_t key[16], const uint8_t iv[16]);

  const uint8_t* Key() const { return key_; }
  const uint8_t* InitialVector() const { return iv_; }
  const uint8_t (*RoundKeys() const)[16] { return roundKeys_; }
  uint8_t* Chain() { return chain_; }

 private:
  AesDirection direction_;
  alignas(16) uint8_t roundKeys_[11][16];
  uint8_t chain_[16];
  uint8_t key_[16];
  uint8_t iv_[16];
};

class Aes128Decryptor {
 public:
  Aes128Decryptor() : state_(AesDirection::Decrypt) {}

  // See AesKeyState::SetPasswordKey.
  void SetPasswordKey(const char* password, const uint8_t* salt, bool standardDigest) {
    state_.SetPasswordKey(password, salt, standardDigest);
  }

  // Sets the key and initial vector directly.
  void SetKey(const uint8_t key[16], const uint8_t iv[16]) { state_.SetKey(key, iv); }

  // Decrypts in place the first length/16 whole blocks; the chaining value
  // carries over between calls. Returns the bytes decrypted (0 for a null
  // buffer or a length of 0 or less).
  int64_t DecryptBlocks(uint8_t* buffer, int64_t length);

  const uint8_t* Key() const { return state_.Key(); }
  const uint8_t* InitialVector() const { return state_.InitialVector(); }

 private:
  AesKeyState state_;
};

// Which implementation DecryptBlocks uses now ("aes-ni", "portable"); for
// benchmarks and test logs.
const char* AesImplementationName();

}  // namespace kez
