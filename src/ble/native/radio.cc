#include "ble/native/radio.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace ble::native {

namespace {

using base::Error;
using base::Fail;

constexpr char kBluez[] = "org.bluez";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kChar[] = "org.bluez.GattCharacteristic1";

using Props = std::map<std::string, sdbus::Variant>;
using Managed = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;

std::string Text(const sdbus::Error& e) {
  return e.getMessage().empty() ? e.getName() : e.getMessage();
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
  std::string name;
  int rssi = 0;
  std::vector<std::string> uuids;
  bool connected = false;
  bool resolved = false;  // services resolved
};

class Core;

class BluezPeripheral : public Peripheral {
 public:
  struct Char {
    std::string path;
    std::vector<std::string> flags;
    std::unique_ptr<sdbus::IProxy> proxy;
  };

  BluezPeripheral(std::shared_ptr<Core> core, std::string id, std::string path)
      : core_(std::move(core)), id_(std::move(id)), path_(std::move(path)) {}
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
  void Forget();

  std::shared_ptr<Core> core_;
  std::string id_;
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
  base::Status Scan(const base::Context& ctx, const Radio::FoundFn& found);
  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx, const std::string& id,
                                                    Radio::GoneFn gone);

  sdbus::IConnection& bus() { return *bus_; }
  void SetNotify(const std::string& path, Peripheral::NotifyFn fn) {
    std::lock_guard lock(mu_);
    if (fn) {
      notify_[path] = std::move(fn);
    } else {
      notify_.erase(path);
    }
  }
  void ForgetGone(const std::string& id) {
    std::lock_guard lock(mu_);
    gone_.erase(id);
  }

 private:
  base::Status Start();
  void OnPropertiesChanged(sdbus::Message& msg);
  void OnInterfacesAdded(sdbus::Message& msg);
  void OnDevice(const std::string& path, const Props& props, bool added);
  base::Result<std::unique_ptr<Peripheral>> ConnectNow(const std::string& id,
                                                       const std::string& path, Radio::GoneFn gone);
  base::Status WaitResolved(const std::string& path);
  base::Status Discover(BluezPeripheral& p);

  const Options options_;
  std::mutex enableMu_;     // serialises Enable
  std::mutex discoveryMu_;  // serialises starting and stopping discovery
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IProxy> adapter_;
  std::vector<sdbus::Slot> slots_;
  bool looping_ = false;

  // mu_ guards what follows; never held while calling the bus or a callback.
  std::mutex mu_;
  std::condition_variable changed_;  // device properties changed
  bool ready_ = false;
  std::map<std::string, std::string> addrs_;   // id text -> device object path
  std::map<std::string, Radio::GoneFn> gone_;  // id text -> disconnect callback
  std::map<std::string, DeviceInfo> devices_;  // by object path
  struct Scanner {
    base::Context ctx;
    Radio::FoundFn found;
  };
  std::list<Scanner> scanners_;
  std::map<std::string, Peripheral::NotifyFn> notify_;  // characteristic path -> callback
};

// ---- Enabling ----

base::Status Core::Enable() {
  std::lock_guard enable(enableMu_);
  {
    std::lock_guard lock(mu_);
    if (ready_) return {};
  }
  auto st = Start();
  if (!st) return st;
  std::lock_guard lock(mu_);
  ready_ = true;
  return {};
}

base::Status Core::Start() {
  try {
    if (!bus_) bus_ = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("bluetooth service unreachable: {}", Text(e)));
  }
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
    adapter_ = sdbus::createProxy(*bus_, kBluez, adapterPath);
    adapter_->callMethod("Set")
        .onInterface(kProperties)
        .withArguments(std::string(kAdapter), std::string("Powered"), sdbus::Variant(true));
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("power on bluetooth adapter: {}", Text(e)));
  }
  try {
    if (slots_.empty()) {
      slots_.push_back(bus_->addMatch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
          "member='PropertiesChanged'",
          [this](sdbus::Message& m) { OnPropertiesChanged(m); }));
      slots_.push_back(bus_->addMatch(
          "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
          "member='InterfacesAdded'",
          [this](sdbus::Message& m) { OnInterfacesAdded(m); }));
    }
    if (!looping_) {
      bus_->enterEventLoopAsync();
      looping_ = true;
    }
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("watch bluetooth signals: {}", Text(e)));
  }
  for (const auto& [path, ifaces] : objects) {
    if (auto it = ifaces.find(kDevice); it != ifaces.end()) OnDevice(path, it->second, false);
  }
  return {};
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
  if (iface != kChar) return;
  auto value = Prop<std::vector<uint8_t>>(changed, "Value");
  if (!value) return;
  Peripheral::NotifyFn fn;
  {
    std::lock_guard lock(mu_);
    auto it = notify_.find(path);
    if (it == notify_.end()) return;
    fn = it->second;
  }
  fn(std::string(value->begin(), value->end()));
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

// Folds a device's properties into what is known and reports an
// advertisement to running scans, or a lost link to its connection.
void Core::OnDevice(const std::string& path, const Props& props, bool added) {
  Radio::GoneFn gone;
  Advert advert;
  std::vector<Radio::FoundFn> found;
  {
    std::lock_guard lock(mu_);
    DeviceInfo& d = devices_[path];
    if (auto v = Prop<std::string>(props, "Address")) d.address = Upper(*v);
    if (auto v = Prop<std::string>(props, "Name")) d.name = *v;
    if (auto v = Prop<int16_t>(props, "RSSI")) d.rssi = *v;
    if (auto v = Prop<std::vector<std::string>>(props, "UUIDs")) d.uuids = *v;
    if (auto v = Prop<bool>(props, "ServicesResolved")) d.resolved = *v;
    if (auto v = Prop<bool>(props, "Connected")) {
      d.connected = *v;
      if (!*v) {
        d.resolved = false;
        if (auto it = gone_.find(d.address); it != gone_.end()) {
          gone = std::move(it->second);
          gone_.erase(it);
        }
      }
    }
    changed_.notify_all();

    // An advertisement: the device was heard (a fresh RSSI) or told us more.
    bool heard = props.contains("RSSI") ||
                 (!added && (props.contains("Name") || props.contains("UUIDs") ||
                             props.contains("ManufacturerData") || props.contains("ServiceData")));
    if (heard && !d.address.empty() && !scanners_.empty()) {
      addrs_[d.address] = path;
      advert = Advert{d.address, d.name, d.rssi, {}};
      for (const auto& u : d.uuids) advert.services.push_back(Lower(u));
      for (const auto& s : scanners_) {
        if (!s.ctx.Done()) found.push_back(s.found);
      }
    }
  }
  if (gone) gone();
  for (const auto& f : found) f(advert);
}

// ---- Scanning ----

base::Status Core::Scan(const base::Context& ctx, const Radio::FoundFn& found) {
  {
    std::lock_guard lock(mu_);
    if (!ready_) return Fail("bluetooth adapter not enabled");
  }
  std::list<Scanner>::iterator self;
  {
    std::lock_guard discovery(discoveryMu_);
    bool first;
    {
      std::lock_guard lock(mu_);
      first = scanners_.empty();
      self = scanners_.insert(scanners_.end(), Scanner{ctx, found});
    }
    if (first) {
      try {
        std::map<std::string, sdbus::Variant> filter{
            {"Transport", sdbus::Variant(std::string("le"))},
            {"DuplicateData", sdbus::Variant(true)}};
        adapter_->callMethod("SetDiscoveryFilter").onInterface(kAdapter).withArguments(filter);
        adapter_->callMethod("StartDiscovery").onInterface(kAdapter);
      } catch (const sdbus::Error& e) {
        if (e.getName() != "org.bluez.Error.InProgress") {
          std::lock_guard lock(mu_);
          scanners_.erase(self);
          return Fail(base::Errorf("start scan: {}", Text(e)));
        }
      }
    }
  }
  ctx.Wait();
  std::lock_guard discovery(discoveryMu_);
  bool last;
  {
    std::lock_guard lock(mu_);
    scanners_.erase(self);
    last = scanners_.empty();
  }
  if (last) {
    try {
      adapter_->callMethod("StopDiscovery").onInterface(kAdapter);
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
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return Fail("bluetooth adapter not enabled");
    auto it = addrs_.find(Upper(id));
    if (it == addrs_.end()) return Fail(DeviceNotFound());
    path = it->second;
  }
  auto pending = std::make_shared<Pending>();
  auto [waitCtx, wake] = base::Context::WithCancel(ctx);
  pending->wake = wake;
  std::thread([core = shared_from_this(), pending, id = Upper(id), path, gone = std::move(gone)] {
    auto r = core->ConnectNow(id, path, gone);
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

base::Result<std::unique_ptr<Peripheral>> Core::ConnectNow(const std::string& id,
                                                           const std::string& path,
                                                           Radio::GoneFn gone) {
  auto device = sdbus::createProxy(*bus_, kBluez, path);
  try {
    device->callMethod("Connect").onInterface(kDevice).withTimeout(options_.connectTimeout);
  } catch (const sdbus::Error& e) {
    // Abort an attempt the adapter may still be making.
    try {
      device->callMethod("Disconnect").onInterface(kDevice);
    } catch (const sdbus::Error&) {
    }
    if (e.getName() == "org.freedesktop.DBus.Error.NoReply" ||
        e.getName() == "org.freedesktop.DBus.Error.Timeout" ||
        e.getName() == "System.Error.ETIMEDOUT") {
      return Fail("connection timed out");
    }
    return Fail(base::Errorf("connect: {}", Text(e)));
  }
  {
    std::lock_guard lock(mu_);
    gone_[id] = std::move(gone);
  }
  auto p = std::make_unique<BluezPeripheral>(shared_from_this(), id, path);
  if (auto st = Discover(*p); !st) {
    ForgetGone(id);
    try {
      device->callMethod("Disconnect").onInterface(kDevice);
    } catch (const sdbus::Error&) {
    }
    return Fail(st.error());
  }
  return std::unique_ptr<Peripheral>(std::move(p));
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
    const DeviceInfo& d = devices_[path];
    return d.resolved || !d.connected;
  });
  if (!ok) return Fail("discover services: timed out");
  if (!devices_[path].resolved) return Fail("discover services: bluetooth disconnected");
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

// ---- The peripheral ----

BluezPeripheral::~BluezPeripheral() { Forget(); }

void BluezPeripheral::Forget() {
  core_->ForgetGone(id_);
  for (const auto& [key, c] : chars_) core_->SetNotify(c.path, nullptr);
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
  std::vector<uint8_t> value;
  try {
    (*c)->proxy->callMethod("ReadValue")
        .onInterface(kChar)
        .withArguments(Props{})
        .storeResultsTo(value);
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("read: {}", Text(e)));
  }
  if (value.size() > kMaxRead) value.resize(kMaxRead);
  return std::string(value.begin(), value.end());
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
  core_->SetNotify((*c)->path, std::move(fn));
  try {
    (*c)->proxy->callMethod("StartNotify").onInterface(kChar);
  } catch (const sdbus::Error& e) {
    if (e.getName() == "org.bluez.Error.InProgress") return {};  // already notifying
    core_->SetNotify((*c)->path, nullptr);
    return Fail(base::Errorf("subscribe: {}", Text(e)));
  }
  return {};
}

base::Status BluezPeripheral::Close() {
  if (closed_) return {};
  closed_ = true;
  // First forget the link, so that its disconnect report calls nobody back.
  Forget();
  try {
    auto device = sdbus::createProxy(core_->bus(), kBluez, path_);
    device->callMethod("Disconnect").onInterface(kDevice);
  } catch (const sdbus::Error& e) {
    return Fail(base::Errorf("disconnect: {}", Text(e)));
  }
  return {};
}

class BluezRadio : public Radio {
 public:
  explicit BluezRadio(Options options) : core_(std::make_shared<Core>(options)) {}
  base::Status Enable() override { return core_->Enable(); }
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
