// The radio behind the Bluetooth bridge: what the bridge needs from a
// Bluetooth LE central, so that the real adapter, the simulated radio of the
// demo and the fakes of the tests can stand in for one another.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ble {

// One advertisement, as the page sees it.
struct Advert {
  std::string id;  // device address, "AA:BB:CC:DD:EE:FF"
  std::string name;
  int rssi = 0;                       // dBm
  std::vector<std::string> services;  // lower-case UUID texts
};

// The failure of Radio::Connect for an id that no scan has reported.
inline constexpr base::Code kDeviceNotFound{"ble.device_not_found"};
base::Error DeviceNotFound();

// One open GATT connection. Service and characteristic UUIDs are accepted in
// any letter case.
class Peripheral {
 public:
  virtual ~Peripheral() = default;

  // Lower-case service UUIDs in discovery order.
  virtual std::vector<std::string> Services() = 0;
  // The negotiated ATT MTU.
  virtual int MTU() = 0;
  virtual base::Result<std::string> Read(std::string_view service, std::string_view chr) = 0;
  // One write with response.
  virtual base::Status Write(std::string_view service, std::string_view chr,
                             std::string_view data) = 0;
  // Enables notifications; `fn` receives each notification's bytes, possibly
  // on the radio's own thread.
  using NotifyFn = std::function<void(std::string data)>;
  virtual base::Status Subscribe(std::string_view service, std::string_view chr, NotifyFn fn) = 0;
  // Ends the link. The radio no longer reports its loss afterwards.
  virtual base::Status Close() = 0;
};

class Radio {
 public:
  virtual ~Radio() = default;

  // Prepares the adapter. Safe to call again after success; after the
  // adapter was lost (see Health) it prepares it anew.
  virtual base::Status Enable() = 0;

  // Whether the adapter prepared by Enable is still usable; fails with the
  // reason once it was lost (the Bluetooth service stopped, the adapter was
  // removed or powered off). Enable again recovers it.
  virtual base::Status Health() { return {}; }

  // Scans until `ctx` ends, calling `found` for each advertisement (possibly
  // on the radio's own thread). Returns when scanning stops; fails when the
  // scan could not run.
  using FoundFn = std::function<void(const Advert&)>;
  virtual base::Status Scan(const base::Context& ctx, const FoundFn& found) = 0;

  // Connects to a device reported by a scan and discovers its services. `gone`
  // is called once if the link drops later. Fails with kDeviceNotFound for an
  // id that no scan has reported.
  using GoneFn = std::function<void()>;
  virtual base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx,
                                                            const std::string& id, GoneFn gone) = 0;
};

}  // namespace ble
