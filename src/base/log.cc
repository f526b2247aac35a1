/*
 * Prefixes each message with a local-time stamp and writes it to standard error. The line is built
 * before the lock is taken, so only the write and flush are serialised, and lines from different
 * threads never interleave.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/time.h"

namespace base {

std::string LogLine(std::string_view message) {
  const CalendarTime c = CalendarTimeOf(time(nullptr), false);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second);
  line += message;
  // Adds a newline only when it is missing, so "x\n" stays one line; an empty message still ends
  // with a newline.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) {
  static std::mutex mu;
  std::string line = LogLine(message);
  std::lock_guard lock(mu);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

}  // namespace base
