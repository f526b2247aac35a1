/*
 * Converts between system_clock time points and calendar text. CalendarTimeOf splits Unix seconds
 * into fields, in UTC through std::chrono or in local time through localtime_r, and the RFC 3339
 * formatter builds its text from those fields. ParseRFC3339 checks fixed positions by hand, turns
 * the date into seconds through DaysFromCivil, and subtracts the written offset. HTTP dates are
 * parsed by libcurl and formatted in GMT through std::chrono. In both RFC 3339 directions the zero
 * time maps to a fixed year-1 string.
 */
#include "base/time.h"

#include <curl/curl.h>

#include <ctime>

namespace base {
namespace {

// Counts days from 1970-01-01 for a proleptic Gregorian date. It treats March as the first month
// so the leap day falls last, and it splits years into 400-year eras of 146097 days. Example:
// 1970-03-01 gives era 4, yoe 370, doy 0 and doe 135139, so 584388+135139-719468 = 59.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year.
  y -= m <= 2;
  // Floors the division for negative years, so years before 0 fall into the right era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

CalendarTime CalendarTimeOf(time_t secs, bool utc) {
  if (utc) {
    using namespace std::chrono;
    const auto t = sys_seconds(seconds(secs));
    const auto day = floor<days>(t);
    const year_month_day date(day);
    const hh_mm_ss time(t - day);
    return CalendarTime{.year = static_cast<int>(date.year()),
                        .month = static_cast<int>(static_cast<unsigned>(date.month())),
                        .day = static_cast<int>(static_cast<unsigned>(date.day())),
                        .hour = static_cast<int>(time.hours().count()),
                        .minute = static_cast<int>(time.minutes().count()),
                        .second = static_cast<int>(time.seconds().count()),
                        .offsetSeconds = 0};
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return CalendarTime{.year = tm.tm_year + 1900,
                      .month = tm.tm_mon + 1,
                      .day = tm.tm_mday,
                      .hour = tm.tm_hour,
                      .minute = tm.tm_min,
                      .second = tm.tm_sec,
                      .offsetSeconds = tm.tm_gmtoff};
}

std::string FormatRFC3339(Time t, bool utc) {
  // The zero time gets its fixed text, so year 1 never goes through time_t and the local zone.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Truncating division leaves a negative remainder before 1970, so one second is borrowed.
  // Example: -1.5 s gives secs -1 and frac -500000000, which become -2 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  const CalendarTime c = CalendarTimeOf(static_cast<time_t>(secs), utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (frac) {
    // Pads to nine digits, then drops trailing zeros: 120000000 becomes ".12".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = c.offsetSeconds;
  // Only the offset value is checked, so a local zone sitting at UTC is also written with "Z".
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Example: off -19800 writes "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {:?}: not RFC 3339", std::string(s))); };
  // Reads exactly `len` decimal digits at `pos` and fails past the end of `s`.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size check comes right after the year, which guarantees that indexes 4 through 19 exist
  // for the separator tests. The date and time may be split by 'T', 't' or a space.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  // Only per-field ranges are checked here, and a seconds value of 60 is accepted.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but ignored, so the fraction is truncated to
      // nanoseconds.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".5" gives 5, then 500000000.
    for (; digits < 9; digits++) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Requires the form +hh:mm. The size test before reading s[i+3] keeps that index in range.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om))
      return bad();
    // Example: "-05:30" gives -19800, and subtracting it below turns 10:00-05:30 into 15:30 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Only the exact UTC zero instant maps to kZeroTime. The same fields with an offset or a
  // fraction convert normally.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0) {
    return kZeroTime;
  }
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  // Casting the nanoseconds to the clock's duration truncates when that clock is coarser.
  return Time(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                          std::chrono::nanoseconds(frac)));
}

Result<Time> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  // curl_getdate needs a NUL-terminated string, hence the copy; it returns -1 on failure.
  time_t t = curl_getdate(s.c_str(), nullptr);
  if (t == -1) return Fail(Errorf("invalid HTTP date {:?}", s));
  return Clock::from_time_t(t);
}

}  // namespace base

namespace base {

std::string FormatHTTPDate(Time t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floors to whole seconds and days, so times before 1970 still land on the right date; the
  // output is always in GMT.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day date(days);
  hh_mm_ss time(secs - days);
  // weekday's c_encoding counts Sunday as 0, which matches kDays; months count from 1, hence the
  // minus one.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                     kDays[weekday(days).c_encoding()], static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

}  // namespace base
