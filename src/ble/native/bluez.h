// Inside the native radio (this package only): BlueZ's names, the one place
// where a failed bus call becomes a base::Error, and the state shared by the
// radio, its peripherals and its connecting threads. The work is split by
// topic: adapter.cc (enabling, discovery), signals.cc (what BlueZ reports),
// connect.cc (links), gatt.cc (services, reads, writes, notifications).
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ble/native/radio.h"

namespace ble::native {

using SteadyClock = std::chrono::steady_clock;

inline constexpr char kBluez[] = "org.bluez";
inline constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
inline constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";
inline constexpr char kAdapter[] = "org.bluez.Adapter1";
inline constexpr char kDevice[] = "org.bluez.Device1";
inline constexpr char kService[] = "org.bluez.GattService1";
inline constexpr char kChar[] = "org.bluez.GattCharacteristic1";

// How long the signal of a changed Value may trail the answer to our read
// and still be taken for its echo.
inline constexpr std::chrono::milliseconds kEchoWindow{1000};
// How often a connect re-asks while another attempt on the device runs.
inline constexpr std::chrono::milliseconds kConnectRetry{200};

// The device object went away under a connect: the stack forgot the device.
inline constexpr base::Code kObjectGone{"ble.object_gone"};

// The bus failures the radio tells apart, as the codes of BusCall's failures.
inline constexpr base::Code kBusTimedOut{"ble.bus_timed_out"};
inline constexpr base::Code kBusInProgress{"ble.bus_in_progress"};
inline constexpr base::Code kBusAlreadyExists{"ble.bus_already_exists"};
inline constexpr base::Code kBusAlreadyConnected{"ble.bus_already_connected"};
inline constexpr base::Code kBusUnknownObject{"ble.bus_unknown_object"};
inline constexpr base::Code kBusUnknownMethod{"ble.bus_unknown_method"};
inline constexpr base::Code kBusNotSupported{"ble.bus_not_supported"};

// "context: what the bus said", coded when the radio acts on the bus's
// error name.
base::Error BusError(std::string_view context, const sdbus::Error& e);

// Runs one or more bus calls; an sdbus exception becomes BusError(context).
template <typename Fn>
base::Result<std::invoke_result_t<Fn&>> BusCall(std::string_view context, Fn&& call) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const sdbus::Error& e) {
    return base::Fail(BusError(context, e));
  }
}

// Reads a signal's arguments; false for a signal that does not carry them.
template <typename... T>
bool Unpack(sdbus::Message& msg, T&... out) {
  return BusCall("read signal", [&] { (msg >> ... >> out); }).has_value();
}

using Props = std::map<std::string, sdbus::Variant>;
using Managed = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;

template <typename T>
std::optional<T> Prop(const Props& props, const char* name) {
  auto it = props.find(name);
  if (it == props.end() || !it->second.template containsValueOfType<T>()) return std::nullopt;
  return it->second.template get<T>();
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
struct OpenLink {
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

class BluezCore;

class BluezPeripheral : public Peripheral {
 public:
  struct Char {
    std::string path;
    std::vector<std::string> flags;
    std::unique_ptr<sdbus::IProxy> proxy;
  };

  BluezPeripheral(std::shared_ptr<BluezCore> core, uint64_t link, std::string path)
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
  friend class BluezCore;
  base::Result<Char*> Find(std::string_view service, std::string_view chr);

  std::shared_ptr<BluezCore> core_;
  uint64_t link_;
  std::string path_;
  std::vector<std::string> services_;
  std::map<std::string, Char> chars_;
  int mtu_ = kMinMTU;
  bool closed_ = false;
};

// The state shared by the radio, its peripherals and its connecting threads.
class BluezCore : public std::enable_shared_from_this<BluezCore> {
 public:
  explicit BluezCore(NativeOptions options) : options_(options) {}
  ~BluezCore();

  // adapter.cc
  base::Status Enable();
  base::Status Health();
  base::Status Scan(const base::Context& ctx, const Radio::FoundFn& found);

  // connect.cc
  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx, const std::string& id,
                                                    Radio::GoneFn gone);
  void SetNotify(uint64_t link, const std::string& path, Peripheral::NotifyFn fn);
  // Forgets a link; true when another link still owns its device.
  bool RemoveLink(uint64_t link);
  base::Status Disconnect(const std::string& path);

  // gatt.cc
  base::Result<std::string> ReadValue(sdbus::IProxy& chr, const std::string& path);

 private:
  struct Scanner {
    base::Context ctx;
    std::function<void()> cancel;
    Radio::FoundFn found;
    std::optional<base::Error> lost;  // why the scan ended early
  };

  // adapter.cc
  base::Status Start();
  base::Status Watch();
  void Refresh(const Managed& objects);
  void Lose(base::Error reason, bool poweredOff);
  std::unique_ptr<sdbus::IProxy> AdapterProxy();
  base::Result<Managed> ManagedObjects(std::string_view context);
  base::Status StartDiscovery();
  void StopDiscovery();

  // signals.cc
  void OnPropertiesChanged(sdbus::Message& msg);
  void OnInterfacesAdded(sdbus::Message& msg);
  void OnInterfacesRemoved(sdbus::Message& msg);
  void OnNameOwnerChanged(sdbus::Message& msg);
  void OnAdapterPowered(const std::string& path, bool powered);
  void OnDevice(const std::string& path, const Props& props, bool added);
  void OnCharValue(const std::string& path, std::string value);
  void OnReadAnswer(const std::string& path, const std::string* value);
  std::vector<Radio::GoneFn> TakeGone(const std::string& id);            // needs mu_
  std::vector<Peripheral::NotifyFn> NotifyFns(const std::string& path);  // needs mu_

  // connect.cc
  base::Result<std::unique_ptr<Peripheral>> ConnectNow(uint64_t link, const std::string& id);
  std::optional<std::string> DevicePath(const std::string& id);
  base::Result<std::string> Recreate(const std::string& id);
  base::Result<std::optional<std::string>> ConnectUnknown(const std::string& id);
  base::Status ConnectDevice(const std::string& path);

  // gatt.cc
  base::Status WaitResolved(const std::string& path);
  base::Status Discover(BluezPeripheral& p);
  void AddService(BluezPeripheral& p, const sdbus::ObjectPath& path, const Managed& objects);

  const NativeOptions options_;
  std::mutex enableMu_;     // serialises Enable
  std::mutex discoveryMu_;  // serialises starting and stopping discovery
  std::unique_ptr<sdbus::IConnection> bus_;
  std::vector<sdbus::Slot> slots_;
  bool looping_ = false;

  // State below is protected by mu_, which is never held while calling the
  // bus or a callback.
  std::mutex mu_;
  std::condition_variable changed_;  // device properties changed
  bool ready_ = false;
  std::optional<base::Error> lost_;  // the service or the adapter went away
  bool poweredOff_ = false;
  std::string adapterPath_;
  std::map<std::string, std::string> addrs_;   // id text -> address type, of every id heard
  std::map<std::string, DeviceInfo> devices_;  // by object path
  std::list<Scanner> scanners_;
  uint64_t lastLink_ = 0;
  std::map<uint64_t, OpenLink> links_;
  std::map<std::string, ReadWatch> reads_;  // by characteristic path
};

}  // namespace ble::native
