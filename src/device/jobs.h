// The USB device jobs: the play install, the factory restore and the
// firmware backup, as the job manager starts them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "device/device.h"

namespace device {

// Asks a restore or backup to stop: closed once, never reopened, and read
// by the job at its cancellation points. One lock decides between a stop and
// the job's first write, so a stop is never accepted once writing began.
class CancelSignal {
 public:
  // Asks the job to stop; false (and no effect) once the job began writing.
  bool Close() {
    std::lock_guard lock(mu_);
    if (writing_) return false;
    closed_ = true;
    return true;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Called by the job just before its first write: false when a stop was
  // asked first (the job must stop), and from then on Close refuses. The
  // job holds the signal read-only, hence const.
  bool BeginWriting() const {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    writing_ = true;
    return true;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;           // guarded by mu_
  mutable bool writing_ = false;  // guarded by mu_
};

// Installs the image of `req` on the device at `req.port`: checks the port,
// then runs the install job, an escaping exception reported as a failure.
base::Status Flash(const Runner& runner, const base::Context& ctx, const JobRequest& req,
                   const EventFunc& emit);

// Restores the device's factory firmware, or backs up its whole flash when
// `req.command` is "backup". Finds the device by itself unless `req.port` is
// set. `cancel` may be null.
base::Status Restore(const Runner& runner, const base::Context& ctx, const JobRequest& req,
                     const EventFunc& emit, std::shared_ptr<const CancelSignal> cancel);

}  // namespace device
