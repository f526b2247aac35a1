// Civil time in the user's time zone, which only the OS knows.
#pragma once

#include <optional>

#include "base/time.h"

namespace platform {

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The instant that `civil` names in local time, or nothing for a date that
// does not exist (month 13, 31 April).
std::optional<base::Time> FromLocalTime(const CivilTime& civil);

}  // namespace platform
