// Points in time as RFC 3339 text.
//
// base sits below platform, so the calendar conversion (CalendarTimeOf)
// lives here. UTC goes through std::chrono's calendar; local time through
// the C library's localtime_r, as the standard library in use has no time
// zone database.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The zero time means "never" and is written as "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

// A point in time on the calendar, in UTC or in the local time zone.
struct CalendarTime {
  int year = 1, month = 1, day = 1;  // month and day from 1
  int hour = 0, minute = 0, second = 0;
  long offsetSeconds = 0;  // east of UTC; 0 for UTC
};
CalendarTime CalendarTimeOf(time_t secs, bool utc);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped. `utc`
// writes "Z"; otherwise the local numeric offset ("+08:00").
std::string FormatRFC3339(Time t, bool utc = false);
// Parses RFC 3339 text (fraction and offset optional forms of the standard).
Result<Time> ParseRFC3339(std::string_view text);

// Parses the three HTTP date forms (RFC 1123, RFC 850, asctime).
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace base

namespace base {

// The IMF-fixdate form of HTTP headers: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(Time t);

}  // namespace base
