#include "ble/native/radio.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace ble::native {

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using SteadyClock = std::chrono::steady_clock;

constexpr char kBluez[] = "org.bluez";
constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kChar[] = "org.bluez.GattCharacteristic1";

// How long the signal of a changed Value may trail the answer to our read
// and still be taken for its echo.
constexpr auto kEchoWindow = 1s;
// How often a connect re-asks while another attempt on the device runs.
constexpr auto kConnectRetry = 200ms;

// The device object went away under a connect: the stack forgot the device.
constexpr base::Code kObjectGone{"ble.object_gone"};

using Props = std::map<std::string, sdbus::Variant>;
using Managed = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;

std::string Text(const sdbus::Error& e) {
  return e.getMessage().empty() ? e.getName() : e.getMessage();
}

bool TimedOut(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.NoReply" ||
         e.getName() == "org.freedesktop.DBus.Error.Timeout" ||
         e.getName() == "System.Error.ETIMEDOUT";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

template <typename T>
std::optional<T> Prop(const Props& props, const char* name) {
  auto it = props.find(name);
  if (it == props.end() || !it->second.template containsValueOfType<T>()) return std::nullopt;
  return it->second.template get<T>();
}

std::string Key(std::string_view service, std::string_view chr) {
  return Lower(std::string(service)) + "/" + Lower(std::string(chr));
}

// What the last signals said about one device object.
struct DeviceInfo {
  std::string address;
  std::string addressType;
  std::string name;
  int rssi = 0;
  std::vector<std::string> uuids;
  bool present = true;  // the object exists; the stack forgets devices it only heard
  bool connected = false;
  bool resolved = false;  // services resolved
};

// One connect attempt or open link, which owns the device while it lives.
// Callbacks belong to it, so that closing a stale link to a device never
// silences a newer one.
struct Link {
  std::string id;
  bool armed = false;  // connected: a drop is reported through `gone`
  Radio::GoneFn gone;
  std::map<std::string, Peripheral::NotifyFn> notify;  // characteristic path -> callback
};

// Our reads on one characteristic. The stack stores what a read returns and
// signals it as a changed Value, as it does a notification; that echo is not
// passed on.
struct ReadWatch {
  int inflight = 0;
  std::vector<std::string> held;  // changes signalled while a read runs
  std::vector<std::pair<std::string, SteadyClock::time_point>> echoes;  // still to come
};

class Core;

class BluezPeripheral : public Peripheral {
 public:
  struct Char {
    std::string path;
    std::vector<std::string> flags;
    std::unique_ptr<sdbus::IProxy> proxy;
  };

  BluezPeripheral(std::shared_ptr<Core> core, uint64_t link, std::string path)
      : core_(std::move(core)), link_(link), path_(std::move(path)) {}
  ~BluezPeripheral() override;

  std::vector<std::string> Services() override { return services_; }
  int MTU() override { return std::min(mtu_, kMaxMTU); }
  base::Result<std::string> Read(std::string_view service, std::string_view chr) override;
  base::Status Write(std::string_view service, std::string_view chr,
                     std::string_view data) override;
  base::Status Subscribe(std::string_view service, std::string_view chr, NotifyFn fn) override;
  base::Status Close() override;

 private:
  friend class Core;
  base::Result<Char*> Find(std::string_view service, std::string_view chr);

  std::shared_ptr<Core> core_;
  uint64_t link_;
  std::string path_;
  std::vector<std::string> services_;
  std::map<std::string, Char> chars_;
  int mtu_ = kMinMTU;
  bool closed_ = false;
};

// The state shared by the radio, its peripherals and its connecting threads.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Options options) : options_(options) {}

  ~Core() {
    slots_.clear();
    if (bus_ && looping_) bus_->leaveEventLoop();
  }

  base::Status Enable();
  base::Status Health();
  base::Status Scan(const base::Context& ctx, const Radio::FoundFn& found);
  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx, const std::string& id,
                                                    Radio::GoneFn gone);

  sdbus::IConnection& bus() { return *bus_; }
  base::Result<std::string> ReadValue(sdbus::IProxy& chr, const std::string& path);
  void SetNotify(uint64_t link, const std::string& path, Peripheral::NotifyFn fn);
  // Forgets a link; true when another link still owns its device.
  bool RemoveLink(uint64_t link);
  base::Status Disconnect(const std::string& path);

 private:
  struct Scanner {
    base::Context ctx;
    std::function<void()> cancel;
    Radio::FoundFn found;
    std::optional<Error> lost;  // why the scan ended early
  };

  base::Status Start();
  base::Status Watch();
  void Refresh(const Managed& objects);
  void OnPropertiesChanged(sdbus::Message& msg);
  void OnInterfacesAdded(sdbus::Message& msg);
  void OnInterfacesRemoved(sdbus::Message& msg);
  void OnNameOwnerChanged(sdbus::Message& msg);
  void OnDevice(const std::string& path, const Props& props, bool added);
  void OnCharValue(const std::string& path, std::string value);
  void OnReadAnswer(const std::string& path, const std::string* value);
  void Lose(Error reason, bool poweredOff);
  std::vector<Radio::GoneFn> TakeGone(const std::string& id);            // needs mu_
  std::vector<Peripheral::NotifyFn> NotifyFns(const std::string& path);  // needs mu_
  std::unique_ptr<sdbus::IProxy> AdapterProxy();

  base::Result<std::unique_ptr<Peripheral>> ConnectNow(uint64_t link, const std::string& id);
  std::optional<std::string> DevicePath(const std::string& id);
  base::Result<std::string> Recreate(const std::string& id);
  base::Status ConnectDevice(const std::string& path);
  base::Status WaitResolved(const std::string& path);
  base::Status Discover(BluezPeripheral& p);

  const Options options_;
  std::mutex enableMu_;     // serialises Enable
  std::mutex discoveryMu_;  // serialises starting and stopping discovery
  std::unique_ptr<sdbus::IConnection> bus_;
  std::vector<sdbus::Slot> slots_;
  bool looping_ = false;

  // mu_ guards what follows; never held while calling the bus or a callback.
  std::mutex mu_;
  std::condition_variable changed_;  // device properties changed
  bool ready_ = false;
  std::optional<Error> lost_;  // the service or the adapter went away
  bool poweredOff_ = false;
  std::string adapterPath_;
  std::map<std::string, std::string> addrs_;   // id text -> address type, of every id heard
  std::map<std::string, DeviceInfo> devices_;  // by object path
  std::list<Scanner> scanners_;
  uint64_t lastLink_ = 0;
  std::map<uint64_t, Link> links_;
  std::map<std::string, ReadWatch> reads_;  // by characteristic path
};

// ---- Enabling ----

base::Status Core::Enable() {
  std::lock_guard enable(enableMu_);
  {
    std::lock_guard lock(mu_);
    if (ready_ && !lost_ && !poweredOff_) return {};
  }
  return Start();
}

base::Status Core::Health() {
  std::lock_guard lock(mu_);
  if (!ready_) return Fail("bluetooth adapter not enabled");
  if (lost_) return Fail(*lost_);
  if (poweredOff_) return Fail("bluetooth adapter powered off");
  return {};
}

// Connects to the bus once and watches the signals the radio lives by.
base::Status Core::Watch() {
  try {
    if (!bus_) bus_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("bluetooth service unreachable: {}", Text(e)));
  }
  try {
    if (slots_.empty()) {
      auto watch = [this](const std::string& rule, void (Core::*fn)(sdbus::Message&)) {
        slots_.push_back(bus_->addMatch(rule, [this, fn](sdbus::Message& m) { (this->*fn)(m); }));
      };
      watch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
          "member='PropertiesChanged'",
          &Core::OnPropertiesChanged);
      watch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
          "member='InterfacesAdded'",
          &Core::OnInterfacesAdded);
      watch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
          "member='InterfacesRemoved'",
          &Core::OnInterfacesRemoved);
      watch(
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0='org.bluez'",
          &Core::OnNameOwnerChanged);
    }
    if (!looping_) {
      bus_->enterEventLoopAsync();
      looping_ = true;
    }
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("watch bluetooth signals: {}", Text(e)));
  }
  return {};
}

// Finds the adapter, powers it and learns the devices the stack knows. Runs
// at the first Enable and again after the adapter was lost.
base::Status Core::Start() {
  if (auto st = Watch(); !st) return st;
  Managed objects;
  try {
    auto root = sdbus::createProxy(*bus_, kBluez, "/");
    root->callMethod("GetManagedObjects").onInterface(kObjectManager).storeResultsTo(objects);
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("bluetooth service unavailable: {}", Text(e)));
  }
  std::string adapterPath;
  for (const auto& [path, ifaces] : objects) {
    if (ifaces.contains(kAdapter)) {
      adapterPath = path;
      break;
    }
  }
  if (adapterPath.empty()) return Fail("no bluetooth adapter found");
  try {
    auto adapter = sdbus::createProxy(*bus_, kBluez, adapterPath);
    adapter->callMethod("Set")
        .onInterface(kProperties)
        .withArguments(std::string(kAdapter), std::string("Powered"), sdbus::Variant(true));
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("power on bluetooth adapter: {}", Text(e)));
  }
  std::lock_guard lock(mu_);
  adapterPath_ = adapterPath;
  Refresh(objects);
  ready_ = true;
  lost_.reset();
  poweredOff_ = false;
  return {};
}

// Replaces what is known of device objects by the stack's own list.
void Core::Refresh(const Managed& objects) {
  for (auto& [path, d] : devices_) d.present = false;
  for (const auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kDevice);
    if (it == ifaces.end()) continue;
    DeviceInfo& d = devices_[path];
    d = DeviceInfo{};
    const Props& props = it->second;
    d.address = Upper(Prop<std::string>(props, "Address").value_or(""));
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
void Core::Lose(Error reason, bool poweredOff) {
  std::vector<std::function<void()>> cancels;
  std::vector<Radio::GoneFn> gone;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return;
    if (poweredOff) {
      poweredOff_ = true;
    } else {
      if (!lost_) lost_ = reason;
      for (auto& [path, d] : devices_) d.present = false;
    }
    for (auto& [path, d] : devices_) d.connected = d.resolved = false;
    for (auto& s : scanners_) {
      if (!s.lost) s.lost = reason;
      cancels.push_back(s.cancel);
    }
    for (auto& [serial, link] : links_) {
      if (link.armed && link.gone) gone.push_back(std::exchange(link.gone, nullptr));
    }
    changed_.notify_all();
  }
  for (auto& c : cancels) c();
  for (auto& g : gone) g();
}

std::unique_ptr<sdbus::IProxy> Core::AdapterProxy() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = adapterPath_;
  }
  return sdbus::createProxy(*bus_, kBluez, path);
}

// ---- Signals (on the bus's own thread) ----

void Core::OnPropertiesChanged(sdbus::Message& msg) {
  std::string iface;
  Props changed;
  std::vector<std::string> invalidated;
  try {
    msg >> iface >> changed >> invalidated;
  } catch (const sdbus::Error&) {
    return;
  }
  std::string path = msg.getPath();
  if (iface == kDevice) return OnDevice(path, changed, false);
  if (iface == kAdapter) {
    auto powered = Prop<bool>(changed, "Powered");
    if (!powered) return;
    {
      std::lock_guard lock(mu_);
      if (path != adapterPath_) return;
      if (*powered) {
        poweredOff_ = false;
        return;
      }
    }
    return Lose(Error("bluetooth adapter powered off"), /*poweredOff=*/true);
  }
  if (iface != kChar) return;
  auto value = Prop<std::vector<uint8_t>>(changed, "Value");
  if (!value) return;
  OnCharValue(path, std::string(value->begin(), value->end()));
}

void Core::OnInterfacesAdded(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  std::map<std::string, Props> ifaces;
  try {
    msg >> path >> ifaces;
  } catch (const sdbus::Error&) {
    return;
  }
  if (auto it = ifaces.find(kDevice); it != ifaces.end()) OnDevice(path, it->second, true);
}

void Core::OnInterfacesRemoved(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  std::vector<std::string> ifaces;
  try {
    msg >> path >> ifaces;
  } catch (const sdbus::Error&) {
    return;
  }
  auto has = [&](const char* iface) {
    return std::find(ifaces.begin(), ifaces.end(), iface) != ifaces.end();
  };
  if (has(kAdapter)) {
    {
      std::lock_guard lock(mu_);
      if (path != adapterPath_) return;
    }
    return Lose(Error("bluetooth adapter removed"), /*poweredOff=*/false);
  }
  if (!has(kDevice)) return;
  // The stack forgot the device (it was only heard, and discovery ended).
  // Its id stays connectable: Connect has it found again.
  std::vector<Radio::GoneFn> gone;
  {
    std::lock_guard lock(mu_);
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    if (it->second.connected) gone = TakeGone(it->second.address);
    devices_.erase(it);
    changed_.notify_all();
  }
  for (auto& g : gone) g();
}

void Core::OnNameOwnerChanged(sdbus::Message& msg) {
  std::string name, oldOwner, newOwner;
  try {
    msg >> name >> oldOwner >> newOwner;
  } catch (const sdbus::Error&) {
    return;
  }
  // The service ended, or another process took its name over: either way
  // the objects we knew are gone.
  if (name != kBluez || oldOwner.empty()) return;
  Lose(Error("bluetooth service stopped"), /*poweredOff=*/false);
}

std::vector<Radio::GoneFn> Core::TakeGone(const std::string& id) {
  std::vector<Radio::GoneFn> gone;
  for (auto& [serial, link] : links_) {
    if (link.id != id || !link.armed) continue;
    link.armed = false;
    if (link.gone) gone.push_back(std::exchange(link.gone, nullptr));
  }
  return gone;
}

std::vector<Peripheral::NotifyFn> Core::NotifyFns(const std::string& path) {
  std::vector<Peripheral::NotifyFn> fns;
  for (const auto& [serial, link] : links_) {
    if (auto it = link.notify.find(path); it != link.notify.end()) fns.push_back(it->second);
  }
  return fns;
}

// Folds a device's properties into what is known and reports an
// advertisement to running scans, or a lost link to its connections.
void Core::OnDevice(const std::string& path, const Props& props, bool added) {
  std::vector<Radio::GoneFn> gone;
  Advert advert;
  std::vector<Radio::FoundFn> found;
  {
    std::lock_guard lock(mu_);
    DeviceInfo& d = devices_[path];
    d.present = true;
    if (auto v = Prop<std::string>(props, "Address")) d.address = Upper(*v);
    if (auto v = Prop<std::string>(props, "AddressType")) d.addressType = *v;
    if (auto v = Prop<std::string>(props, "Name")) d.name = *v;
    if (auto v = Prop<int16_t>(props, "RSSI")) d.rssi = *v;
    if (auto v = Prop<std::vector<std::string>>(props, "UUIDs")) d.uuids = *v;
    if (auto v = Prop<bool>(props, "ServicesResolved")) d.resolved = *v;
    if (auto v = Prop<bool>(props, "Connected")) {
      d.connected = *v;
      if (!*v) {
        d.resolved = false;
        gone = TakeGone(d.address);
      }
    }
    changed_.notify_all();

    // An advertisement: the device was heard (a fresh RSSI) or told us more.
    bool heard = props.contains("RSSI") ||
                 (!added && (props.contains("Name") || props.contains("UUIDs") ||
                             props.contains("ManufacturerData") || props.contains("ServiceData")));
    if (heard && !d.address.empty() && !scanners_.empty()) {
      addrs_[d.address] = d.addressType;
      advert = Advert{d.address, d.name, d.rssi, {}};
      for (const auto& u : d.uuids) advert.services.push_back(Lower(u));
      for (const auto& s : scanners_) {
        if (!s.ctx.Done()) found.push_back(s.found);
      }
    }
  }
  for (auto& g : gone) g();
  for (const auto& f : found) f(advert);
}

void Core::OnCharValue(const std::string& path, std::string value) {
  std::vector<Peripheral::NotifyFn> fns;
  {
    std::lock_guard lock(mu_);
    if (auto it = reads_.find(path); it != reads_.end()) {
      ReadWatch& w = it->second;
      auto now = SteadyClock::now();
      std::erase_if(w.echoes, [&](const auto& e) { return e.second < now; });
      auto echo = std::find_if(w.echoes.begin(), w.echoes.end(),
                               [&](const auto& e) { return e.first == value; });
      if (echo != w.echoes.end()) {
        w.echoes.erase(echo);  // the answer to our read, signalled after it
        if (w.inflight == 0 && w.echoes.empty()) reads_.erase(it);
        return;
      }
      if (w.inflight > 0) {  // maybe the echo of the running read: wait for its answer
        w.held.push_back(std::move(value));
        return;
      }
      if (w.echoes.empty()) reads_.erase(it);
    }
    fns = NotifyFns(path);
  }
  for (const auto& fn : fns) fn(value);
}

// The answer to a read (or its failure, for a null `value`): the echo it
// causes is dropped, whether it came before the answer or comes after it,
// and the changes held back meanwhile are passed on.
void Core::OnReadAnswer(const std::string& path, const std::string* value) {
  std::vector<std::string> release;
  std::vector<Peripheral::NotifyFn> fns;
  {
    std::lock_guard lock(mu_);
    ReadWatch& w = reads_[path];
    w.inflight--;
    if (value) {
      auto held = std::find(w.held.begin(), w.held.end(), *value);
      if (held != w.held.end()) {
        w.held.erase(held);
      } else {
        w.echoes.emplace_back(*value, SteadyClock::now() + kEchoWindow);
      }
    }
    if (w.inflight == 0) {
      release = std::exchange(w.held, {});
      if (w.echoes.empty()) reads_.erase(path);
    }
    if (!release.empty()) fns = NotifyFns(path);
  }
  for (const auto& data : release) {
    for (const auto& fn : fns) fn(data);
  }
}

// ---- Scanning ----

base::Status Core::Scan(const base::Context& ctx, const Radio::FoundFn& found) {
  if (auto st = Health(); !st) return st;
  auto [scanCtx, cancel] = base::Context::WithCancel(ctx);
  std::list<Scanner>::iterator self;
  {
    std::lock_guard discovery(discoveryMu_);
    bool first;
    {
      std::lock_guard lock(mu_);
      first = scanners_.empty();
      self = scanners_.insert(scanners_.end(), Scanner{scanCtx, cancel, found, std::nullopt});
    }
    if (first) {
      try {
        auto adapter = AdapterProxy();
        std::map<std::string, sdbus::Variant> filter{
            {"Transport", sdbus::Variant(std::string("le"))},
            {"DuplicateData", sdbus::Variant(true)}};
        adapter->callMethod("SetDiscoveryFilter").onInterface(kAdapter).withArguments(filter);
        adapter->callMethod("StartDiscovery").onInterface(kAdapter);
      } catch (const sdbus::Error& e) {
        if (e.getName() != "org.bluez.Error.InProgress") {
          std::lock_guard lock(mu_);
          scanners_.erase(self);
          return Fail(base::Errorf("start scan: {}", Text(e)));
        }
      }
    }
  }
  scanCtx.Wait();
  std::lock_guard discovery(discoveryMu_);
  bool last;
  std::optional<Error> lost;
  {
    std::lock_guard lock(mu_);
    lost = self->lost;
    scanners_.erase(self);
    last = scanners_.empty();
  }
  if (lost) return Fail(*lost);
  if (last) {
    try {
      AdapterProxy()->callMethod("StopDiscovery").onInterface(kAdapter);
    } catch (const sdbus::Error&) {
      // Discovery ends with the adapter anyway; nothing to undo.
    }
  }
  return {};
}

// ---- Connecting ----

// Hands one connect attempt's result from its thread to the waiting caller,
// or, once the caller has given up, to the clean-up that closes it.
struct Pending {
  std::mutex mu;
  std::optional<base::Result<std::unique_ptr<Peripheral>>> result;
  bool abandoned = false;
  std::function<void()> wake;
};

base::Result<std::unique_ptr<Peripheral>> Core::Connect(const base::Context& ctx,
                                                        const std::string& id, Radio::GoneFn gone) {
  if (auto st = Health(); !st) return Fail(st.error());
  uint64_t link;
  {
    std::lock_guard lock(mu_);
    if (!addrs_.contains(Upper(id))) return Fail(DeviceNotFound());
    // The attempt owns the device from now on, so that no other link's close
    // ends the connection it is making.
    link = ++lastLink_;
    links_[link] = Link{Upper(id), false, std::move(gone), {}};
  }
  auto pending = std::make_shared<Pending>();
  auto [waitCtx, wake] = base::Context::WithCancel(ctx);
  pending->wake = wake;
  std::thread([core = shared_from_this(), pending, link, id = Upper(id)] {
    auto r = core->ConnectNow(link, id);
    std::unique_ptr<Peripheral> late;
    {
      std::lock_guard lock(pending->mu);
      if (!pending->abandoned) {
        pending->result = std::move(r);
      } else if (r) {
        late = std::move(*r);
      }
    }
    if (late) (void)late->Close();  // nobody waits for it any more
    pending->wake();
  }).detach();

  waitCtx.Wait();
  std::lock_guard lock(pending->mu);
  if (pending->result) return std::move(*pending->result);
  pending->abandoned = true;
  return Fail("connection timed out");
}

std::optional<std::string> Core::DevicePath(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& [path, d] : devices_) {
    if (d.present && d.address == id) return path;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<Peripheral>> Core::ConnectNow(uint64_t link, const std::string& id) {
  auto fail = [&](const Error& err, const std::string& path) {
    // Abort an attempt the adapter may still be making, unless the device
    // is another link's.
    if (!RemoveLink(link) && !path.empty()) (void)Disconnect(path);
    return Fail(err);
  };
  auto path = DevicePath(id);
  base::Status st = Fail(Error(kObjectGone, "no device object"));
  if (path) st = ConnectDevice(*path);
  if (!st && st.error().Is(kObjectGone)) {
    // Forgotten since it was heard, perhaps just now.
    auto made = Recreate(id);
    if (!made) return fail(made.error(), "");
    path = *made;
    st = ConnectDevice(*path);
  }
  if (!st) return fail(st.error(), *path);
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(link); it != links_.end()) it->second.armed = true;
  }
  auto p = std::make_unique<BluezPeripheral>(shared_from_this(), link, *path);
  if (auto st = Discover(*p); !st) {
    (void)p->Close();
    return Fail(st.error());
  }
  return std::unique_ptr<Peripheral>(std::move(p));
}

// Has the stack know a device again that it forgot since a scan heard it:
// through Adapter1.ConnectDevice where the stack offers it, else by
// scanning briefly. Answers the device's object path.
base::Result<std::string> Core::Recreate(const std::string& id) {
  std::string type;
  {
    std::lock_guard lock(mu_);
    type = addrs_[id];
  }
  try {
    sdbus::ObjectPath made;
    Props params{{"Address", sdbus::Variant(id)},
                 {"AddressType", sdbus::Variant(type.empty() ? std::string("public") : type)}};
    AdapterProxy()
        ->callMethod("ConnectDevice")
        .onInterface(kAdapter)
        .withTimeout(options_.connectTimeout)
        .withArguments(params)
        .storeResultsTo(made);
    return std::string(made);
  } catch (const sdbus::Error& e) {
    const auto& name = e.getName();
    if (name == "org.bluez.Error.AlreadyExists") {
      if (auto path = DevicePath(id)) return *path;
    } else if (name != "org.freedesktop.DBus.Error.UnknownMethod" &&
               name != "org.bluez.Error.NotSupported") {
      if (TimedOut(e)) return Fail("connection timed out");
      return Fail(base::Errorf("connect: {}", Text(e)));
    }
  }
  auto [ctx, stop] =
      base::Context::WithTimeout(base::Context::Background(), options_.rescanTimeout);
  auto st = Scan(ctx, [&, stop = stop](const Advert& a) {
    if (a.id == id) stop();
  });
  stop();
  if (!st) return Fail(st.error());
  if (auto path = DevicePath(id)) return *path;
  return Fail(DeviceNotFound());
}

// Device1.Connect. While another attempt on the device runs (one whose
// caller gave up, say) the stack answers InProgress: wait for that link.
base::Status Core::ConnectDevice(const std::string& path) {
  auto device = sdbus::createProxy(*bus_, kBluez, path);
  auto deadline = SteadyClock::now() + options_.connectTimeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return Fail("connection timed out");
    try {
      device->callMethod("Connect").onInterface(kDevice).withTimeout(left);
      return {};
    } catch (const sdbus::Error& e) {
      if (e.getName() == "org.bluez.Error.AlreadyConnected") return {};
      if (TimedOut(e)) return Fail("connection timed out");
      if (e.getName() == "org.freedesktop.DBus.Error.UnknownObject" ||
          e.getName() == "org.freedesktop.DBus.Error.UnknownMethod") {
        return Fail(base::Errorf("connect: {}", Text(e)).WithCode(kObjectGone));
      }
      if (e.getName() != "org.bluez.Error.InProgress") {
        return Fail(base::Errorf("connect: {}", Text(e)));
      }
    }
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, std::min<SteadyClock::duration>(kConnectRetry, left),
                          [&] { return devices_[path].connected; })) {
      return {};
    }
  }
}

base::Status Core::Disconnect(const std::string& path) {
  try {
    auto device = sdbus::createProxy(*bus_, kBluez, path);
    device->callMethod("Disconnect").onInterface(kDevice);
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("disconnect: {}", Text(e)));
  }
  return {};
}

bool Core::RemoveLink(uint64_t link) {
  std::lock_guard lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end()) return false;
  std::string id = it->second.id;
  links_.erase(it);
  return std::any_of(links_.begin(), links_.end(),
                     [&](const auto& kv) { return kv.second.id == id; });
}

void Core::SetNotify(uint64_t link, const std::string& path, Peripheral::NotifyFn fn) {
  std::lock_guard lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  if (fn) {
    it->second.notify[path] = std::move(fn);
  } else {
    it->second.notify.erase(path);
  }
}

// Waits until the stack has resolved the device's services.
base::Status Core::WaitResolved(const std::string& path) {
  try {
    auto device = sdbus::createProxy(*bus_, kBluez, path);
    sdbus::Variant v;
    device->callMethod("Get")
        .onInterface(kProperties)
        .withArguments(std::string(kDevice), std::string("ServicesResolved"))
        .storeResultsTo(v);
    if (v.containsValueOfType<bool>() && v.get<bool>()) return {};
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("discover services: {}", Text(e)));
  }
  std::unique_lock lock(mu_);
  bool ok = changed_.wait_for(lock, options_.connectTimeout, [&] {
    auto it = devices_.find(path);
    return it == devices_.end() || it->second.resolved || !it->second.connected;
  });
  if (!ok) return Fail("discover services: timed out");
  auto it = devices_.find(path);
  if (it == devices_.end() || !it->second.resolved) {
    return Fail("discover services: bluetooth disconnected");
  }
  return {};
}

base::Status Core::Discover(BluezPeripheral& p) {
  if (auto st = WaitResolved(p.path_); !st) return st;
  Managed objects;
  try {
    auto root = sdbus::createProxy(*bus_, kBluez, "/");
    root->callMethod("GetManagedObjects").onInterface(kObjectManager).storeResultsTo(objects);
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("discover services: {}", Text(e)));
  }
  std::string prefix = p.path_ + "/";
  for (const auto& [path, ifaces] : objects) {  // paths sort in handle order
    if (!path.starts_with(prefix) || !ifaces.contains(kService)) continue;
    // Discover the service's characteristics; a service that fails is left out.
    Props service;
    std::vector<std::pair<std::string, Props>> chars;
    try {
      auto proxy = sdbus::createProxy(*bus_, kBluez, path);
      proxy->callMethod("GetAll")
          .onInterface(kProperties)
          .withArguments(std::string(kService))
          .storeResultsTo(service);
      for (const auto& [cpath, cifaces] : objects) {
        auto it = cifaces.find(kChar);
        if (it == cifaces.end() || Prop<sdbus::ObjectPath>(it->second, "Service") != path) {
          continue;
        }
        Props props;
        auto c = sdbus::createProxy(*bus_, kBluez, cpath);
        c->callMethod("GetAll")
            .onInterface(kProperties)
            .withArguments(std::string(kChar))
            .storeResultsTo(props);
        chars.emplace_back(cpath, std::move(props));
      }
    } catch (const sdbus::Error&) {
      continue;
    }
    std::string uuid = Lower(Prop<std::string>(service, "UUID").value_or(""));
    p.services_.push_back(uuid);
    for (auto& [cpath, props] : chars) {
      BluezPeripheral::Char c;
      c.path = cpath;
      c.flags = Prop<std::vector<std::string>>(props, "Flags").value_or(std::vector<std::string>{});
      c.proxy = sdbus::createProxy(*bus_, kBluez, cpath);
      p.chars_[Key(uuid, Prop<std::string>(props, "UUID").value_or(""))] = std::move(c);
      if (auto mtu = Prop<uint16_t>(props, "MTU"); mtu && *mtu > 0) {
        p.mtu_ = std::max(p.mtu_, static_cast<int>(*mtu));
      }
    }
  }
  return {};
}

// The read goes out asynchronously so that its answer is handled on the
// bus's thread in order with the signals, where its echo is recognised.
base::Result<std::string> Core::ReadValue(sdbus::IProxy& chr, const std::string& path) {
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto done = answer->get_future();
  {
    std::lock_guard lock(mu_);
    reads_[path].inflight++;
  }
  try {
    chr.callMethodAsync("ReadValue")
        .onInterface(kChar)
        .withArguments(Props{})
        .uponReplyInvoke([this, path, answer](const sdbus::Error* err, std::vector<uint8_t> value) {
          if (err) {
            OnReadAnswer(path, nullptr);
            answer->set_value(Fail(base::Errorf("read: {}", Text(*err))));
            return;
          }
          std::string data(value.begin(), value.end());
          OnReadAnswer(path, &data);
          answer->set_value(std::move(data));
        });
  } catch (const sdbus::Error& e) {
    OnReadAnswer(path, nullptr);
    return Fail(base::Errorf("read: {}", Text(e)));
  }
  return done.get();  // the bus ends the call at its own timeout
}

// ---- The peripheral ----

BluezPeripheral::~BluezPeripheral() {
  if (!closed_) core_->RemoveLink(link_);
}

base::Result<BluezPeripheral::Char*> BluezPeripheral::Find(std::string_view service,
                                                           std::string_view chr) {
  auto it = chars_.find(Key(service, chr));
  if (it == chars_.end()) return Fail(base::Errorf("characteristic {} not found", chr));
  return &it->second;
}

base::Result<std::string> BluezPeripheral::Read(std::string_view service, std::string_view chr) {
  auto c = Find(service, chr);
  if (!c) return Fail(c.error());
  auto value = core_->ReadValue(*(*c)->proxy, (*c)->path);
  if (value && value->size() > kMaxRead) value->resize(kMaxRead);
  return value;
}

base::Status BluezPeripheral::Write(std::string_view service, std::string_view chr,
                                    std::string_view data) {
  auto c = Find(service, chr);
  if (!c) return Fail(c.error());
  const auto& flags = (*c)->flags;
  if (std::find(flags.begin(), flags.end(), "write") == flags.end()) {
    return Fail(base::Errorf("characteristic {} does not support write with response", chr));
  }
  std::vector<uint8_t> value(data.begin(), data.end());
  try {
    (*c)->proxy->callMethod("WriteValue")
        .onInterface(kChar)
        .withArguments(value, Props{{"type", sdbus::Variant(std::string("request"))}});
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("write: {}", Text(e)));
  }
  return {};
}

base::Status BluezPeripheral::Subscribe(std::string_view service, std::string_view chr,
                                        NotifyFn fn) {
  auto c = Find(service, chr);
  if (!c) return Fail(c.error());
  core_->SetNotify(link_, (*c)->path, std::move(fn));
  try {
    (*c)->proxy->callMethod("StartNotify").onInterface(kChar);
  } catch (const sdbus::Error& e) {
    if (e.getName() == "org.bluez.Error.InProgress") return {};  // already notifying
    core_->SetNotify(link_, (*c)->path, nullptr);
    return Fail(base::Errorf("subscribe: {}", Text(e)));
  }
  return {};
}

base::Status BluezPeripheral::Close() {
  if (closed_) return {};
  closed_ = true;
  // First forget the link, so that its disconnect report calls nobody back;
  // a device that a newer link owns stays connected.
  if (core_->RemoveLink(link_)) return {};
  return core_->Disconnect(path_);
}

class BluezRadio : public Radio {
 public:
  explicit BluezRadio(Options options) : core_(std::make_shared<Core>(options)) {}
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
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<Radio> NewRadio(Options options) { return std::make_unique<BluezRadio>(options); }

}  // namespace ble::native
