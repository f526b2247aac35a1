// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace base {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Formats one log line (with its newline) for `message` at the current time.
std::string LogLine(std::string_view message);

}  // namespace base
