// Time as the Bluetooth bridge sees it, behind an interface so that tests can
// move it by hand instead of waiting.
#pragma once

#include <chrono>

#include "base/context.h"

namespace ble {

class BridgeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~BridgeClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until `d` has passed or `ctx` ends; false when `ctx` ended first.
  virtual bool Sleep(const base::Context& ctx, Duration d) = 0;

  // The monotonic clock of the system.
  static BridgeClock* System();
};

}  // namespace ble
