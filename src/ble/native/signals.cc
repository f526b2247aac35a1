// What BlueZ reports, handled on the bus's own thread: device properties and
// advertisements, objects that come and go, the service itself, and changed
// characteristic values (notifications, and the echoes of our own reads).
#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "ble/native/bluez.h"

namespace ble::native {

void BluezCore::OnPropertiesChanged(sdbus::Message& msg) {
  std::string iface;
  Props changed;
  std::vector<std::string> invalidated;
  if (!Unpack(msg, iface, changed, invalidated)) return;
  std::string path = msg.getPath();
  if (iface == kDevice) return OnDevice(path, changed, false);
  if (iface == kAdapter) {
    if (auto powered = Prop<bool>(changed, "Powered")) OnAdapterPowered(path, *powered);
    return;
  }
  if (iface != kChar) return;
  auto value = Prop<std::vector<uint8_t>>(changed, "Value");
  if (!value) return;
  OnCharValue(path, std::string(value->begin(), value->end()));
}

void BluezCore::OnAdapterPowered(const std::string& path, bool powered) {
  {
    std::lock_guard lock(mu_);
    if (path != adapterPath_) return;
    if (powered) {
      poweredOff_ = false;
      return;
    }
  }
  Lose(base::Error("bluetooth adapter powered off"), /*poweredOff=*/true);
}

void BluezCore::OnInterfacesAdded(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  std::map<std::string, Props> ifaces;
  if (!Unpack(msg, path, ifaces)) return;
  if (auto it = ifaces.find(kDevice); it != ifaces.end()) OnDevice(path, it->second, true);
}

void BluezCore::OnInterfacesRemoved(sdbus::Message& msg) {
  sdbus::ObjectPath path;
  std::vector<std::string> ifaces;
  if (!Unpack(msg, path, ifaces)) return;
  auto has = [&](const char* iface) {
    return std::find(ifaces.begin(), ifaces.end(), iface) != ifaces.end();
  };
  if (has(kAdapter)) {
    {
      std::lock_guard lock(mu_);
      if (path != adapterPath_) return;
    }
    return Lose(base::Error("bluetooth adapter removed"), /*poweredOff=*/false);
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

void BluezCore::OnNameOwnerChanged(sdbus::Message& msg) {
  std::string name, oldOwner, newOwner;
  if (!Unpack(msg, name, oldOwner, newOwner)) return;
  // The service ended, or another process took its name over: either way
  // the objects we knew are gone.
  if (name != kBluez || oldOwner.empty()) return;
  Lose(base::Error("bluetooth service stopped"), /*poweredOff=*/false);
}

std::vector<Radio::GoneFn> BluezCore::TakeGone(const std::string& id) {
  std::vector<Radio::GoneFn> gone;
  for (auto& [serial, link] : links_) {
    if (link.id != id || !link.armed) continue;
    link.armed = false;
    if (link.gone) gone.push_back(std::exchange(link.gone, nullptr));
  }
  return gone;
}

std::vector<Peripheral::NotifyFn> BluezCore::NotifyFns(const std::string& path) {
  std::vector<Peripheral::NotifyFn> fns;
  for (const auto& [serial, link] : links_) {
    if (auto it = link.notify.find(path); it != link.notify.end()) fns.push_back(it->second);
  }
  return fns;
}

namespace {

// Folds a device's changed properties into `d`; true when it disconnected.
bool Fold(DeviceInfo& d, const Props& props) {
  d.present = true;
  if (auto v = Prop<std::string>(props, "Address")) d.address = base::AsciiUpper(*v);
  if (auto v = Prop<std::string>(props, "AddressType")) d.addressType = *v;
  if (auto v = Prop<std::string>(props, "Name")) d.name = *v;
  if (auto v = Prop<int16_t>(props, "RSSI")) d.rssi = *v;
  if (auto v = Prop<std::vector<std::string>>(props, "UUIDs")) d.uuids = *v;
  if (auto v = Prop<bool>(props, "ServicesResolved")) d.resolved = *v;
  auto connected = Prop<bool>(props, "Connected");
  if (!connected) return false;
  d.connected = *connected;
  if (*connected) return false;
  d.resolved = false;
  return true;
}

// An advertisement: the device was heard (a fresh RSSI) or told us more.
bool Heard(const Props& props, bool added) {
  return props.contains("RSSI") ||
         (!added && (props.contains("Name") || props.contains("UUIDs") ||
                     props.contains("ManufacturerData") || props.contains("ServiceData")));
}

}  // namespace

// Folds a device's properties into what is known and reports an
// advertisement to running scans, or a lost link to its connections.
void BluezCore::OnDevice(const std::string& path, const Props& props, bool added) {
  std::vector<Radio::GoneFn> gone;
  Advert advert;
  std::vector<Radio::FoundFn> found;
  {
    std::lock_guard lock(mu_);
    DeviceInfo& d = devices_[path];
    if (Fold(d, props)) gone = TakeGone(d.address);
    changed_.notify_all();
    if (Heard(props, added) && !d.address.empty() && !scanners_.empty()) {
      addrs_[d.address] = d.addressType;
      advert = Advert{d.address, d.name, d.rssi, {}};
      for (const auto& u : d.uuids) advert.services.push_back(base::AsciiLower(u));
      for (const auto& s : scanners_) {
        if (!s.ctx.Done()) found.push_back(s.found);
      }
    }
  }
  for (auto& g : gone) g();
  for (const auto& f : found) f(advert);
}

void BluezCore::OnCharValue(const std::string& path, std::string value) {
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
void BluezCore::OnReadAnswer(const std::string& path, const std::string* value) {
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

}  // namespace ble::native
