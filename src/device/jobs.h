// The USB device jobs: the play install, the factory restore and the
// firmware backup, as the job manager starts them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "device/device.h"

namespace device {

// Asks a restore or backup to stop: closed once, never reopened, and read
// by the job without blocking at its cancellation points.
class CancelSignal {
 public:
  void Close() { closed_.store(true); }
  bool Closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

// Installs the image of `req` on the device at `req.port`: checks the port,
// then runs the install job through guard.
base::Status Flash(const Runner& runner, const base::Context& ctx, const Request& req,
                   const EventFunc& emit);

// Restores the device's factory firmware, or backs up its whole flash when
// `req.command` is "backup". Finds the device by itself unless `req.port` is
// set. `cancel` may be null.
base::Status Restore(const Runner& runner, const base::Context& ctx, const Request& req,
                     const EventFunc& emit, std::shared_ptr<const CancelSignal> cancel);

// The status word of an identity area: "bad_length", "blank_ff",
// "blank_00", "keys" or "unknown".
std::string cardIDStatus(std::string_view area);

}  // namespace device
