// The native radio's face: the Radio interface over the shared BlueZ state.
#include "ble/native/radio.h"

#include "ble/native/bluez.h"

namespace ble::native {

namespace {

// Forwards each Radio call unchanged to one BluezCore created with the given options and held
// through a shared_ptr.
class BluezRadio : public Radio {
 public:
  explicit BluezRadio(NativeOptions options) : core_(std::make_shared<BluezCore>(options)) {}
  base::Status Enable() override { return core_->Enable(); }
  base::Status Health() override { return core_->Health(); }
  base::Status Scan(const base::Context& ctx, const FoundFn& found) override {
    return core_->Scan(ctx, found);
  }
  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx, const std::string& id,
                                                    GoneFn gone) override {
    return core_->Connect(ctx, id, std::move(gone));
  }

 private:
  std::shared_ptr<BluezCore> core_;
};

}  // namespace

// The options are copied into the radio's core; nothing else is set up here.
std::unique_ptr<Radio> NewRadio(NativeOptions options) {
  return std::make_unique<BluezRadio>(options);
}

}  // namespace ble::native
