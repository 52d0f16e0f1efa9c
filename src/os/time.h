// Calendar and file times. A file time counts 100-nanosecond units since
// 1601-01-01 (the Windows epoch) on every platform.
#pragma once

#include <cstdint>

namespace kez::os {

struct CalendarTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Calendar fields to a file time without any zone conversion. Returns false
// when the fields do not form a valid time.
bool CalendarToFileTime(const CalendarTime& calendar, uint64_t* fileTime);
bool FileTimeToCalendar(uint64_t fileTime, CalendarTime* calendar);

// Zone conversions with the system's current rules.
bool LocalFileTimeToUtc(uint64_t local, uint64_t* utc);
bool UtcFileTimeToLocal(uint64_t utc, uint64_t* local);

// The current time as a UTC file time.
uint64_t CurrentFileTime();

}  // namespace kez::os
