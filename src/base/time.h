// Points in time as RFC 3339 text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The zero time means "never" and is written as "0001-01-01T00:00:00Z".
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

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
