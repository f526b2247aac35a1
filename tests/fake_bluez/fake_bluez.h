// A private D-Bus bus with the fake BlueZ on it, for tests of the native radio
// and of the application end to end. Start() runs dbus-daemon with a
// generated configuration and fake_bluez.py (Debian's Python) on that bus and
// points DBUS_SYSTEM_BUS_ADDRESS of this process at it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/process.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace fakebluez {

// Addresses of the fake's devices.
inline constexpr char kInstaller[] = "C0:FF:EE:00:00:01";  // KESTREL-OTA-..., MTU 247
inline constexpr char kBlufi[] = "C0:FF:EE:00:00:02";      // one broken service, MTU 1024
inline constexpr char kWorkCard[] = "C0:FF:EE:00:00:03";   // no MTU reported

class FakeBlueZ {
 public:
  // `withBluez` false gives a bare bus on which nobody owns "org.bluez".
  static base::Result<std::unique_ptr<FakeBlueZ>> Start(bool withBluez = true);
  ~FakeBlueZ();
  FakeBlueZ(const FakeBlueZ&) = delete;
  FakeBlueZ& operator=(const FakeBlueZ&) = delete;

  // The bus address, for DBUS_SYSTEM_BUS_ADDRESS of a child process.
  const std::string& address() const { return address_; }

  // Steering. mode: "ok", "refuse"; a delay holds a successful connect back.
  void SetConnectMode(const std::string& address, const std::string& mode, uint32_t delayMs = 0);
  void DropLink(const std::string& address);
  void Notify(const std::string& address, const std::string& chr, const std::string& data);
  // Changes a characteristic's value without signalling it.
  void SetValue(const std::string& address, const std::string& chr, const std::string& data);
  // When the signal of a changed Value follows a ReadValue: "before" the
  // reply (the default, as BlueZ does), "after" it, or "none".
  void SetReadEcho(const std::string& mode);
  // How long after discovery stops an unconnected device is forgotten.
  void SetTemporaryTimeout(uint32_t ms);
  // Whether Adapter1.ConnectDevice exists (it is experimental in BlueZ).
  void OfferConnectDevice(bool offered);
  // Powers the adapter on or off as a user would.
  void SetPowered(bool on);
  // Ends the fake daemon, as when bluetoothd stops, and starts a fresh one
  // (adapter off, no devices known) as when it restarts.
  void StopService();
  base::Status StartService();
  // Writes seen by a characteristic: ("request" or "command", bytes).
  std::vector<std::pair<std::string, std::string>> Writes(const std::string& address,
                                                          const std::string& chr);
  // Method calls seen, e.g. "Connect C0:FF:EE:00:00:01", "StartDiscovery".
  std::vector<std::string> Calls();

 private:
  FakeBlueZ() = default;
  base::Status Launch(bool withBluez);
  base::Status SpawnFake();
  sdbus::IProxy& Control();

  testsupport::TempDir dir_;  // the bus socket, its configuration and the logs
  std::string address_;
  pid_t daemon_ = -1;
  pid_t fake_ = -1;
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IProxy> control_;
};

}  // namespace fakebluez
