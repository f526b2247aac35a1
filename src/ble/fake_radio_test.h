// In-process stand-ins for the bridge's tests: a clock moved by hand and a
// radio whose devices the test controls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "ble/clock.h"
#include "ble/radio.h"
#include "support/process.h"

namespace ble::fakes {

using namespace std::chrono_literals;

// A clock that moves only when the test calls Advance. Each Sleep registers a waiter whose wake-up
// is the cancel of a context derived from the sleeper's own, so the sleeper also wakes early when
// its caller's context ends.
class FakeClock : public BridgeClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // The sleeper blocks on the derived context, which ends when Advance reaches its deadline or
  // when `ctx` ends. It then removes its own waiter under the lock.
  bool Sleep(const base::Context& ctx, Duration d) override {
    auto [waitCtx, cancel] = base::Context::WithCancel(ctx);
    int id;
    {
      std::lock_guard lock(mu_);
      // A zero or negative sleep returns at once and is neither registered nor counted in Sleeps.
      if (d <= Duration::zero()) return !ctx.Done();
      id = ++lastId_;
      // Ids come from a counter that only grows, so each sleeper finds and erases exactly its own
      // entry even when several sleep for the same length.
      waiters_[id] = Waiter{now_ + d, d, cancel};
      sleeps_++;
    }
    waitCtx.Wait();
    std::lock_guard lock(mu_);
    waiters_.erase(id);
    // Waking through Advance cancels only the derived context, so this gives true. It gives false
    // only when the caller's own context has ended.
    return !ctx.Done();
  }

  // Moves time on and wakes every sleeper whose time has come.
  void Advance(Duration d) {
    // Due cancels are collected under the lock and called after it is released, because each woken
    // sleeper takes mu_ again to erase its waiter. A waiter stays in the map until its sleeper
    // erases it. Example: now_ = T, a sleep of 5s has until = T+5s; Advance(3s) wakes nothing, and
    // a further Advance(2s) reaches T+5s and wakes it.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto& [id, w] : waiters_) {
        if (w.until <= now_) due.push_back(w.cancel);
      }
    }
    for (auto& f : due) f();
  }

  // How many times anything has gone to sleep so far.
  int Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until something sleeps for exactly `d`.
  bool SleepingFor(Duration d) {
    // Matches only sleeps registered at the moment of the check, and only lengths equal to `d`,
    // not the time left.
    return testsupport::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          for (const auto& [id, w] : waiters_) {
            if (w.length == d) return true;
          }
          return false;
        },
        5s);
  }
  // Waits until something has gone to sleep more than `n` times.
  bool SleptMoreThan(int n) {
    return testsupport::WaitFor([&] { return Sleeps() > n; }, 5s);
  }

 private:
  // `until` is the deadline for Advance; `length` is the requested duration, for SleepingFor.
  struct Waiter {
    TimePoint until;
    Duration length;
    std::function<void()> cancel;
  };
  std::mutex mu_;  // guards the fields below
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
  std::map<int, Waiter> waiters_;
  int lastId_ = 0;
  int sleeps_ = 0;
};

// What a fake peripheral has seen, shared with the test.
struct FakeLink {
  std::mutex mu;  // guards the fields below but the atomics and opDelay
  std::vector<std::string> services = {"0000fff0-0000-1000-8000-00805f9b34fb"};
  int mtu = 247;
  std::string readValue = "hello";
  std::optional<base::Error> readErr;
  std::optional<base::Error> writeErr;                      // for every write
  std::vector<std::string> writes;                          // "service/char:bytes"
  std::map<std::string, Peripheral::NotifyFn> subscribers;  // by "service/char"
  bool closed = false;
  // These two are atomics updated by Busy without taking mu, so tests can read them while
  // operations run.
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::chrono::milliseconds opDelay{0};

  // The callback is copied under the lock and called after releasing it, so a subscriber may use
  // the link again. std::map::at throws std::out_of_range when nothing subscribed to `key`.
  void Notify(const std::string& key, const std::string& data) {
    Peripheral::NotifyFn fn;
    {
      std::lock_guard lock(mu);
      fn = subscribers.at(key);
    }
    fn(data);
  }
};

// Every operation acts on the shared FakeLink, which the test keeps through FakeRadio::Link, so
// the test both sees and steers what the peripheral does.
class FakePeripheral : public Peripheral {
 public:
  explicit FakePeripheral(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  std::vector<std::string> Services() override { return link_->services; }
  int MTU() override { return link_->mtu; }
  base::Result<std::string> Read(std::string_view, std::string_view) override {
    // Busy is entered before mu is taken, so concurrent reads and writes overlap during opDelay
    // and raise maxInFlight.
    Busy busy(*link_);
    std::lock_guard lock(link_->mu);
    if (link_->readErr) return base::Fail(*link_->readErr);
    return link_->readValue;
  }
  base::Status Write(std::string_view service, std::string_view chr,
                     std::string_view data) override {
    Busy busy(*link_);
    std::lock_guard lock(link_->mu);
    if (link_->writeErr) return base::Fail(*link_->writeErr);
    link_->writes.push_back(std::string(service) + "/" + std::string(chr) + ":" +
                            std::string(data));
    return {};
  }
  base::Status Subscribe(std::string_view service, std::string_view chr, NotifyFn fn) override {
    std::lock_guard lock(link_->mu);
    link_->subscribers[std::string(service) + "/" + std::string(chr)] = std::move(fn);
    return {};
  }
  base::Status Close() override {
    std::lock_guard lock(link_->mu);
    link_->closed = true;
    return {};
  }

 private:
  // Counts overlapping operations.
  struct Busy {
    FakeLink& l;
    // Counts the operation, raises the maximum to match, then holds the operation open for
    // opDelay.
    explicit Busy(FakeLink& link) : l(link) {
      int now = ++l.inFlight;
      int seen = l.maxInFlight;
      // This keeps maxInFlight at the highest count seen without a lock. A failed
      // compare_exchange_weak reloads `seen`, and the loop stops once `seen` is at least `now`.
      // Example: inFlight goes from 1 to 2 while maxInFlight is 1, so the exchange sets it to 2. A
      // rival that has already stored 3 ends the loop.
      while (now > seen && !l.maxInFlight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(l.opDelay);
    }
    ~Busy() { --l.inFlight; }
  };
  std::shared_ptr<FakeLink> link_;
};

class FakeRadio : public Radio {
 public:
  // The counter rises before the error check, so failing enables are counted too. Scan counts in
  // the same way.
  base::Status Enable() override {
    enables++;
    std::lock_guard lock(mu_);
    if (enableErr_) return base::Fail(*enableErr_);
    return {};
  }

  // Blocks until `ctx` ends. While it runs, Advertise passes every advert to `found`.
  base::Status Scan(const base::Context& ctx, const FoundFn& found) override {
    scans++;
    if (auto err = ScanErr()) return base::Fail(*err);
    // std::list iterators stay valid while other scans insert or erase their entries, so each scan
    // removes only its own callback.
    std::list<FoundFn>::iterator self;
    {
      std::lock_guard lock(mu_);
      self = found_.insert(found_.end(), found);
    }
    ctx.Wait();
    std::lock_guard lock(mu_);
    found_.erase(self);
    return {};
  }

  // The context is not consulted. A held id blocks here until Release, whatever the caller's
  // deadline.
  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context&, const std::string& id,
                                                    GoneFn gone) override {
    std::unique_lock lock(mu_);
    waiting_.insert(id);
    // waiting_ lets Waiting tell the test that this connect has reached the hold.
    held_.wait(lock, [&] { return !holding_.contains(id); });
    waiting_.erase(id);
    // connectErr_ wins over an unknown id. An id counts as known only once Advertise has delivered
    // it.
    if (connectErr_) return base::Fail(*connectErr_);
    if (!known_.contains(id)) return base::Fail(DeviceNotFound());
    // Each successful connect appends one link and one gone callback. The two share an index in
    // connect order, which Link(i) and DropLink(i) use.
    auto link = std::make_shared<FakeLink>();
    links_.push_back(link);
    gones_.push_back(std::move(gone));
    return std::make_unique<FakePeripheral>(link);
  }

  bool ScanActive() {
    std::lock_guard lock(mu_);
    return !found_.empty();
  }
  // Delivers an advertisement to the running scan.
  void Advertise(const Advert& a) {
    std::lock_guard lock(mu_);
    known_.insert(a.id);
    for (const auto& fn : found_) fn(a);
  }
  std::shared_ptr<FakeLink> Link(size_t i) {
    std::lock_guard lock(mu_);
    return links_.at(i);
  }
  // Connects to `id` wait in the radio until Release(id).
  void Hold(const std::string& id) {
    std::lock_guard lock(mu_);
    holding_.insert(id);
  }
  void Release(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      holding_.erase(id);
    }
    held_.notify_all();
  }
  // Waits until a connect to `id` waits in the radio.
  bool Waiting(const std::string& id) {
    return testsupport::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          return waiting_.contains(id);
        },
        5s);
  }
  // Runs the radio's gone callback for link `i` outside the lock, as a dropped connection would.
  void DropLink(size_t i) {
    GoneFn gone;
    {
      std::lock_guard lock(mu_);
      gone = gones_.at(i);
    }
    gone();
  }
  std::optional<base::Error> ScanErr() {
    std::lock_guard lock(mu_);
    return scanErr_;
  }
  void SetScanErr(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    scanErr_ = std::move(e);
  }
  void SetEnableErr(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    enableErr_ = std::move(e);
  }
  void SetConnectErr(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    connectErr_ = std::move(e);
  }

  std::atomic<int> enables{0};
  std::atomic<int> scans{0};

 private:
  std::mutex mu_;  // guards the fields below
  std::optional<base::Error> enableErr_;
  std::optional<base::Error> scanErr_;
  std::optional<base::Error> connectErr_;
  std::list<FoundFn> found_;  // of the scans running now
  std::set<std::string> known_;
  std::set<std::string> holding_;  // ids whose connects are held
  std::set<std::string> waiting_;  // ids with a connect waiting now
  std::condition_variable held_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::vector<GoneFn> gones_;
};

}  // namespace ble::fakes
