// The one time value of the system: a broken-down local time with a
// 100-nanosecond remainder. Year 0 means "no time stored".
#pragma once

#include <cstdint>

namespace kez {

struct ArchiveTime {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t remainder = 0;  // fraction of the second, 100 ns units

  bool IsAbsent() const { return year == 0; }

  void SetFromDosTime(uint32_t dosTime);
  uint32_t ToDosTime() const;
  void SetFromSystemFileTime(uint64_t utcFileTime);
  // False when the fields do not form a valid calendar time.
  bool ToSystemFileTime(uint64_t* utcFileTime) const;
};

}  // namespace kez
