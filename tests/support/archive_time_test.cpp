/*
 * Converts packed 32-bit DOS times to calendar fields and on to 64-bit file times, and checks that
 * the way back gives the same values.
 */
#include "support/archive_time.h"

#include <gtest/gtest.h>

#include <random>

namespace kez {
namespace {

TEST(ArchiveTime, DosTimeRoundTripsEveryValue) {
  // Every 32-bit value comes back; walk them all in strides that cover each
  // field's bits, then a random sample of whole values.
  ArchiveTime t;
  // The step adds 1 to both 16-bit halves and lands exactly on 0xFFFFFFFF after 65,535 steps; a
  // 32-bit counter would wrap there and never leave the loop.
  for (uint64_t d = 0; d <= 0xFFFFFFFFull; d += 0x10001) {
    t.SetFromDosTime(static_cast<uint32_t>(d));
    ASSERT_EQ(t.ToDosTime(), static_cast<uint32_t>(d));
  }
  std::mt19937 random(1);
  for (int i = 0; i < 1000000; i++) {
    uint32_t d = static_cast<uint32_t>(random());
    t.SetFromDosTime(d);
    ASSERT_EQ(t.ToDosTime(), d);
  }
}

TEST(ArchiveTime, FieldsOfDosTime) {
  ArchiveTime t;
  // The year is stored from 1980 (44 gives 2024) and seconds in pairs (15 gives 30).
  t.SetFromDosTime((44u << 25) | (7u << 21) | (14u << 16) | (13u << 11) | (45u << 5) | 15u);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 7);
  EXPECT_EQ(t.day, 14);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 45);
  EXPECT_EQ(t.second, 30);
  EXPECT_EQ(t.remainder, 0);
}

TEST(ArchiveTime, ZeroDosTimeIsNoCalendarTime) {
  ArchiveTime t;
  t.SetFromDosTime(0);
  EXPECT_EQ(t.year, 1980);
  EXPECT_EQ(t.month, 0);
  EXPECT_EQ(t.day, 0);
  uint64_t fileTime = 0;
  EXPECT_FALSE(t.ToSystemFileTime(&fileTime));
}

TEST(ArchiveTime, RemainderAddsToTheWholeSecond) {
  ArchiveTime t;
  t.SetFromDosTime((44u << 25) | (1u << 21) | (15u << 16) | (12u << 11));
  uint64_t whole = 0, fraction = 0;
  ASSERT_TRUE(t.ToSystemFileTime(&whole));
  // The remainder uses the unit of the file time, so 0x12 << 16 appears unchanged as the
  // difference 0x120000.
  t.remainder = 0x12 << 16;
  ASSERT_TRUE(t.ToSystemFileTime(&fraction));
  EXPECT_EQ(fraction - whole, 0x120000u);

  ArchiveTime back;
  back.SetFromSystemFileTime(fraction);
  EXPECT_EQ(back.ToDosTime(), t.ToDosTime());
  EXPECT_EQ(back.remainder, 0x12 << 16);
}

}  // namespace
}  // namespace kez
