// Test helpers: the central's side of a simulated Kestrel, through the
// bridge's Radio and Peripheral interfaces.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "ble/inbox_test.h"
#include "ble/sim/sim.h"
#include "support/process.h"

namespace ble::sim::testutil {

using namespace std::chrono_literals;

// Demo devices with short delays, writing results into `folder` when set.
inline SimOptions FastOptions(const std::filesystem::path& folder = {}) {
  SimOptions o = DemoOptions();
  o.folder = folder;
  o.timing.connect = Duration(1);
  o.timing.advertEvery = Duration(10);
  o.timing.wifiScan = Duration(5);
  o.timing.wifiJoin = Duration(20);
  o.timing.verify = Duration(5);
  o.timing.rebootAfterInstall = Duration(30);
  o.timing.restart = Duration(150);
  return o;
}

using fakes::Inbox;

// A link to the device at `address`, after a scan has heard it.
struct TestLink {
  std::unique_ptr<Peripheral> p;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

inline base::Result<TestLink> Connect(Radio& radio, const std::string& address,
                                      std::chrono::milliseconds within = 5000ms) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), within);
  std::atomic<bool> heard = false;
  std::thread scanner([&, ctx = ctx, cancel = cancel] {
    // Whether the device was heard is all that matters; the scan's own end is not.
    (void)radio.Scan(ctx, [&](const Advert& a) {
      if (a.id == address) {
        heard = true;
        cancel();
      }
    });
  });
  scanner.join();
  if (!heard) return base::Fail("never heard " + address);
  TestLink link;
  auto gone = link.gone;
  ASSIGN_OR_RETURN(link.p,
                   radio.Connect(base::Context::Background(), address, [gone] { *gone = true; }));
  return link;
}

// The advertisement of `address` from one short scan, if it advertises.
inline std::optional<Advert> Heard(Radio& radio, const std::string& address) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 40ms);
  std::optional<Advert> seen;
  (void)radio.Scan(ctx, [&, cancel = cancel](const Advert& a) {  // only the advert counts
    if (a.id == address) {
      seen = a;
      cancel();
    }
  });
  return seen;
}

}  // namespace ble::sim::testutil
