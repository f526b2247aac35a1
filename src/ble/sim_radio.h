// A simulated radio for the demo: a few Kestrel-like devices that advertise,
// accept connections and writes, and answer with notifications, without any
// Bluetooth hardware. Start-up picks it when the demo switch is set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ble/radio.h"

namespace ble {

struct SimChar {
  std::string uuid;  // lower case
  bool read = false;
  bool write = false;
  bool notify = false;
  std::string value;  // what a read answers
};

struct SimService {
  std::string uuid;  // lower case
  std::vector<SimChar> chars;
};

// Sends a notification from `chr` of the written service.
using SimNotify = std::function<void(const std::string& chr, const std::string& data)>;

struct SimDevice {
  Advert advert;
  int mtu = 23;
  std::vector<SimService> services;
  // Answers a write to `chr` of `service`. Null: every notifying
  // characteristic of that service echoes the written bytes.
  std::function<void(const std::string& service, const std::string& chr, const std::string& data,
                     const SimNotify& notify)>
      onWrite;
};

// An installer, a Wi-Fi setup device and a work card.
std::vector<SimDevice> KestrelSimDevices();

// A radio whose scans report `devices` at once and then every 500 ms.
std::unique_ptr<Radio> NewSimRadio(std::vector<SimDevice> devices = KestrelSimDevices());

}  // namespace ble
