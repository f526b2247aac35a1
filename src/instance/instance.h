// The single-instance lock: one running copy per state folder.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace instance {

inline constexpr const char* kAlreadyRunning = "Kestrel 已在运行，请切换回已有窗口";

// Takes an exclusive lock on "instance.lock" in `folder`. The returned
// operation releases it; the lock also ends with the process.
base::Result<std::function<void()>> Acquire(const std::string& folder);

}  // namespace instance
