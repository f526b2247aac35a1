// The running process and the local clock: the call stack for failure
// reports, and wall-clock times written in the user's time zone.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// The calling thread's stack, one frame a line.
std::string StackTrace();

// `t` in the local time zone through strftime's `format`; empty when the
// text would not fit in 63 bytes.
std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format);

}  // namespace platform
