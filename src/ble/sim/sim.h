// Simulated Kestrels for the demo and the tests: nearby devices that speak
// the wireless installer, Wi-Fi setup and work-card protocols from the device
// side, over the bridge's Radio and Peripheral interfaces, without Bluetooth
// hardware. Each protocol has switches that make the device misbehave the way
// real ones do, so that the page's handling of every failure can be tried.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ble/radio.h"

namespace ble::sim {

using Duration = std::chrono::milliseconds;

// What a Kestrel runs, and so which protocol it speaks.
enum class Mode { kOff, kInstaller, kWifiSetup, kWorkCard };

// A Wi-Fi network the devices can see and join.
struct Network {
  std::string ssid;
  std::string password;  // joined only with exactly this password
  int rssi = -50;
  int auth = 3;  // 0 open
};

struct SimTiming {
  Duration connect{200};
  Duration advertEvery{500};
  Duration wifiScan{1200};
  Duration wifiJoin{1500};
  Duration verify{300};
  Duration rebootAfterInstall{800};  // from "installed" to the dropped link
  Duration restart{2000};            // silent time of a restart
};

struct InstallerOptions {
  int mtu = 517;
  // The info record.
  int protocol = 4;
  int flags = 0x3B;      // identity, layout OK, verified, vault, relocator v2
  int version = 0x0102;  // 1.2
  int64_t flashSize = 0x800000;
  int64_t netcfgOffset = 0x6BC000;
  int64_t recoveryOffset = 0x6C0000;
  // A CA file the device's HTTPS client trusts besides the system's (the
  // substitute site's test authority).
  std::string caFile;
  // Accepts install addresses of plain http (tests without a TLS site).
  bool allowHttp = false;

  // Fault switches.
  bool shortInfo = false;    // a 32-byte info record
  bool badMagic = false;     // "XRCV"
  bool shortStatus = false;  // 8-byte status records
  bool silent = false;       // no notifications at all (reads still answer)
  bool scanNoEnd = false;    // the Wi-Fi list never ends
  bool wifiReady = false;    // already on Wi-Fi when it starts
  std::string join;          // "" by the network table, "stuck", "ignore"
  std::string install;       // "" normal, "stuck" (stops half way)
  int installError = 0;      // forced error code of every install
  // Drops the link at "transfer" (first chunk of a transfer), "download"
  // (at dropPercent), "verify" or "ready"; the device carries on.
  std::string dropAt;
  int dropPercent = 3;
};

struct WifiSetupOptions {
  int mtu = 128;
  // Fault switches.
  std::string publicKey;  // "" a real key, or "zero", "one", "pMinus1"
  bool noPublicKey = false;
  bool badChecksum = false;  // frames after the key exchange fail their check
  bool noWifiList = false;
  // Answers the step ("negotiate", "scan", "ssid", "password", "connect")
  // with an error packet of `errorCode` (-1: an empty error packet).
  std::string errorOn;
  int errorCode = 0;
  std::string join;    // "" by the network table, "stuck" (keeps connecting), "silent"
  std::string dropAt;  // "negotiate", "ssid", "password", "connect"
};

struct WorkCardOptions {
  int mtu = 247;
  bool vela = false;              // the co-branded firmware
  bool clock = true;              // knows the "time" key
  bool advertSerialOnly = false;  // advertises its serial as its name, no service
  bool provisioned = true;
  std::string hardware = "HW1.1";
  // Fault switches.
  std::string identity;       // "" good, "missing", "short", "version", "noSerial"
  std::map<int, int> status;  // frame type -> status every exchange of it ends with
  std::set<int> noReply;      // frame types never answered
  std::set<int> ackOnly;      // frame types acknowledged but never done
  int dropAfterChunks = 0;    // drops the link after this many image chunks
};

// One simulated Kestrel.
struct DeviceTraits {
  std::string key;      // names its result files
  std::string address;  // "AA:BB:CC:DD:EE:FF"
  std::string serial;   // twelve hexadecimal digits, upper case
  int rssi = -55;
  Mode mode = Mode::kOff;      // what it runs at start
  Mode playMode = Mode::kOff;  // what it runs after leaving install mode
};

struct SimOptions {
  // Result files go here when set (see README); the control file is read
  // from here again at every connection.
  std::filesystem::path folder;
  std::vector<DeviceTraits> devices;
  std::vector<Network> networks;
  SimTiming timing;
  InstallerOptions installer;
  WifiSetupOptions wifiSetup;
  WorkCardOptions workCard;
};

// The control file inside the folder.
inline constexpr char kControlFile[] = "sim-ble.json";

// The demo: an installer, a Wi-Fi setup device and a work card, with a few
// networks around.
SimOptions DemoOptions();

// Applies the keys of a control document to `o` (every key is optional).
base::Status ApplyControl(const base::Json& doc, SimOptions& o);

// Applies "<folder>/sim-ble.json", when present, to `o`.
base::Status ApplyControlFile(const std::filesystem::path& folder, SimOptions& o);

// DemoOptions with `folder` and the control file in it, when present.
base::Result<SimOptions> LoadOptions(const std::filesystem::path& folder);

class SimRadio : public Radio {
 public:
  // What the device `key` recorded: the protocol results, also written to
  // "<folder>/<key>.json" when a folder is set.
  virtual base::Json Results(const std::string& key) = 0;
  // The 8 MB flash of `key`, also kept in "<folder>/<key>-flash.bin".
  virtual std::string Flash(const std::string& key) = 0;
  virtual Mode CurrentMode(const std::string& key) = 0;
};

std::unique_ptr<SimRadio> NewSimRadio(SimOptions options = DemoOptions());

}  // namespace ble::sim
