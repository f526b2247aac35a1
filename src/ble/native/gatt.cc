// GATT on an open link: discovering services and characteristics, reads
// (whose echoes the signals recognise), writes and notifications.
#include <algorithm>
#include <future>

#include "base/strings.h"
#include "ble/native/bluez.h"

namespace ble::native {

namespace {

// Lowercases both UUIDs, so a lookup matches in any letter case: ("0000FFF0-…", "0000FFF1-…") and
// ("0000fff0-…", "0000fff1-…") both give "0000fff0-…/0000fff1-…".
std::string Key(std::string_view service, std::string_view chr) {
  return base::AsciiLower(service) + "/" + base::AsciiLower(chr);
}

}  // namespace

// Waits until the stack has resolved the device's services.
base::Status BluezCore::WaitResolved(const std::string& path) {
  // Asks the stack directly first and returns at once when the flag is already set; a missing or
  // non-bool value counts as not resolved and falls through to the wait.
  ASSIGN_OR_RETURN(bool resolved, BusCall("discover services", [&] {
                     sdbus::Variant v;
                     sdbus::createProxy(*bus_, kBluez, path)
                         ->callMethod("Get")
                         .onInterface(kProperties)
                         .withArguments(std::string(kDevice), std::string("ServicesResolved"))
                         .storeResultsTo(v);
                     return v.containsValueOfType<bool>() && v.get<bool>();
                   }));
  if (resolved) return {};
  // Sleeps on changed_ under mu_ until the device's entry is gone, marked resolved or no longer
  // connected; the predicate is checked only when changed_ is notified or connectTimeout runs out.
  std::unique_lock lock(mu_);
  bool ok = changed_.wait_for(lock, options_.connectTimeout, [&] {
    auto it = devices_.find(path);
    return it == devices_.end() || it->second.resolved || !it->second.connected;
  });
  if (!ok) return base::Fail("discover services: timed out");
  // After waking, a vanished entry and an entry that stopped being connected before resolving both
  // report a disconnect rather than a timeout.
  auto it = devices_.find(path);
  if (it == devices_.end() || !it->second.resolved) {
    return base::Fail("discover services: bluetooth disconnected");
  }
  return {};
}

base::Status BluezCore::Discover(BluezPeripheral& p) {
  RETURN_IF_FAILED(WaitResolved(p.path_));
  // One snapshot of all managed objects serves both the service scan here and each AddService's
  // characteristic scan.
  ASSIGN_OR_RETURN(Managed objects, ManagedObjects("discover services"));
  // The trailing "/" keeps objects of another device whose path only begins with the same
  // characters, such as ".../dev_10" for ".../dev_1", from being taken as this device's services.
  std::string prefix = p.path_ + "/";
  for (const auto& [path, ifaces] : objects) {  // paths sort in handle order
    if (path.starts_with(prefix) && ifaces.contains(kService)) AddService(p, path, objects);
  }
  return {};
}

// Adds one service and its characteristics to `p`; a service whose
// properties cannot be read is left out.
void BluezCore::AddService(BluezPeripheral& p, const sdbus::ObjectPath& path,
                           const Managed& objects) {
  // Both GetAll steps run inside one BusCall, so a failure on the service or on any of its
  // characteristics leaves found empty and drops the whole service.
  struct Found {
    Props service;
    std::vector<std::pair<std::string, Props>> chars;
  };
  auto found = BusCall("discover service", [&] {
    Found f;
    sdbus::createProxy(*bus_, kBluez, path)
        ->callMethod("GetAll")
        .onInterface(kProperties)
        .withArguments(std::string(kService))
        .storeResultsTo(f.service);
    // Walks the whole snapshot for characteristics whose Service property is this service's path;
    // objects of other interfaces are skipped.
    for (const auto& [cpath, cifaces] : objects) {
      auto it = cifaces.find(kChar);
      if (it == cifaces.end() || Prop<sdbus::ObjectPath>(it->second, "Service") != path) continue;
      Props props;
      sdbus::createProxy(*bus_, kBluez, cpath)
          ->callMethod("GetAll")
          .onInterface(kProperties)
          .withArguments(std::string(kChar))
          .storeResultsTo(props);
      f.chars.emplace_back(cpath, std::move(props));
    }
    return f;
  });
  if (!found) return;
  // A service without a UUID property is still listed, under the empty string, and its
  // characteristics are keyed under it.
  std::string uuid = base::AsciiLower(Prop<std::string>(found->service, "UUID").value_or(""));
  p.services_.push_back(uuid);
  for (auto& [cpath, props] : found->chars) {
    BluezPeripheral::Char c;
    c.path = cpath;
    // Missing Flags leave an empty list, which makes Write refuse that characteristic.
    c.flags = Prop<std::vector<std::string>>(props, "Flags").value_or(std::vector<std::string>{});
    c.proxy = sdbus::createProxy(*bus_, kBluez, cpath);
    // Assignment into chars_ means a second characteristic with the same UUID in the same service
    // replaces the first.
    p.chars_[Key(uuid, Prop<std::string>(props, "UUID").value_or(""))] = std::move(c);
    // The link's MTU becomes the largest nonzero MTU of any characteristic; absent or zero values
    // leave mtu_ as it was.
    if (auto mtu = Prop<uint16_t>(props, "MTU"); mtu && *mtu > 0) {
      p.mtu_ = std::max(p.mtu_, static_cast<int>(*mtu));
    }
  }
}

// The read goes out asynchronously so that its answer is handled on the
// bus's thread in order with the signals, where its echo is recognised.
base::Result<std::string> BluezCore::ReadValue(sdbus::IProxy& chr, const std::string& path) {
  // The reply callback holds its own reference to the promise, so it can set the value regardless
  // of this frame.
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto done = answer->get_future();
  {
    std::lock_guard lock(mu_);
    // The in-flight count rises before the request is sent; every outcome (error reply, value
    // reply, failed send) then calls OnReadAnswer exactly once to settle it.
    reads_[path].inflight++;
  }
  auto sent = BusCall("read", [&] {
    chr.callMethodAsync("ReadValue")
        .onInterface(kChar)
        .withArguments(Props{})
        .uponReplyInvoke([this, path, answer](const sdbus::Error* err, std::vector<uint8_t> value) {
          if (err) {
            OnReadAnswer(path, nullptr);
            answer->set_value(base::Fail(BusError("read", *err)));
            return;
          }
          std::string data(value.begin(), value.end());
          // The answer is recorded before the promise is set, so that bookkeeping is complete when
          // the waiting caller resumes.
          OnReadAnswer(path, &data);
          answer->set_value(std::move(data));
        });
  });
  if (!sent) {
    OnReadAnswer(path, nullptr);
    return base::Fail(sent.error());
  }
  // Blocks the calling thread until the reply callback on the bus thread fulfils the promise.
  return done.get();  // the bus ends the call at its own timeout
}

// ---- The peripheral ----

BluezPeripheral::~BluezPeripheral() {
  // Close sets closed_ after dealing with the link itself, so a closed peripheral is not removed a
  // second time here.
  if (!closed_) core_->RemoveLink(link_);
}

base::Result<BluezPeripheral::Char*> BluezPeripheral::Find(std::string_view service,
                                                           std::string_view chr) {
  auto it = chars_.find(Key(service, chr));
  // The message quotes chr as the caller wrote it, not in lower case.
  if (it == chars_.end()) return base::Fail(base::Errorf("characteristic {} not found", chr));
  return &it->second;
}

base::Result<std::string> BluezPeripheral::Read(std::string_view service, std::string_view chr) {
  ASSIGN_OR_RETURN(Char * c, Find(service, chr));
  auto value = core_->ReadValue(*c->proxy, c->path);
  // Values longer than kMaxRead (512) are cut to 512 bytes; shorter ones pass unchanged.
  if (value && value->size() > kMaxRead) value->resize(kMaxRead);
  return value;
}

base::Status BluezPeripheral::Write(std::string_view service, std::string_view chr,
                                    std::string_view data) {
  ASSIGN_OR_RETURN(Char * c, Find(service, chr));
  // Only the "write" flag qualifies; a characteristic flagged only "write-without-response" is
  // refused before anything reaches the bus.
  if (std::find(c->flags.begin(), c->flags.end(), "write") == c->flags.end()) {
    return base::Fail(base::Errorf("characteristic {} does not support write with response", chr));
  }
  std::vector<uint8_t> value(data.begin(), data.end());
  // The "request" type asks the stack for a write with response.
  return BusCall("write", [&] {
    c->proxy->callMethod("WriteValue")
        .onInterface(kChar)
        .withArguments(value, Props{{"type", sdbus::Variant(std::string("request"))}});
  });
}

base::Status BluezPeripheral::Subscribe(std::string_view service, std::string_view chr,
                                        NotifyFn fn) {
  ASSIGN_OR_RETURN(Char * c, Find(service, chr));
  // The callback is registered before StartNotify, so a notification sent right after starting
  // finds it; it is removed again only on a failure other than kBusInProgress, which counts as
  // success and keeps the new callback.
  core_->SetNotify(link_, c->path, std::move(fn));
  auto st = BusCall("subscribe", [&] { c->proxy->callMethod("StartNotify").onInterface(kChar); });
  if (!st && st.error().Is(kBusInProgress)) return {};  // already notifying
  if (!st) core_->SetNotify(link_, c->path, nullptr);
  return st;
}

base::Status BluezPeripheral::Close() {
  // A repeated Close returns success without touching the core again.
  if (closed_) return {};
  closed_ = true;
  // First forget the link, so that its disconnect report calls nobody back;
  // a device that a newer link owns stays connected.
  if (core_->RemoveLink(link_)) return {};
  return core_->Disconnect(path_);
}

}  // namespace ble::native
