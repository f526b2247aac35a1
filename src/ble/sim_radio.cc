/*
 * Simulates a Bluetooth radio over a fixed list of devices. Scan reports each device's advert
 * every round and records its id. Connect accepts only an id already heard and returns a
 * peripheral over a copy of that device. The peripheral finds characteristics by lower-cased UUID,
 * truncates reads to 512 bytes and answers writes through the device's onWrite or by echoing.
 * Notifications reach subscribers through a weak pointer to shared link state, so once the link is
 * closed or destroyed they are dropped.
 */
#include "ble/sim_radio.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace ble {

namespace {

using namespace std::chrono_literals;
using base::Fail;

constexpr auto kAdvertEvery = 500ms;
constexpr auto kConnectTime = 200ms;
// Reads return at most this many bytes of a characteristic's value.
constexpr size_t kMaxRead = 512;

// Expands a 16-bit UUID into the Bluetooth base UUID in lower case; 0xfff0 gives
// "0000fff0-0000-1000-8000-00805f9b34fb".
std::string Base16(int n) {
  char buf[40];
  snprintf(buf, sizeof buf, "0000%04x-0000-1000-8000-00805f9b34fb", n);
  return buf;
}

// UUIDs are compared in lower case, so callers may pass any case. The unsigned char cast keeps
// tolower defined for bytes above 0x7F.
std::string Lower(std::string_view in) {
  std::string s(in);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The state of one simulated link; shared so that a notification racing a
// close finds it closed rather than gone.
struct SimLink {
  std::mutex mu;
  bool closed = false;
  std::map<std::string, Peripheral::NotifyFn> subscribers;  // "service/char"
};

class SimPeripheral : public Peripheral {
 public:
  // Each peripheral has its own link state, so subscriptions belong to one connection.
  explicit SimPeripheral(const SimDevice& device)
      : device_(device), link_(std::make_shared<SimLink>()) {}

  std::vector<std::string> Services() override {
    std::vector<std::string> out;
    for (const auto& s : device_.services) out.push_back(s.uuid);
    return out;
  }
  int MTU() override { return device_.mtu; }

  base::Result<std::string> Read(std::string_view service, std::string_view chr) override {
    auto c = Find(service, chr);
    if (!c) return Fail(c.error());
    if (!(*c)->read) return Fail("read: not permitted");
    return (*c)->value.substr(0, kMaxRead);
  }

  base::Status Write(std::string_view service, std::string_view chr,
                     std::string_view data) override {
    auto c = Find(service, chr);
    if (!c) return Fail(c.error());
    if (!(*c)->write) {
      return Fail(base::Errorf("characteristic {} does not support write with response", chr));
    }
    std::string svc = Lower(service);
    // onWrite may keep `notify` after the peripheral is gone; the weak pointer then fails to lock
    // and the notification is dropped.
    std::weak_ptr<SimLink> weak = link_;
    SimNotify notify = [weak, svc](const std::string& from, const std::string& bytes) {
      auto link = weak.lock();
      if (!link) return;
      NotifyFn fn;
      {
        // The subscriber is looked up under the lock but called after it is released. A callback
        // that calls Subscribe or Close would otherwise deadlock on the non-recursive mutex.
        std::lock_guard lock(link->mu);
        if (link->closed) return;
        auto it = link->subscribers.find(svc + "/" + Lower(from));
        if (it == link->subscribers.end()) return;
        fn = it->second;
      }
      fn(bytes);
    };
    if (device_.onWrite) {
      // onWrite receives the lower-cased service and characteristic UUIDs.
      device_.onWrite(svc, Lower(chr), std::string(data), notify);
    } else {
      // Without onWrite, every notifying characteristic of the written service echoes the bytes.
      for (const auto& s : device_.services) {
        if (s.uuid != svc) continue;
        for (const auto& other : s.chars) {
          if (other.notify) notify(other.uuid, std::string(data));
        }
      }
    }
    return {};
  }

  base::Status Subscribe(std::string_view service, std::string_view chr, NotifyFn fn) override {
    auto c = Find(service, chr);
    if (!c) return Fail(c.error());
    if (!(*c)->notify) return Fail("subscribe: notifications not supported");
    std::lock_guard lock(link_->mu);
    // A second subscription to the same characteristic replaces the first.
    link_->subscribers[Lower(service) + "/" + Lower(chr)] = std::move(fn);
    return {};
  }

  base::Status Close() override {
    std::lock_guard lock(link_->mu);
    // After this, notifications from pending or later writes find the link closed and are dropped.
    link_->closed = true;
    link_->subscribers.clear();
    return {};
  }

 private:
  // Returns a pointer into this peripheral's own copy of the device, valid for the peripheral's
  // lifetime.
  base::Result<const SimChar*> Find(std::string_view service, std::string_view chr) {
    for (const auto& s : device_.services) {
      if (s.uuid != Lower(service)) continue;
      for (const auto& c : s.chars) {
        if (c.uuid == Lower(chr)) return &c;
      }
    }
    return Fail(base::Errorf("characteristic {} not found", chr));
  }

  const SimDevice device_;
  std::shared_ptr<SimLink> link_;
};

class SimRadio : public Radio {
 public:
  explicit SimRadio(std::vector<SimDevice> devices) : devices_(std::move(devices)) {}

  base::Status Enable() override { return {}; }

  base::Status Scan(const base::Context& ctx, const FoundFn& found) override {
    // The first round reports at once, and each later round follows a 500 ms sleep, until the
    // context is done.
    for (int round = 0; !ctx.Done(); round++) {
      for (const auto& d : devices_) {
        if (ctx.Done()) break;
        {
          std::lock_guard lock(mu_);
          // The id is recorded before `found` runs, so a connect made from the callback already
          // succeeds.
          heard_.insert(d.advert.id);
        }
        Advert a = d.advert;
        // RSSI cycles over -2..+2 around the advert's value; the work card's -55 is reported as
        // -57, -56, -55, -54, -53, then repeats.
        a.rssi += (round % 5) - 2;  // a little drift, as on air
        found(a);
      }
      ctx.Sleep(kAdvertEvery);
    }
    return {};
  }

  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx, const std::string& id,
                                                    GoneFn) override {
    {
      std::lock_guard lock(mu_);
      // Devices never reported by a scan cannot be connected to, which is checked before the
      // connect delay.
      if (!heard_.contains(id)) return Fail(DeviceNotFound());
    }
    // A context that ends during the 200 ms connect delay gives a timeout.
    if (!ctx.Sleep(kConnectTime)) return Fail("connection timed out");
    for (const auto& d : devices_) {
      if (d.advert.id == id) return std::unique_ptr<Peripheral>(new SimPeripheral(d));
    }
    return Fail(DeviceNotFound());
  }

 private:
  const std::vector<SimDevice> devices_;
  std::mutex mu_;
  // Guarded by mu_, since Scan and Connect may run on different threads.
  std::set<std::string> heard_;
};

}  // namespace

// Each SimChar reads as uuid, read, write, notify, value. No device sets onWrite, so writes are
// echoed to the service's notifying characteristics.
std::vector<SimDevice> KestrelSimDevices() {
  const std::string card = "56454c41-4341-5244-0000-0000000000";
  SimDevice installer{
      Advert{"5A:1E:00:00:00:01", "KESTREL-OTA-A1B2C3D4E5F6", -48, {Base16(0xfff0)}},
      517,
      {{Base16(0xfff0),
        {{Base16(0xfff1), false, true, false, ""},
         {Base16(0xfff3), true, false, true, ""},
         {Base16(0xfff4), true, false, false, ""},
         {Base16(0xfff5), false, false, true, ""},
         {Base16(0xfff6), false, true, false, ""}}}},
      nullptr};
  SimDevice blufi{
      Advert{"5A:1E:00:00:00:02", "BLUFI_TavrinKestrel", -61, {Base16(0xffff)}},
      128,
      {{Base16(0xffff),
        {{Base16(0xff01), false, true, false, ""}, {Base16(0xff02), false, false, true, ""}}}},
      nullptr};
  // The work card's identity characteristic is readable and answers with its serial.
  SimDevice workcard{Advert{"5A:1E:00:00:00:03", "Vela Card_A1B2C3D4E5F6", -55, {card + "00"}},
                     247,
                     {{card + "00",
                       {{card + "10", false, true, false, ""},
                        {card + "11", false, false, true, ""},
                        {card + "12", true, false, false, "A1B2C3D4E5F6"}}}},
                     nullptr};
  return {installer, blufi, workcard};
}

std::unique_ptr<Radio> NewSimRadio(std::vector<SimDevice> devices) {
  return std::make_unique<SimRadio>(std::move(devices));
}

}  // namespace ble
