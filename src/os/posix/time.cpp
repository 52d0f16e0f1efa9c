// Calendar and file times on POSIX. File times count 100 ns units since
// 1601-01-01 as on Windows; the zone rules come from the C library.
#include "os/time.h"

#include <time.h>

namespace kez::os {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
// 369 years with 89 leap days are 134774 days of 86400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives 0, 1 January 306 and 29 February 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, working through the same 400-year eras and March-based years.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  // Division truncates toward zero, so negative day numbers are shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far so that 365 divides evenly into years. The last day of
  // an era, 146096, becomes 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; CalendarToFileTime tests it before
// calling.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool CalendarToFileTime(const CalendarTime& c, uint64_t* fileTime) {
  // The same range the Windows conversion accepts.
  if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
      c.minute > 59 || c.second < 0 || c.second > 59 || c.millisecond < 0 || c.millisecond > 999)
    return false;
  int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  // The year limits keep this sum from going negative (1601-01-01 00:00:00 gives 0) and its
  // product with kUnitsPerSecond within 64 signed bits.
  int64_t seconds = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second + kSecondsFrom1601To1970;
  *fileTime = static_cast<uint64_t>(seconds * kUnitsPerSecond + c.millisecond * 10000LL);
  return true;
}

bool FileTimeToCalendar(uint64_t fileTime, CalendarTime* c) {
  // Values with the top bit set would turn negative in the signed arithmetic below.
  if (fileTime >= 0x8000000000000000ull) return false;
  int64_t units = static_cast<int64_t>(fileTime);
  int64_t seconds = units / kUnitsPerSecond - kSecondsFrom1601To1970;
  // Rounds down for times before 1970, so that the rest stays within 0 to 86399: second -1 is day
  // -1 with rest 86399, that is 23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  CivilFromDays(days, &c->year, &c->month, &c->day);
  c->hour = static_cast<int>(rest / 3600);
  c->minute = static_cast<int>(rest / 60 % 60);
  c->second = static_cast<int>(rest % 60);
  c->millisecond = static_cast<int>(units % kUnitsPerSecond / 10000);
  return true;
}

bool UtcFileTimeToLocal(uint64_t utc, uint64_t* local) {
  int64_t units = static_cast<int64_t>(utc);
  // Only the whole seconds go to the C library; the offset is added to the full count, which keeps
  // the fraction of a second.
  time_t seconds = static_cast<time_t>(units / kUnitsPerSecond - kSecondsFrom1601To1970);
  struct tm broken;
  if (!localtime_r(&seconds, &broken)) return false;
  *local = static_cast<uint64_t>(units + static_cast<int64_t>(broken.tm_gmtoff) * kUnitsPerSecond);
  return true;
}

bool LocalFileTimeToUtc(uint64_t local, uint64_t* utc) {
  // Like the Windows call, the current offset of the zone at that local time
  // is used; a first guess taken at the same instant as UTC is refined once.
  int64_t units = static_cast<int64_t>(local);
  time_t guess = static_cast<time_t>(units / kUnitsPerSecond - kSecondsFrom1601To1970);
  struct tm broken;
  if (!localtime_r(&guess, &broken)) return false;
  // Example: a zone goes from UTC+1 to UTC+2 at 01:00 UTC. Local 01:30 that day first finds +2,
  // giving 23:30 the day before; there the offset is +1, so the result is 00:30 UTC.
  time_t refined = guess - broken.tm_gmtoff;
  if (!localtime_r(&refined, &broken)) return false;
  *utc = static_cast<uint64_t>(units - static_cast<int64_t>(broken.tm_gmtoff) * kUnitsPerSecond);
  return true;
}

uint64_t CurrentFileTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>((static_cast<int64_t>(now.tv_sec) + kSecondsFrom1601To1970) * kUnitsPerSecond +
                               now.tv_nsec / 100);
}

}  // namespace kez::os
