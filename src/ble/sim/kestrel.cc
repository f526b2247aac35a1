/*
 * Simulates one device: an 8 MiB flash image filled with 0xFF or loaded from its saved file, the
 * protocol for its current mode, at most one link, and a timer thread. Attach creates a Port for
 * each central, and every Port call takes mu_ and passes through to the protocol. Timers are
 * ordered by due time and then by a sequence number, and each carries the epoch current when it
 * was scheduled. RunTimers only runs a task whose epoch still matches, so Restart and Stop cancel
 * pending work by bumping it. Results, flash and other files are written to the options folder
 * when one is set.
 */
#include "ble/sim/kestrel.h"

#include <algorithm>
#include <cstdio>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"

namespace ble::sim {

namespace {

using base::Fail;

// 0x800000 bytes; a saved flash file of any other size is ignored.
constexpr size_t kFlashBytes = 0x800000;
// Longer reads are cut to this many bytes.
constexpr size_t kMaxRead = 512;

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kInstaller:
      return "installer";
    case Mode::kWifiSetup:
      return "blufi";
    case Mode::kWorkCard:
      return "workcard";
    case Mode::kOff:
      break;
  }
  return "off";
}

}  // namespace

std::string Uuid16(int id) {
  char buf[40];
  // Uuid16(0xfff0) gives "0000fff0-0000-1000-8000-00805f9b34fb". The hex is lower case, as
  // CharSpec uuids must be.
  snprintf(buf, sizeof buf, "0000%04x-0000-1000-8000-00805f9b34fb", id);
  return buf;
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  // PutLE(out, 0x0102, 2) appends "\x02\x01".
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetLE(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  // The caller must ensure at + bytes is within b.
  for (int i = 0; i < bytes; i++) v |= uint32_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// A missing key counts from 0, so the first call stores 1.
void CountUp(base::Json& section, const char* key) { section[key] = section.value(key, 0) + 1; }

// Shared by the device and the link's Port. Clearing `open` is how a Port learns its link ended,
// whether the device dropped it or a newer Attach replaced it.
struct Kestrel::Link {
  bool open = true;
  Radio::GoneFn gone;
  std::map<std::string, Peripheral::NotifyFn> subscribers;  // by characteristic
};

// The central's end of one link.
class Kestrel::Port : public Peripheral {
 public:
  Port(std::shared_ptr<Kestrel> k, std::shared_ptr<Link> link, ServiceSpec service, int mtu)
      : k_(std::move(k)), link_(std::move(link)), service_(std::move(service)), mtu_(mtu) {}

  std::vector<std::string> Services() override { return {service_.uuid}; }
  int MTU() override { return mtu_; }

  base::Result<std::string> Read(std::string_view service, std::string_view chr) override {
    std::lock_guard lock(k_->mu_);
    ASSIGN_OR_RETURN(const CharSpec* c, Find(service, chr));
    if (!c->read) return Fail("read: not permitted");
    auto r = k_->protocol_->Read(c->uuid);
    // Results over kMaxRead are truncated rather than refused.
    if (r && r->size() > kMaxRead) r->resize(kMaxRead);
    return r;
  }

  base::Status Write(std::string_view service, std::string_view chr,
                     std::string_view data) override {
    std::lock_guard lock(k_->mu_);
    ASSIGN_OR_RETURN(const CharSpec* c, Find(service, chr));
    if (!c->write) {
      return Fail(base::Errorf("characteristic {} does not support write with response", chr));
    }
    // As GATT does: a write must fit one ATT packet.
    if (data.size() > size_t(std::max(mtu_, 23) - 3)) {
      return Fail(
          base::Errorf("invalid attribute value length: {} bytes at MTU {}", data.size(), mtu_));
    }
    return k_->protocol_->Write(c->uuid, data);
  }

  base::Status Subscribe(std::string_view service, std::string_view chr, NotifyFn fn) override {
    std::lock_guard lock(k_->mu_);
    ASSIGN_OR_RETURN(const CharSpec* c, Find(service, chr));
    if (!c->notify) return Fail("subscribe: notifications not supported");
    // A second subscription replaces the first callback; EndLink clears them all.
    link_->subscribers[c->uuid] = std::move(fn);
    return {};
  }

  base::Status Close() override {
    std::lock_guard lock(k_->mu_);
    // Ends the device's link only if this Port's link is still the current one. It passes false,
    // so the central's gone callback does not run for a close it asked for itself.
    if (k_->link_ == link_) k_->EndLink(false);
    link_->open = false;
    return {};
  }

 private:
  // The characteristic on an open link; mu_ held.
  base::Result<const CharSpec*> Find(std::string_view service, std::string_view chr) {
    // Fails when this link was closed or replaced by a newer Attach, or when there is no protocol,
    // as between Restart and the next Boot.
    if (!link_->open || k_->link_ != link_ || !k_->protocol_) {
      return Fail("GATT operation failed: device not connected");
    }
    // Service and characteristic are lower-cased before comparing, so lookups ignore case.
    if (base::AsciiLower(service) == service_.uuid) {
      for (const auto& c : service_.chars) {
        if (c.uuid == base::AsciiLower(chr)) return &c;
      }
    }
    return Fail(base::Errorf("characteristic {} not found", chr));
  }

  std::shared_ptr<Kestrel> k_;
  std::shared_ptr<Link> link_;
  const ServiceSpec service_;
  const int mtu_;
};

Kestrel::Kestrel(DeviceTraits traits, SimOptions options)
    : traits_(std::move(traits)), options_(std::move(options)) {}

Kestrel::~Kestrel() { Stop(); }

void Kestrel::Start() {
  std::lock_guard lock(mu_);
  // The flash starts as 0xFF bytes and is replaced by the saved file when one of the right size
  // exists. The timer thread starts only after Boot.
  flash_.assign(kFlashBytes, '\xff');
  if (!options_.folder.empty()) {
    auto saved = base::ReadFile(options_.folder / (traits_.key + "-flash.bin"));
    if (saved && saved->size() == kFlashBytes) flash_ = std::move(*saved);
  }
  Boot(traits_.mode);
  timerThread_ = std::thread(&Kestrel::RunTimers, this);
}

void Kestrel::Stop() {
  {
    std::lock_guard lock(mu_);
    // Bumping the epoch makes RunTimers skip anything already queued. The link is closed without
    // calling gone.
    epoch_++;
    on_ = false;
    if (link_) link_->open = false;
    link_.reset();
    protocol_.reset();
  }
  {
    // mu_ is released before taking timerMu_ and joining, because RunTimers takes mu_ to run each
    // task and could not finish while Stop held it.
    std::lock_guard lock(timerMu_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

void Kestrel::Boot(Mode mode) {
  mode_ = mode;
  switch (mode) {
    case Mode::kInstaller:
      protocol_ = NewInstaller(*this);
      break;
    case Mode::kWifiSetup:
      protocol_ = NewWifiSetup(*this);
      break;
    case Mode::kWorkCard:
      protocol_ = NewWorkCard(*this);
      break;
    case Mode::kOff:
      protocol_.reset();
      break;
  }
  // With kOff the protocol is reset, so the device stops advertising.
  on_ = protocol_ != nullptr;
  record_["mode"] = ModeName(mode);
  SaveRecord();
}

std::optional<Advert> Kestrel::Advertising() {
  std::lock_guard lock(mu_);
  if (!on_) return std::nullopt;
  // The protocol supplies the advertisement, but the address and signal strength always come from
  // the traits.
  Advert a = protocol_->Advertise();
  a.id = traits_.address;
  a.rssi = traits_.rssi;
  return a;
}

base::Result<std::unique_ptr<Peripheral>> Kestrel::Attach(Radio::GoneFn gone,
                                                          const SimOptions& fresh) {
  std::lock_guard lock(mu_);
  // Copies the latest option sections on every connect, so later reads of options() see the
  // settings of the most recent Attach.
  options_.networks = fresh.networks;
  options_.timing = fresh.timing;
  options_.installer = fresh.installer;
  options_.wifiSetup = fresh.wifiSetup;
  options_.workCard = fresh.workCard;
  if (!on_) return Fail("connection timed out: the device is not advertising");
  // The older central's gone callback runs before the new link exists.
  if (link_) EndLink(true);  // the newest central wins
  link_ = std::make_shared<Link>();
  link_->gone = std::move(gone);
  protocol_->Connected();
  return std::unique_ptr<Peripheral>(
      new Port(shared_from_this(), link_, protocol_->Service(), protocol_->MTU()));
}

void Kestrel::EndLink(bool tellCentral) {
  if (!link_) return;
  // link_ is cleared first, so by the time Disconnected and gone run, Linked() is false and Notify
  // does nothing. Both run with mu_ held.
  auto link = std::exchange(link_, nullptr);
  link->open = false;
  link->subscribers.clear();
  if (protocol_) protocol_->Disconnected();
  if (tellCentral && link->gone) link->gone();
}

void Kestrel::Notify(std::string_view chr, std::string data) {
  // Does nothing when there is no link or no subscriber for the characteristic.
  if (!link_) return;
  auto it = link_->subscribers.find(std::string(chr));
  if (it == link_->subscribers.end()) return;
  it->second(std::move(data));
}

void Kestrel::DropLink() { EndLink(true); }

// Captures the current epoch, so a Restart or Stop before `d` elapses cancels fn.
void Kestrel::After(Duration d, std::function<void()> fn) { Schedule(d, epoch_, std::move(fn)); }

Host::PostFn Kestrel::Poster() {
  // The weak pointer drops posts made after the device is destroyed, and the captured epoch makes
  // RunTimers skip posts made after a restart.
  std::weak_ptr<Kestrel> weak = weak_from_this();
  uint64_t epoch = epoch_;
  return [weak, epoch](std::function<void()> fn) {
    if (auto k = weak.lock()) k->Schedule(Duration(0), epoch, std::move(fn));
  };
}

void Kestrel::Restart(Mode next) {
  EndLink(true);
  on_ = false;
  // Both tasks share the new epoch, so a Stop before the boot cancels the cleanup and the boot
  // together.
  uint64_t epoch = ++epoch_;
  // The protocol may be the caller: it goes once the call has returned.
  Schedule(Duration(0), epoch, [this] { protocol_.reset(); });
  Schedule(options_.timing.restart, epoch, [this, next] { Boot(next); });
}

void Kestrel::Schedule(Duration d, uint64_t epoch, std::function<void()> fn) {
  {
    std::lock_guard lock(timerMu_);
    // Tasks scheduled after Stop are dropped. order_ breaks ties between equal due times, so those
    // run in scheduling order.
    if (stopping_) return;
    timers_.push(Task{std::chrono::steady_clock::now() + d, ++order_, epoch, std::move(fn)});
  }
  // Wakes the timer thread so it re-evaluates the earliest due time.
  timerCv_.notify_all();
}

void Kestrel::RunTimers() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(timerMu_);
      for (;;) {
        if (stopping_) return;
        // A task runs only once its time has come. An empty queue waits indefinitely, and a
        // non-empty queue waits until its earliest task is due or a new one is pushed.
        if (!timers_.empty() && timers_.top().at <= std::chrono::steady_clock::now()) break;
        if (timers_.empty()) {
          timerCv_.wait(lock);
        } else {
          auto next = timers_.top().at;  // a copy: pushes move the queue while we wait
          timerCv_.wait_until(lock, next);
        }
      }
      task = timers_.top();
      timers_.pop();
    }
    // timerMu_ is released before mu_ is taken. Schedule is called with mu_ held and then takes
    // timerMu_, so holding timerMu_ here while taking mu_ could deadlock.
    std::lock_guard lock(mu_);
    if (task.epoch == epoch_) task.fn();
  }
}

base::Json Kestrel::Results() {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers never touch record_ outside the lock.
  return record_;
}

std::string Kestrel::FlashCopy() {
  std::lock_guard lock(mu_);
  return flash_;
}

Mode Kestrel::CurrentMode() {
  std::lock_guard lock(mu_);
  return on_ ? mode_ : Mode::kOff;
}

void Kestrel::SaveFlash() { SaveFile("flash.bin", flash_); }

base::Json& Kestrel::Record(const char* section) {
  base::Json& s = record_[section];
  // A missing or non-object section, such as a null entry, becomes an empty object, so callers can
  // always index into it.
  if (!s.is_object()) s = base::Json::object();
  return s;
}

void Kestrel::SaveRecord() {
  // Written to "<folder>/<key>.json". Write failures are only logged, never returned.
  if (options_.folder.empty()) return;
  auto path = options_.folder / (traits_.key + ".json");
  if (auto st = base::WriteJSONAtomic(path, record_, 0600); !st) {
    base::Log("simulated radio: " + st.error().text());
  }
}

void Kestrel::SaveFile(const std::string& name, std::string_view data) {
  if (options_.folder.empty()) return;
  // The file is "<folder>/<key>-<name>", so SaveFlash on the "installer" device writes
  // "installer-flash.bin".
  auto path = options_.folder / (traits_.key + "-" + name);
  if (auto st = base::WriteFileAtomic(path, data, 0600); !st) {
    base::Log("simulated radio: " + st.error().text());
  }
}

}  // namespace ble::sim
