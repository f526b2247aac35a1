/*
 * Captures the call stack with backtrace and formats times in the local zone through localtime_r
 * and strftime.
 */
#include <execinfo.h>

#include <cstdlib>
#include <ctime>

#include "platform/runtime.h"

namespace platform {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One allocation holds all names, freed once below; if it fails, each frame prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace platform
