#include <ctime>

#include "platform/local_time.h"

namespace platform {

std::optional<base::Time> FromLocalTime(const CivilTime& c) {
  struct tm tm {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  struct tm want = tm;
  time_t secs = ::mktime(&tm);
  // mktime normalises impossible values (month 13, day 32) into other dates.
  // The hour is left out of the comparison: a time skipped by a daylight
  // saving change still names an instant.
  bool real = secs != -1 && tm.tm_year == want.tm_year && tm.tm_mon == want.tm_mon &&
              tm.tm_mday == want.tm_mday && tm.tm_min == want.tm_min && tm.tm_sec == want.tm_sec;
  if (!real) return std::nullopt;
  return base::Clock::from_time_t(secs);
}

}  // namespace platform
