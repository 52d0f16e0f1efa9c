/*
 * Compares CRC-32 results with standard check values and with a slow bit-by-bit reference, on both
 * the accelerated and the portable path.
 */
#include "crypt/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypt/cpu_features.h"

namespace kez {
namespace {

// Works on the raw running value, with no inversion at the start or end. Callers pass 0xFFFFFFFF
// themselves, and the result can be compared with UpdateCrc directly, without the final inversion
// that Crc32 includes.
uint32_t BytewiseCrc(uint32_t value, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    value ^= p[i];
    for (int k = 0; k < 8; k++) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
  }
  return value;
}

TEST(Crc32, StandardCheckValues) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  EXPECT_EQ(UpdateCrc(0x12345678u, "x", 0), 0x12345678u);
  EXPECT_EQ(CrcTable()[1], 0x77073096u);
  EXPECT_EQ(CrcTable()[255], 0x2D02EF8Du);
}

TEST(Crc32, HeaderCheckCoversBytesAfterItsField) {
  // A main header: check field, type 0x73, flags, size 13, reserved bytes.
  const uint8_t header[13] = {0, 0, 0x73, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0};
  // The field takes 2 of the 13 bytes, so 11 are summed, and the low 16 bits of the CRC are kept.
  EXPECT_EQ(HeaderCheck(header, sizeof header), static_cast<uint16_t>(Crc32(header + 2, 11)));
  // Only the check field: the expected value is 0.
  EXPECT_EQ(HeaderCheck(header, 2), 0);
  EXPECT_EQ(HeaderCheck(header, 0), 0);
}

// Every length, alignment and split gives the byte-at-a-time result, on the
// accelerated path and on the portable one.
TEST(Crc32, SplitsAndAlignmentsAgreeOnBothPaths) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(70000 + 16);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  for (bool portable : {false, true}) {
    ForcePortablePaths(portable);
    SCOPED_TRACE(CrcImplementationName());
    for (int trial = 0; trial < 400; trial++) {
      size_t offset = random() % 16;
      // Trials 0 to 199 use their own number as the length, which covers empty and very short
      // input; the 16 spare bytes leave room for the offset.
      size_t length = trial < 200 ? static_cast<size_t>(trial) : random() % 70000;
      const uint8_t* p = data.data() + offset;
      uint32_t expected = BytewiseCrc(0xFFFFFFFFu, p, length);
      ASSERT_EQ(UpdateCrc(0xFFFFFFFFu, p, length), expected) << "length " << length;
      // Avoids a modulo by zero for the empty input.
      size_t split = length ? random() % length : 0;
      uint32_t running = UpdateCrc(0xFFFFFFFFu, p, split);
      running = UpdateCrc(running, p + split, length - split);
      ASSERT_EQ(running, expected) << "split " << split << " of " << length;
    }
  }
  // Gives later tests in this process the normal path again.
  ForcePortablePaths(false);
}

}  // namespace
}  // namespace kez
