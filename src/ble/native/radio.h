// The Bluetooth radio of this computer: BlueZ's D-Bus interface on the system
// bus (or the bus named by DBUS_SYSTEM_BUS_ADDRESS), behind the bridge's
// Radio and Peripheral interfaces.
#pragma once

#include <chrono>
#include <memory>

#include "ble/radio.h"

namespace ble::native {

struct NativeOptions {
  // How long the adapter may take to establish a link before the attempt is
  // abandoned.
  std::chrono::milliseconds connectTimeout{15000};
  // How long a connect may scan for a device that the stack has forgotten
  // since it was heard, when the adapter cannot connect to it directly.
  std::chrono::milliseconds rescanTimeout{5000};
};

// A radio on the default adapter. Nothing touches the bus before Enable.
std::unique_ptr<Radio> NewRadio(NativeOptions options = {});

// Limits of a link.
inline constexpr int kMinMTU = 23;
inline constexpr int kMaxMTU = 517;
inline constexpr size_t kMaxRead = 512;

}  // namespace ble::native
