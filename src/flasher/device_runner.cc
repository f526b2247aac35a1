#include <utility>

#include "device/jobs.h"
#include "flasher/manager.h"

namespace flasher {
namespace {

// Adapts the runner of package device.
class deviceRunner final : public Runner {
 public:
  explicit deviceRunner(device::Runner r) : r_(std::move(r)) {}

  base::Status Flash(const base::Context& ctx, const device::Request& req,
                     const device::EventFunc& emit) override {
    return device::Flash(r_, ctx, req, emit);
  }
  base::Status Restore(const base::Context& ctx, const device::Request& req,
                       const device::EventFunc& emit,
                       std::shared_ptr<const device::CancelSignal> cancel) override {
    return device::Restore(r_, ctx, req, emit, std::move(cancel));
  }

 private:
  device::Runner r_;
};

}  // namespace

std::shared_ptr<Runner> DeviceRunner(device::Runner runner) {
  return std::make_shared<deviceRunner>(std::move(runner));
}

}  // namespace flasher
