// Enabling the adapter, watching the bus, and discovery.
#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "ble/native/bluez.h"

namespace ble::native {

namespace {

// Falls back to the error's name when the bus gave no message.
std::string Text(const sdbus::Error& e) {
  return e.getMessage().empty() ? e.getName() : e.getMessage();
}

// The bus's error names the radio acts on.
base::Code BusCode(const std::string& name) {
  // Exact, case-sensitive matches. Several timeout names map to one code.
  static const std::pair<const char*, base::Code> kCodes[] = {
      {"org.freedesktop.DBus.Error.NoReply", kBusTimedOut},
      {"org.freedesktop.DBus.Error.Timeout", kBusTimedOut},
      {"System.Error.ETIMEDOUT", kBusTimedOut},
      {"org.bluez.Error.InProgress", kBusInProgress},
      {"org.bluez.Error.AlreadyExists", kBusAlreadyExists},
      {"org.bluez.Error.AlreadyConnected", kBusAlreadyConnected},
      {"org.freedesktop.DBus.Error.UnknownObject", kBusUnknownObject},
      {"org.freedesktop.DBus.Error.UnknownMethod", kBusUnknownMethod},
      {"org.bluez.Error.NotSupported", kBusNotSupported},
  };
  for (const auto& [busName, code] : kCodes) {
    if (name == busName) return code;
  }
  // Any name not in the table gets a default-constructed Code.
  return {};
}

}  // namespace

// Example: context "start scan" and a bus error named org.bluez.Error.InProgress with message
// "busy" give code kBusInProgress and text "start scan: busy".
base::Error BusError(std::string_view context, const sdbus::Error& e) {
  return base::Error(BusCode(e.getName()), fmt::format("{}: {}", context, Text(e)));
}

// The match slots are dropped first, so no signal handler bound to this object stays registered.
// Then the event loop that Watch started is stopped.
BluezCore::~BluezCore() {
  slots_.clear();
  if (bus_ && looping_) bus_->leaveEventLoop();
}

// ---- Enabling ----

base::Status BluezCore::Enable() {
  // Serialising Enable keeps two concurrent callers from both running Start. A radio that is
  // ready, not lost and powered returns at once; otherwise Start runs again.
  std::lock_guard enable(enableMu_);
  {
    std::lock_guard lock(mu_);
    if (ready_ && !lost_ && !poweredOff_) return {};
  }
  return Start();
}

// Checked in this order: never enabled, then lost (with its reason), then powered off.
base::Status BluezCore::Health() {
  std::lock_guard lock(mu_);
  if (!ready_) return base::Fail("bluetooth adapter not enabled");
  if (lost_) return base::Fail(*lost_);
  if (poweredOff_) return base::Fail("bluetooth adapter powered off");
  return {};
}

// Connects to the bus once and watches the signals the radio lives by.
base::Status BluezCore::Watch() {
  RETURN_IF_FAILED(BusCall("bluetooth service unreachable", [&] {
    if (!bus_) bus_ = sdbus::createSystemBusConnection();
  }));
  return BusCall("watch bluetooth signals", [&] {
    // The bus connection, the signal matches and the event loop are each set up only once, so
    // Start can call Watch again after the adapter was lost.
    if (slots_.empty()) {
      auto watch = [this](const std::string& rule, void (BluezCore::*fn)(sdbus::Message&)) {
        slots_.push_back(bus_->addMatch(rule, [this, fn](sdbus::Message& m) { (this->*fn)(m); }));
      };
      watch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
          "member='PropertiesChanged'",
          &BluezCore::OnPropertiesChanged);
      watch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
          "member='InterfacesAdded'",
          &BluezCore::OnInterfacesAdded);
      watch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
          "member='InterfacesRemoved'",
          &BluezCore::OnInterfacesRemoved);
      // Filtered on arg0, so only changes of the owner of org.bluez's bus name arrive.
      watch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0='org.bluez'",
          &BluezCore::OnNameOwnerChanged);
    }
    if (!looping_) {
      bus_->enterEventLoopAsync();
      looping_ = true;
    }
  });
}

// The stack's objects: adapters, devices, services, characteristics.
base::Result<Managed> BluezCore::ManagedObjects(std::string_view context) {
  return BusCall(context, [&] {
    Managed objects;
    auto root = sdbus::createProxy(*bus_, kBluez, "/");
    root->callMethod("GetManagedObjects").onInterface(kObjectManager).storeResultsTo(objects);
    return objects;
  });
}

// Finds the adapter, powers it and learns the devices the stack knows. Runs
// at the first Enable and again after the adapter was lost.
base::Status BluezCore::Start() {
  RETURN_IF_FAILED(Watch());
  ASSIGN_OR_RETURN(Managed objects, ManagedObjects("bluetooth service unavailable"));
  // Picks the first object carrying the adapter interface, in the map's path order.
  auto adapter = std::find_if(objects.begin(), objects.end(),
                              [](const auto& kv) { return kv.second.contains(kAdapter); });
  if (adapter == objects.end()) return base::Fail("no bluetooth adapter found");
  std::string adapterPath = adapter->first;
  RETURN_IF_FAILED(BusCall("power on bluetooth adapter", [&] {
    sdbus::createProxy(*bus_, kBluez, adapterPath)
        ->callMethod("Set")
        .onInterface(kProperties)
        .withArguments(std::string(kAdapter), std::string("Powered"), sdbus::Variant(true));
  }));
  // State changes only after powering succeeded. A failure leaves ready_, lost_ and poweredOff_ as
  // they were.
  std::lock_guard lock(mu_);
  adapterPath_ = adapterPath;
  Refresh(objects);
  ready_ = true;
  lost_.reset();
  poweredOff_ = false;
  return {};
}

// Replaces what is known of device objects by the stack's own list.
void BluezCore::Refresh(const Managed& objects) {
  // Example: devices_ holds A and B and the stack lists B and C. B is reset, C is added, and A is
  // still marked absent, so it is erased below.
  for (auto& [path, d] : devices_) d.present = false;
  for (const auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kDevice);
    if (it == ifaces.end()) continue;
    DeviceInfo& d = devices_[path];
    // Resetting makes `present` true again. It also clears rssi and uuids, which are not read from
    // these properties.
    d = DeviceInfo{};
    const Props& props = it->second;
    d.address = base::AsciiUpper(Prop<std::string>(props, "Address").value_or(""));
    d.addressType = Prop<std::string>(props, "AddressType").value_or("");
    d.name = Prop<std::string>(props, "Name").value_or("");
    d.connected = Prop<bool>(props, "Connected").value_or(false);
    d.resolved = Prop<bool>(props, "ServicesResolved").value_or(false);
  }
  std::erase_if(devices_, [](const auto& kv) { return !kv.second.present; });
  changed_.notify_all();
}

// The adapter is gone or off: running scans end with the reason and every
// link is reported lost. Enable brings the radio back.
void BluezCore::Lose(base::Error reason, bool poweredOff) {
  std::vector<std::function<void()>> cancels;
  std::vector<Radio::GoneFn> gone;
  {
    std::lock_guard lock(mu_);
    // Before the first successful Start there is nothing to lose.
    if (!ready_) return;
    if (poweredOff) {
      poweredOff_ = true;
    } else {
      // The first reason is kept until Start clears it. Powering off keeps devices present but
      // still drops their connections.
      if (!lost_) lost_ = reason;
      for (auto& [path, d] : devices_) d.present = false;
    }
    for (auto& [path, d] : devices_) d.connected = d.resolved = false;
    for (auto& s : scanners_) {
      if (!s.lost) s.lost = reason;
      cancels.push_back(s.cancel);
    }
    for (auto& [serial, link] : links_) {
      // Only links that finished connecting report a drop. Exchanging the callback for null makes
      // each fire at most once.
      if (link.armed && link.gone) gone.push_back(std::exchange(link.gone, nullptr));
    }
    changed_.notify_all();
  }
  // The cancels wake the blocked Scans, which then return their `lost` reason.
  for (auto& c : cancels) c();
  for (auto& g : gone) g();
}

std::unique_ptr<sdbus::IProxy> BluezCore::AdapterProxy() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = adapterPath_;
  }
  // The path is copied under the lock so that the proxy is made without holding it.
  return sdbus::createProxy(*bus_, kBluez, path);
}

// ---- Scanning ----

// LE discovery with every advertisement reported; discovery that another
// program started serves as well.
base::Status BluezCore::StartDiscovery() {
  auto st = BusCall("start scan", [&] {
    auto adapter = AdapterProxy();
    // LE only. DuplicateData asks for repeated adverts from the same device to be reported too.
    std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                 {"DuplicateData", sdbus::Variant(true)}};
    adapter->callMethod("SetDiscoveryFilter").onInterface(kAdapter).withArguments(filter);
    adapter->callMethod("StartDiscovery").onInterface(kAdapter);
  });
  if (!st && st.error().Is(kBusInProgress)) return {};
  return st;
}

void BluezCore::StopDiscovery() {
  // Discovery ends with the adapter anyway; nothing to undo on failure.
  (void)BusCall("stop scan",
                [&] { AdapterProxy()->callMethod("StopDiscovery").onInterface(kAdapter); });
}

base::Status BluezCore::Scan(const base::Context& ctx, const Radio::FoundFn& found) {
  RETURN_IF_FAILED(Health());
  auto [scanCtx, cancel] = base::Context::WithCancel(ctx);
  std::list<Scanner>::iterator self;
  {
    // discoveryMu_ spans both the insert and the start, so the last scan leaving cannot run
    // StopDiscovery between the two.
    std::lock_guard discovery(discoveryMu_);
    bool first;
    {
      std::lock_guard lock(mu_);
      first = scanners_.empty();
      self = scanners_.insert(scanners_.end(), Scanner{scanCtx, cancel, found, std::nullopt});
    }
    // Only the first concurrent scan starts discovery. If starting fails, it removes itself so
    // that a later scan counts as first again.
    if (first) {
      if (auto st = StartDiscovery(); !st) {
        std::lock_guard lock(mu_);
        scanners_.erase(self);
        return st;
      }
    }
  }
  // Ends when the caller's context ends or when Lose cancels it.
  scanCtx.Wait();
  std::lock_guard discovery(discoveryMu_);
  bool last;
  std::optional<base::Error> lost;
  {
    std::lock_guard lock(mu_);
    lost = self->lost;
    scanners_.erase(self);
    last = scanners_.empty();
  }
  // A scan ended by Lose returns its reason and skips StopDiscovery, even when it is the last one.
  if (lost) return base::Fail(*lost);
  if (last) StopDiscovery();
  return {};
}

}  // namespace ble::native
