/*
 * Adapts a device::Runner to the JobRunner interface that the job manager drives. DeviceRunner
 * moves the runner into a shared DeviceJobRunner. Each Flash or Restore call forwards its context,
 * request, event callback and, for restores, the cancel signal to the device package's free
 * function, together with the stored runner.
 */
#include <utility>

#include "device/jobs.h"
#include "flasher/manager.h"

namespace flasher {
namespace {

// Adapts the runner of package device.
class DeviceJobRunner final : public JobRunner {
 public:
  explicit DeviceJobRunner(device::Runner r) : r_(std::move(r)) {}

  base::Status Flash(const base::Context& ctx, const device::JobRequest& req,
                     const device::EventFunc& emit) override {
    return device::Flash(r_, ctx, req, emit);
  }
  base::Status Restore(const base::Context& ctx, const device::JobRequest& req,
                       const device::EventFunc& emit,
                       std::shared_ptr<const device::CancelSignal> cancel) override {
    return device::Restore(r_, ctx, req, emit, std::move(cancel));
  }

 private:
  device::Runner r_;
};

}  // namespace

std::shared_ptr<JobRunner> DeviceRunner(device::Runner runner) {
  return std::make_shared<DeviceJobRunner>(std::move(runner));
}

}  // namespace flasher
