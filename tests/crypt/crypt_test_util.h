// Helpers of the encryption tests: hex strings, random bytes, and a guard that
// selects the portable or the accelerated kernels for one test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypt/cpu_features.h"

namespace kez::test {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& data) {
  return ToHex(data.data(), data.size());
}

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = uint8_t(random());
  return out;
}

// Forces the portable kernels (or lets the CPU choose) while it lives.
class KernelChoice {
 public:
  explicit KernelChoice(bool portable) : saved_(PortablePathsForced()) {
    ForcePortablePaths(portable);
  }
  ~KernelChoice() { ForcePortablePaths(saved_); }
  KernelChoice(const KernelChoice&) = delete;
  KernelChoice& operator=(const KernelChoice&) = delete;

 private:
  bool saved_;
};

}  // namespace kez::test
