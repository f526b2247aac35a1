// Links: connecting to a device a scan heard (having the stack find it again
// when it forgot it), the owner of each link, and disconnecting.
#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "ble/native/bluez.h"

namespace ble::native {

namespace {

using namespace std::chrono_literals;

// Hands one connect attempt's result from its thread to the waiting caller,
// or, once the caller has given up, to the clean-up that closes it.
struct Pending {
  std::mutex mu;
  // State below is protected by mu.
  std::optional<base::Result<std::unique_ptr<Peripheral>>> result;
  bool abandoned = false;
  std::function<void()> wake;  // set before the attempt starts; read-only after
};

}  // namespace

base::Result<std::unique_ptr<Peripheral>> BluezCore::Connect(const base::Context& ctx,
                                                             const std::string& id,
                                                             Radio::GoneFn gone) {
  RETURN_IF_FAILED(Health());
  const std::string device = base::AsciiUpper(id);
  uint64_t link;
  {
    std::lock_guard lock(mu_);
    if (!addrs_.contains(device)) return base::Fail(DeviceNotFound());
    // The attempt owns the device from now on, so that no other link's close
    // ends the connection it is making.
    link = ++lastLink_;
    links_[link] = OpenLink{device, false, std::move(gone), {}};
  }
  auto pending = std::make_shared<Pending>();
  auto [waitCtx, wake] = base::Context::WithCancel(ctx);
  pending->wake = wake;
  std::thread([core = shared_from_this(), pending, link, device] {
    auto r = core->ConnectNow(link, device);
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
  return base::Fail("connection timed out");
}

std::optional<std::string> BluezCore::DevicePath(const std::string& id) {
  std::lock_guard lock(mu_);
  for (const auto& [path, d] : devices_) {
    if (d.present && d.address == id) return path;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<Peripheral>> BluezCore::ConnectNow(uint64_t link,
                                                                const std::string& id) {
  auto fail = [&](const base::Error& err, const std::string& path) {
    // Abort an attempt the adapter may still be making, unless the device
    // is another link's. The attempt's own failure is what the caller hears.
    if (!RemoveLink(link) && !path.empty()) (void)Disconnect(path);
    return base::Fail(err);
  };
  auto path = DevicePath(id);
  base::Status st = base::Fail(kObjectGone, "no device object");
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
    (void)p->Close();  // the discovery's failure is what the caller hears
    return base::Fail(st.error());
  }
  return std::unique_ptr<Peripheral>(std::move(p));
}

// Adapter1.ConnectDevice, which has the stack know a device again, where the
// stack offers it. Answers the device's object path, or nothing when the
// caller should scan for the device instead.
base::Result<std::optional<std::string>> BluezCore::ConnectUnknown(const std::string& id) {
  std::string type;
  {
    std::lock_guard lock(mu_);
    type = addrs_[id];
  }
  auto made = BusCall("connect", [&] {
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
  });
  if (made) return std::optional<std::string>(std::move(*made));
  const base::Error& err = made.error();
  if (err.Is(kBusAlreadyExists)) return DevicePath(id);
  if (err.Is(kBusUnknownMethod) || err.Is(kBusNotSupported)) return std::nullopt;
  if (err.Is(kBusTimedOut)) return base::Fail("connection timed out");
  return base::Fail(err);
}

// Has the stack know a device again that it forgot since a scan heard it:
// through Adapter1.ConnectDevice where the stack offers it, else by
// scanning briefly. Answers the device's object path.
base::Result<std::string> BluezCore::Recreate(const std::string& id) {
  ASSIGN_OR_RETURN(auto made, ConnectUnknown(id));
  if (made) return *made;
  auto [ctx, stop] =
      base::Context::WithTimeout(base::Context::Background(), options_.rescanTimeout);
  auto st = Scan(ctx, [&, stop = stop](const Advert& a) {
    if (a.id == id) stop();
  });
  stop();
  RETURN_IF_FAILED(st);
  if (auto path = DevicePath(id)) return *path;
  return base::Fail(DeviceNotFound());
}

// Device1.Connect. While another attempt on the device runs (one whose
// caller gave up, say) the stack answers InProgress: wait for that link.
base::Status BluezCore::ConnectDevice(const std::string& path) {
  auto device = sdbus::createProxy(*bus_, kBluez, path);
  auto deadline = SteadyClock::now() + options_.connectTimeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return base::Fail("connection timed out");
    auto st = BusCall(
        "connect", [&] { device->callMethod("Connect").onInterface(kDevice).withTimeout(left); });
    if (st || st.error().Is(kBusAlreadyConnected)) return {};
    const base::Error& err = st.error();
    if (err.Is(kBusTimedOut)) return base::Fail("connection timed out");
    if (err.Is(kBusUnknownObject) || err.Is(kBusUnknownMethod)) {
      return base::Fail(err.WithCode(kObjectGone));
    }
    if (!err.Is(kBusInProgress)) return base::Fail(err);
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, std::min<SteadyClock::duration>(kConnectRetry, left),
                          [&] { return devices_[path].connected; })) {
      return {};
    }
  }
}

base::Status BluezCore::Disconnect(const std::string& path) {
  return BusCall("disconnect", [&] {
    sdbus::createProxy(*bus_, kBluez, path)->callMethod("Disconnect").onInterface(kDevice);
  });
}

bool BluezCore::RemoveLink(uint64_t link) {
  std::lock_guard lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end()) return false;
  std::string id = it->second.id;
  links_.erase(it);
  return std::any_of(links_.begin(), links_.end(),
                     [&](const auto& kv) { return kv.second.id == id; });
}

void BluezCore::SetNotify(uint64_t link, const std::string& path, Peripheral::NotifyFn fn) {
  std::lock_guard lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  if (fn) {
    it->second.notify[path] = std::move(fn);
  } else {
    it->second.notify.erase(path);
  }
}

}  // namespace ble::native
