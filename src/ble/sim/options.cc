/*
 * Builds the simulator's options. DemoOptions supplies a fixed starting set of three devices and
 * six networks. LoadOptions overlays the optional control file from the folder. ApplyControl
 * visits the top-level sections in a fixed order (installer, blufi, workcard, timing, networks,
 * devices) and hands each to its own Apply function, which writes the keys it finds into the
 * struct it was given. Errors are wrapped with the section name and then the file path. The target
 * is changed in place, so a failure in a later section leaves the earlier sections already
 * applied.
 */
#include <algorithm>

#include "base/file.h"
#include "ble/sim/sim.h"

namespace ble::sim {

namespace {

using base::Fail;
using base::Json;
using base::ReadField;

// The first failure among reads made in order (every read is made), or
// success.
base::Status FirstFailure(std::initializer_list<base::Status> reads) {
  // Every element of the list was evaluated before this loop runs. So when an earlier read fails,
  // later fields may already hold their new values.
  for (const auto& st : reads) RETURN_IF_FAILED(st);
  return {};
}

base::Status ReadMs(const Json& obj, const char* key, Duration& out) {
  // Seeding ms with the current value means that whatever ReadField leaves untouched keeps the
  // duration already in force.
  int64_t ms = out.count();
  RETURN_IF_FAILED(ReadField(obj, key, ms));
  // Zero is allowed; only negative durations are rejected. ApplyTiming raises a zero advertEvery
  // afterwards.
  if (ms < 0) return Fail(base::Errorf("{}: negative", key));
  out = Duration(ms);
  return {};
}

base::Status ReadInts(const Json& obj, const char* key, std::set<int>& out) {
  if (!obj.contains(key)) return {};
  if (!obj[key].is_array()) return Fail(base::Errorf("{}: not a list", key));
  // The list replaces the old set rather than merging with it. An absent key keeps the old set,
  // but a bad element part way through leaves a partly filled set.
  out.clear();
  for (const auto& v : obj[key]) {
    if (!v.is_number_integer()) return Fail(base::Errorf("{}: not a list of numbers", key));
    // Because the target is a set, duplicates collapse: [3, 3] yields {3}.
    out.insert(v.get<int>());
  }
  return {};
}

base::Status ReadStatusMap(const Json& obj, const char* key, std::map<int, int>& out) {
  if (!obj.contains(key)) return {};
  if (!obj[key].is_object()) return Fail(base::Errorf("{}: not an object", key));
  out.clear();
  for (const auto& [type, status] : obj[key].items()) {
    int t = 0;
    try {
      // Base 0 lets keys be decimal, hex or octal: "1" is 1, "0x02" is 2, "010" is 8. A key such
      // as "x" throws, and the catch turns that into a failure. std::stoi stops at the first byte
      // it cannot parse, so "2x" is read as 2.
      t = std::stoi(type, nullptr, 0);
    } catch (...) {
      return Fail(base::Errorf("{}: bad frame type {}", key, type));
    }
    if (!status.is_number_integer()) return Fail(base::Errorf("{}: bad status", key));
    // Two keys that name the same type, such as "2" and "0x02", share one entry, and the one
    // visited later wins.
    out[t] = status.get<int>();
  }
  return {};
}

base::Status ApplyInstaller(const Json& j, InstallerOptions& o) {
  return FirstFailure({
      ReadField(j, "mtu", o.mtu),
      ReadField(j, "protocol", o.protocol),
      ReadField(j, "flags", o.flags),
      ReadField(j, "version", o.version),
      ReadField(j, "flashSize", o.flashSize),
      ReadField(j, "netcfgOffset", o.netcfgOffset),
      ReadField(j, "recoveryOffset", o.recoveryOffset),
      ReadField(j, "caFile", o.caFile),
      ReadField(j, "allowHttp", o.allowHttp),
      ReadField(j, "shortInfo", o.shortInfo),
      ReadField(j, "badMagic", o.badMagic),
      ReadField(j, "shortStatus", o.shortStatus),
      ReadField(j, "silent", o.silent),
      ReadField(j, "scanNoEnd", o.scanNoEnd),
      ReadField(j, "wifiReady", o.wifiReady),
      ReadField(j, "join", o.join),
      ReadField(j, "install", o.install),
      ReadField(j, "installError", o.installError),
      ReadField(j, "dropAt", o.dropAt),
      ReadField(j, "dropPercent", o.dropPercent),
  });
}

base::Status ApplyWifiSetup(const Json& j, WifiSetupOptions& o) {
  return FirstFailure({
      ReadField(j, "mtu", o.mtu),
      ReadField(j, "publicKey", o.publicKey),
      ReadField(j, "noPublicKey", o.noPublicKey),
      ReadField(j, "badChecksum", o.badChecksum),
      ReadField(j, "noWifiList", o.noWifiList),
      ReadField(j, "errorOn", o.errorOn),
      ReadField(j, "errorCode", o.errorCode),
      ReadField(j, "join", o.join),
      ReadField(j, "dropAt", o.dropAt),
  });
}

base::Status ApplyWorkCard(const Json& j, WorkCardOptions& o) {
  return FirstFailure({
      ReadField(j, "mtu", o.mtu),
      ReadField(j, "vela", o.vela),
      ReadField(j, "clock", o.clock),
      ReadField(j, "advertSerialOnly", o.advertSerialOnly),
      ReadField(j, "provisioned", o.provisioned),
      ReadField(j, "hardware", o.hardware),
      ReadField(j, "identity", o.identity),
      ReadStatusMap(j, "status", o.status),
      ReadInts(j, "noReply", o.noReply),
      ReadInts(j, "ackOnly", o.ackOnly),
      ReadField(j, "dropAfterChunks", o.dropAfterChunks),
  });
}

base::Status ApplyTiming(const Json& j, SimTiming& t) {
  RETURN_IF_FAILED(FirstFailure({
      ReadMs(j, "connect", t.connect),
      ReadMs(j, "advertEvery", t.advertEvery),
      ReadMs(j, "wifiScan", t.wifiScan),
      ReadMs(j, "wifiJoin", t.wifiJoin),
      ReadMs(j, "verify", t.verify),
      ReadMs(j, "rebootAfterInstall", t.rebootAfterInstall),
      ReadMs(j, "restart", t.restart),
  }));
  // Scan sleeps this long between rounds, so a floor of 10 ms keeps a zero or tiny value from
  // spinning. For example, 0 becomes 10.
  if (t.advertEvery < Duration(10)) t.advertEvery = Duration(10);
  return {};
}

base::Status ApplyNetworks(const Json& j, std::vector<Network>& out) {
  if (!j.is_array()) return Fail("networks: not a list");
  // The array replaces the whole list, so [] leaves no networks. Each entry starts from Network's
  // defaults (rssi -50, auth 3, empty password) before its keys are read.
  out.clear();
  for (const auto& n : j) {
    if (!n.is_object()) return Fail("networks: not a list of objects");
    Network net;
    RETURN_IF_FAILED(FirstFailure({
        ReadField(n, "ssid", net.ssid),
        ReadField(n, "password", net.password),
        ReadField(n, "rssi", net.rssi),
        ReadField(n, "auth", net.auth),
    }));
    out.push_back(std::move(net));
  }
  return {};
}

base::Status ApplyDevices(const Json& j, std::vector<DeviceTraits>& devices) {
  if (!j.is_object()) return Fail("devices: not an object");
  // Every key must name an existing device, and a key may appear at most once with enabled false.
  // Once that device is erased, any later lookup of its key fails with "no device".
  for (const auto& [key, d] : j.items()) {
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const DeviceTraits& s) { return s.key == key; });
    if (it == devices.end()) return Fail("devices: no device " + key);
    if (!d.is_object()) return Fail("devices: " + key + ": not an object");
    bool enabled = true;
    RETURN_IF_FAILED(ReadField(d, "enabled", enabled));
    // The rssi is written before a possible erase, so it is harmless for a device that is then
    // removed.
    RETURN_IF_FAILED(ReadField(d, "rssi", it->rssi));
    if (!enabled) devices.erase(it);
  }
  return {};
}

}  // namespace

SimOptions DemoOptions() {
  SimOptions o;
  // The installer and the work card share one serial, so two devices advertise the same twelve
  // digits.
  o.devices = {
      {"installer", "5A:1E:00:00:00:01", "A1B2C3D4E5F6", -48, Mode::kInstaller, Mode::kInstaller},
      {"blufi", "5A:1E:00:00:00:02", "B2C3D4E5F6A1", -61, Mode::kWifiSetup, Mode::kWifiSetup},
      {"workcard", "5A:1E:00:00:00:03", "A1B2C3D4E5F6", -55, Mode::kWorkCard, Mode::kWorkCard},
  };
  o.networks = {
      {"Kestrel Lab", "kestrel-lab", -42, 3},
      {"Home 2.4G", "correct horse", -58, 3},
      {"Kestrel Lab", "kestrel-lab", -71, 3},  // a second access point of the same network
      {"Corner Café", "", -77, 0},
      {"客厅的无线网络", "一二三四五六七八", -66, 4},
      {"   ", "", -80, 0},  // a hidden network's blank name
  };
  return o;
}

base::Status ApplyControl(const Json& doc, SimOptions& o) {
  if (!doc.is_object()) return Fail("not a JSON object");
  auto section = [&](const char* name, auto&& apply) -> base::Status {
    if (!doc.contains(name)) return {};
    // Only networks may be a non-object here, because ApplyNetworks does its own array check.
    // {"networks": {}} therefore fails there with "networks: not a list".
    if (!doc[name].is_object() && std::string_view(name) != "networks") {
      return Fail(base::Errorf("{}: not an object", name));
    }
    return base::WithContext(name, apply(doc[name]));
  };
  // Sections are applied in this order, and the first failing one stops the rest.
  RETURN_IF_FAILED(
      section("installer", [&](const Json& j) { return ApplyInstaller(j, o.installer); }));
  RETURN_IF_FAILED(section("blufi", [&](const Json& j) { return ApplyWifiSetup(j, o.wifiSetup); }));
  RETURN_IF_FAILED(
      section("workcard", [&](const Json& j) { return ApplyWorkCard(j, o.workCard); }));
  RETURN_IF_FAILED(section("timing", [&](const Json& j) { return ApplyTiming(j, o.timing); }));
  RETURN_IF_FAILED(
      section("networks", [&](const Json& j) { return ApplyNetworks(j, o.networks); }));
  RETURN_IF_FAILED(section("devices", [&](const Json& j) { return ApplyDevices(j, o.devices); }));
  return {};
}

base::Status ApplyControlFile(const std::filesystem::path& folder, SimOptions& o) {
  auto path = folder / kControlFile;
  std::error_code ec;
  // A missing file is not an error, so the options passed in stand. With the error_code overload,
  // exists returns false instead of throwing when the check itself fails, and that case is treated
  // as absent too.
  if (!std::filesystem::exists(path, ec)) return {};
  ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
  ASSIGN_OR_RETURN(auto doc, base::WithContext(path.string(), base::DecodeJSON(text)));
  return base::WithContext(path.string(), ApplyControl(doc, o));
}

base::Result<SimOptions> LoadOptions(const std::filesystem::path& folder) {
  // Starting from the demo set means the file only needs the keys it changes.
  SimOptions o = DemoOptions();
  o.folder = folder;
  RETURN_IF_FAILED(ApplyControlFile(folder, o));
  return o;
}

}  // namespace ble::sim
