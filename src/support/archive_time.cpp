/*
 * Converts a broken-down local time to and from two stored forms: the packed 32-bit DOS value and
 * the system's UTC file time. The DOS form works in two-second steps and drops the remainder. The
 * file time passes through a local file time, to which the remainder is added on the way out and
 * from which it is recovered on the way in.
 */
#include "support/archive_time.h"

#include "os/time.h"

namespace kez {

void ArchiveTime::SetFromDosTime(uint32_t d) {
  // The low five bits count two-second steps, so a stored 29 becomes second 58.
  second = static_cast<int32_t>((d & 0x1F) * 2);
  minute = static_cast<int32_t>((d >> 5) & 0x3F);
  hour = static_cast<int32_t>((d >> 11) & 0x1F);
  day = static_cast<int32_t>((d >> 16) & 0x1F);
  month = static_cast<int32_t>((d >> 21) & 0x0F);
  year = static_cast<int32_t>((d >> 25) + 1980);
  remainder = 0;
}

uint32_t ArchiveTime::ToDosTime() const {
  // The division rounds an odd second down: 59 is stored as 29 and comes back as 58.
  return static_cast<uint32_t>(second / 2) | (static_cast<uint32_t>(minute) << 5) |
         (static_cast<uint32_t>(hour) << 11) | (static_cast<uint32_t>(day) << 16) |
         (static_cast<uint32_t>(month) << 21) | (static_cast<uint32_t>(year - 1980) << 25);
}

bool ArchiveTime::ToSystemFileTime(uint64_t* utcFileTime) const {
  os::CalendarTime calendar;
  calendar.year = year;
  calendar.month = month;
  calendar.day = day;
  calendar.hour = hour;
  calendar.minute = minute;
  calendar.second = second;
  calendar.millisecond = 0;
  uint64_t local;
  if (!os::CalendarToFileTime(calendar, &local)) return false;
  local += static_cast<uint64_t>(static_cast<int64_t>(remainder));
  return os::LocalFileTimeToUtc(local, utcFileTime);
}

void ArchiveTime::SetFromSystemFileTime(uint64_t utcFileTime) {
  uint64_t local;
  os::CalendarTime calendar;
  if (!os::UtcFileTimeToLocal(utcFileTime, &local) || !os::FileTimeToCalendar(local, &calendar)) {
    *this = ArchiveTime();
    return;
  }
  year = calendar.year;
  month = calendar.month;
  day = calendar.day;
  hour = calendar.hour;
  minute = calendar.minute;
  second = calendar.second;
  calendar.millisecond = 0;
  uint64_t whole = local;
  os::CalendarToFileTime(calendar, &whole);
  // The calendar form holds whole seconds, so the difference stays below 10,000,000 units and the
  // low 32 bits of both values are enough, even when they wrap between them.
  remainder = static_cast<int32_t>(static_cast<uint32_t>(local) - static_cast<uint32_t>(whole));
}

}  // namespace kez
