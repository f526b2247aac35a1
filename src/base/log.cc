#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {

std::string LogLine(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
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
