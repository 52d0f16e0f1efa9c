/*
 * Converts between calendar fields, UTC and local time through Win32 calls, holding file times as
 * 64-bit counts of 100-nanosecond units since 1601. ToFileTime splits such a count into the two
 * halves the system takes, and FromFileTime joins them again. The bool functions write their
 * output only after the system call succeeds, so a false return leaves the caller's value
 * unchanged.
 */
#include "os/time.h"

#include <windows.h>

namespace kez::os {

namespace {
FILETIME ToFileTime(uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}
uint64_t FromFileTime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
}  // namespace

bool CalendarToFileTime(const CalendarTime& c, uint64_t* fileTime) {
  SYSTEMTIME st = {};
  // Checked on the full values, before the casts narrow them: a year of 67560 would otherwise wrap
  // to 2024 in a WORD.
  if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12) return false;
  st.wYear = static_cast<WORD>(c.year);
  st.wMonth = static_cast<WORD>(c.month);
  st.wDay = static_cast<WORD>(c.day);
  st.wHour = static_cast<WORD>(c.hour);
  st.wMinute = static_cast<WORD>(c.minute);
  st.wSecond = static_cast<WORD>(c.second);
  st.wMilliseconds = static_cast<WORD>(c.millisecond);
  if (c.day < 0 || c.hour < 0 || c.minute < 0 || c.second < 0 || c.millisecond < 0) return false;
  FILETIME ft;
  if (!::SystemTimeToFileTime(&st, &ft)) return false;
  *fileTime = FromFileTime(ft);
  return true;
}

bool FileTimeToCalendar(uint64_t fileTime, CalendarTime* c) {
  FILETIME ft = ToFileTime(fileTime);
  SYSTEMTIME st;
  if (!::FileTimeToSystemTime(&ft, &st)) return false;
  c->year = st.wYear;
  c->month = st.wMonth;
  c->day = st.wDay;
  c->hour = st.wHour;
  c->minute = st.wMinute;
  c->second = st.wSecond;
  c->millisecond = st.wMilliseconds;
  return true;
}

// The system applies the zone's current offset, daylight saving included, not the one in force at
// the given time.
bool LocalFileTimeToUtc(uint64_t local, uint64_t* utc) {
  FILETIME in = ToFileTime(local), out;
  if (!::LocalFileTimeToFileTime(&in, &out)) return false;
  *utc = FromFileTime(out);
  return true;
}

bool UtcFileTimeToLocal(uint64_t utc, uint64_t* local) {
  FILETIME in = ToFileTime(utc), out;
  if (!::FileTimeToLocalFileTime(&in, &out)) return false;
  *local = FromFileTime(out);
  return true;
}

uint64_t CurrentFileTime() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  return FromFileTime(ft);
}

}  // namespace kez::os
