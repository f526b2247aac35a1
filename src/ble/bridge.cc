/*
 * Bridges a Bluetooth radio to callers that scan, connect, run GATT operations and poll
 * notifications. One mutex guards the bridge state: enablement, the scan run, seen devices and the
 * current connection. Each Conn has an op lock for peripheral calls and a mu for its event queue,
 * and the bridge lock is released before a connection is shut or scan threads are joined.
 * Notifications queue per Conn and wake pollers through a Signal that is replaced on each push.
 * Connections carry increasing ids, so only the newest connect request becomes current.
 */
#include "ble/bridge.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "ble/bridge_internal.h"

namespace ble {

namespace {

using base::Error;
using base::Fail;
using base::Json;

Error Disconnected() { return Error(kCodeDisconnected, "bluetooth disconnected"); }
Error Superseded() { return Error(kCodeConnect, "connect superseded by a newer one"); }
Error BridgeClosed() { return Error(kCodeUnavailable, "bluetooth bridge closed"); }

// A one-shot broadcast: every waiter registered before or after Fire runs
// once. Pollers wait on the current signal; a push fires it and installs a
// new one.
class Signal {
 public:
  using Fn = std::function<void()>;
  // Swaps the waiters out under the lock and runs them after releasing it, so a waiter may call
  // OnFire or Forget without deadlock. A second Fire does nothing.
  void Fire() {
    std::map<int, Fn> waiters;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      waiters.swap(waiters_);
    }
    for (auto& [id, fn] : waiters) fn();
  }
  // Runs `fn` on Fire, or now if already fired. Returns a token for Forget.
  int OnFire(Fn fn) {
    {
      std::lock_guard lock(mu_);
      // Ids start at 1, so the 0 returned after Fire matches no waiter and Forget(0) erases
      // nothing; in that case fn has already run on the caller's thread.
      if (!fired_) {
        waiters_.emplace(++lastId_, std::move(fn));
        return lastId_;
      }
    }
    fn();
    return 0;
  }
  void Forget(int token) {
    std::lock_guard lock(mu_);
    waiters_.erase(token);
  }

 private:
  std::mutex mu_;  // guards the fields below
  bool fired_ = false;
  int lastId_ = 0;
  std::map<int, Fn> waiters_;
};

class SystemClock : public BridgeClock {
 public:
  // Steady time, so changes to the wall clock do not move scan ends, device expiry or poll
  // deadlines.
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const base::Context& ctx, Duration d) override { return ctx.Sleep(d); }
};

}  // namespace

BridgeClock* BridgeClock::System() {
  static SystemClock clock;
  return &clock;
}

Error DeviceNotFound() { return Error(kDeviceNotFound, "device not found; scan again"); }

Error Coded(base::Code code, const Error& cause) {
  return Error::WrapText(cause.text(), cause).WithCode(code);
}

// Gatt treats an empty result as an error the bridge has not yet coded.
base::Code BridgeCodeOf(const Error& err) {
  static constexpr base::Code kOwn[] = {kCodeUnavailable,  kCodeNotFound, kCodeConnect,
                                        kCodeDisconnected, kCodeGatt,     base::kRequest};
  return base::CodeOf(err, kOwn);
}

BridgeClock::Duration ClampSeconds(double seconds, BridgeClock::Duration lo,
                                   BridgeClock::Duration hi) {
  using Secs = std::chrono::duration<double>;
  double low = std::chrono::duration_cast<Secs>(lo).count();
  double high = std::chrono::duration_cast<Secs>(hi).count();
  // NaN compares false, so NaN and anything at or below `lo` give `lo`. Example with bounds of 1 s
  // and 60 s: 0.5 gives 1 s, 90 gives 60 s, and 2.5 stays 2.5 s.
  if (!(seconds > low)) return lo;  // also NaN
  if (seconds >= high) return hi;
  return std::chrono::duration_cast<BridgeClock::Duration>(Secs(seconds));
}

// ---- The connection ----

struct Bridge::Conn {
  // Taken from nextConn_ when the Conn is made; Adopt compares it with nextConn_ to tell whether a
  // newer connect began.
  int64_t id = 0;
  std::string name;
  std::string device;
  std::unique_ptr<Peripheral> p;  // guarded by op
  std::mutex op;                  // serialises GATT operations and the close

  std::mutex mu;  // guards what follows; never held with another lock
  bool alive = true;
  std::deque<Notification> events;
  // Sequence number of the last pushed event. Numbers start at 1 and only grow, so an `after` of 0
  // fetches everything still queued.
  int64_t next = 0;
  // Replaced on every Push and Drop. A poller waits on the Signal it fetched along with the
  // events, so anything that lands after its Fetch fires exactly that Signal.
  std::shared_ptr<Signal> wake = std::make_shared<Signal>();

  bool Alive() {
    std::lock_guard lock(mu);
    return alive;
  }

  void Push(const std::string& service, const std::string& chr, std::string data) {
    std::shared_ptr<Signal> fired;
    {
      std::lock_guard lock(mu);
      // Only the newest kMaxQueued events are kept; older unacknowledged ones are discarded, and a
      // poller sees a gap in seq.
      events.push_back(Notification{++next, service, chr, std::move(data)});
      while (events.size() > kMaxQueued) events.pop_front();
      fired = std::exchange(wake, std::make_shared<Signal>());
    }
    // Fired after mu is released, so waiter callbacks never run under the Conn's lock.
    fired->Fire();
  }

  void Drop() {
    std::shared_ptr<Signal> fired;
    {
      std::lock_guard lock(mu);
      // A second Drop fires nothing.
      if (!alive) return;
      alive = false;
      fired = std::exchange(wake, std::make_shared<Signal>());
    }
    fired->Fire();
  }

  // Events after `after`; those at or below it are acknowledged and dropped.
  struct Fetched {
    std::vector<Notification> events;
    bool alive;
    std::shared_ptr<Signal> wake;
  };
  Fetched Fetch(int64_t after) {
    std::lock_guard lock(mu);
    while (!events.empty() && events.front().seq <= after) events.pop_front();
    return {std::vector<Notification>(events.begin(), events.end()), alive, wake};
  }
};

// ---- Scanning ----

// One radio scan with its scanner and timer threads. Destroying it waits for
// both, so it is never destroyed under the bridge's lock or on its own thread.
struct Bridge::ScanRun {
  base::Context ctx = base::Context::Background();
  // Ends ctx. Both threads call it when they stop, so ctx.Done() marks the scan as over.
  std::function<void()> cancel;
  std::thread scanner;
  std::thread timer;

  ~ScanRun() {
    // Cancels first so that both threads return, then joins them.
    cancel();
    if (scanner.joinable()) scanner.join();
    if (timer.joinable()) timer.join();
  }
};

// Without a clock, the process-wide steady clock is used.
Bridge::Bridge(std::unique_ptr<Radio> radio, BridgeClock* clock)
    : radio_(std::move(radio)), clock_(clock ? clock : BridgeClock::System()) {}

Bridge::~Bridge() { Close(); }

base::Status Bridge::Enable() {
  if (!radio_) {
    return Fail(Error(kCodeUnavailable, "bluetooth is not supported in this build"));
  }
  // Radio calls are made outside mu_, here and in Enable below, so the bridge lock is never held
  // across them.
  auto health = radio_->Health();
  {
    std::lock_guard lock(mu_);
    if (enabled_ && health) return {};
    enabled_ = false;  // the adapter was lost: prepare it anew
    // A recent failure is returned again without touching the radio until kEnableRetry has passed
    // since the last attempt; a success clears it.
    if (enableErr_ && clock_->Now() - triedAt_ < kEnableRetry) return Fail(*enableErr_);
  }
  auto st = radio_->Enable();
  std::lock_guard lock(mu_);
  triedAt_ = clock_->Now();
  if (!st) {
    enableErr_ = Coded(kCodeUnavailable, st.error());
    return Fail(*enableErr_);
  }
  enabled_ = true;
  enableErr_.reset();
  return {};
}

base::Status Bridge::StartScan(double seconds) {
  RETURN_IF_FAILED(Enable());
  auto duration = ClampSeconds(seconds, kScanMin, kScanMax);
  std::shared_ptr<ScanRun> finished;  // joined after the lock is released
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(BridgeClosed());
    scanUntil_ = clock_->Now() + duration;
    scanErr_.reset();
    // A scan that is still running is kept and only gets the new end, which its timer reads.
    // scanErr_ is cleared either way.
    if (scan_ && !scan_->ctx.Done()) return {};  // a running scan only moves its end
    // A finished run is moved out and destroyed after the lock is released, because its destructor
    // joins threads that take mu_.
    finished = std::move(scan_);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    scan_ = std::make_shared<ScanRun>();
    scan_->ctx = ctx;
    scan_->cancel = cancel;
    // The threads get a raw ScanRun pointer; the run outlives them because its destructor joins
    // both.
    scan_->scanner = std::thread(&Bridge::RunScanner, this, scan_.get());
    scan_->timer = std::thread(&Bridge::RunTimer, this, scan_.get());
  }
  return {};
}

void Bridge::RunScanner(ScanRun* run) {
  // Each advert is passed to Found, which takes mu_.
  auto st = radio_->Scan(run->ctx, [this](const Advert& a) { Found(a); });
  {
    std::lock_guard lock(mu_);
    // An error is kept only when the run was not cancelled and is still current, so a stopped or
    // replaced scan reports no error.
    if (!st && !run->ctx.Done() && scan_.get() == run) scanErr_ = st.error();
  }
  // Cancelling here also ends the timer thread and makes Scanning report false.
  run->cancel();
}

void Bridge::RunTimer(ScanRun* run) {
  // Wakes every kScanTick and compares the time with scanUntil_, so StartScan can extend a running
  // scan without restarting it.
  while (clock_->Sleep(run->ctx, kScanTick)) {
    std::lock_guard lock(mu_);
    if (clock_->Now() > scanUntil_) break;
  }
  run->cancel();
}

void Bridge::StopScan() {
  std::lock_guard lock(mu_);
  scanUntil_ = {};
  if (scan_) scan_->cancel();
}

bool Bridge::Scanning() {
  std::lock_guard lock(mu_);
  return scan_ && !scan_->ctx.Done();
}

void Bridge::Found(const Advert& a) {
  if (a.id.empty()) return;
  std::lock_guard lock(mu_);
  // Merges into any earlier record. An empty name or a zero RSSI does not overwrite a known value,
  // and service UUIDs are lower-cased and deduplicated.
  Seen& s = devices_[a.id];
  s.advert.id = a.id;
  if (!a.name.empty()) s.advert.name = a.name;
  if (a.rssi != 0) s.advert.rssi = a.rssi;
  for (const auto& uuid : a.services) {
    std::string u = base::AsciiLower(uuid);
    auto& list = s.advert.services;
    if (std::find(list.begin(), list.end(), u) == list.end()) list.push_back(std::move(u));
  }
  // Refreshing the time keeps the device in List until kAdvertTTL passes with no new advert.
  s.at = clock_->Now();
}

std::vector<Advert> Bridge::List() {
  std::vector<Advert> out;
  {
    std::lock_guard lock(mu_);
    auto now = clock_->Now();
    // Expired devices are pruned on each List call rather than in the background.
    std::erase_if(devices_, [&](const auto& kv) { return now - kv.second.at > kAdvertTTL; });
    for (const auto& [id, s] : devices_) out.push_back(s.advert);
  }
  // Larger RSSI first; ties are ordered by id, so equal signals keep a fixed order.
  std::sort(out.begin(), out.end(), [](const Advert& a, const Advert& b) {
    if (a.rssi != b.rssi) return a.rssi > b.rssi;
    return a.id < b.id;
  });
  return out;
}

// ---- The connection ----

void Bridge::Shut(const std::shared_ptr<Conn>& c) {
  // Closing under op waits for any GATT call in progress. Drop then wakes pollers. Callers never
  // hold mu_ here.
  if (!c) return;
  {
    std::lock_guard op(c->op);
    if (c->p) {
      (void)c->p->Close();  // the link is being given up; nobody waits for its end
      c->p.reset();
    }
  }
  c->Drop();
}

base::Result<Bridge::Connected> Bridge::Connect(const base::Context& ctx, const std::string& id) {
  RETURN_IF_FAILED(Enable());
  StopScan();
  // NewConn shuts the previous connection before this one starts.
  ASSIGN_OR_RETURN(std::shared_ptr<Conn> c, NewConn(id));

  auto [connCtx, cancel] = base::Context::WithTimeout(ctx, kConnectWait);
  std::weak_ptr<Conn> weak = c;
  // The disconnect callback holds only a weak pointer, so the radio does not keep a released Conn
  // alive.
  auto p = radio_->Connect(connCtx, id, [weak] {
    if (auto c = weak.lock()) c->Drop();
  });
  cancel();
  if (!p) {
    // A device that is not found is reported as kCodeNotFound; every other failure is reported as
    // kCodeConnect.
    return Fail(Coded(p.error().Is(kDeviceNotFound) ? kCodeNotFound : kCodeConnect, p.error()));
  }
  // MTU and services are read before the peripheral moves into c.
  Connected out{c->id, c->name, (*p)->MTU(), (*p)->Services()};
  c->p = std::move(*p);
  // If a newer connect or Close came meanwhile, Adopt shuts c and this call fails.
  RETURN_IF_FAILED(Adopt(c));
  return out;
}

// A connection to `id` in the making; the current one is closed first.
base::Result<std::shared_ptr<Bridge::Conn>> Bridge::NewConn(const std::string& id) {
  auto c = std::make_shared<Conn>();
  std::shared_ptr<Conn> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(BridgeClosed());
    old = std::exchange(conn_, nullptr);
    // Each request takes the next id; a later NewConn raises nextConn_, after which this c can no
    // longer be adopted.
    c->id = ++nextConn_;
    c->device = id;
    if (auto it = devices_.find(id); it != devices_.end()) c->name = it->second.advert.name;
  }
  // The old connection is shut outside mu_, since Shut may wait on its op lock.
  Shut(old);
  return c;
}

// Makes the connected `c` the current connection, unless the bridge closed
// meanwhile or a newer connect was asked for: the newest request wins, so an
// older connect that finishes last is closed rather than closing the newer.
base::Status Bridge::Adopt(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> displaced;  // c itself when it does not become current
  base::Status st;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      st = Fail(BridgeClosed());
    } else if (c->id != nextConn_) {
      st = Fail(Superseded());
    }
    // On success the previous connection is displaced; on failure c itself is. Either way exactly
    // one Conn is shut, outside the lock.
    displaced = st ? std::exchange(conn_, c) : c;
  }
  Shut(displaced);
  return st;
}

std::shared_ptr<Bridge::Conn> Bridge::Current(int64_t conn) {
  std::lock_guard lock(mu_);
  // Callers name the connection by id, so a stale id after a reconnect gets nullptr rather than
  // the new link.
  if (conn_ && conn_->id == conn) return conn_;
  return nullptr;
}

base::Result<std::string> Bridge::Gatt(
    int64_t conn, const std::function<base::Result<std::string>(Peripheral&)>& op) {
  auto c = Current(conn);
  if (!c) return Fail(Disconnected());
  std::lock_guard lock(c->op);
  // Rechecked under op, because the link can drop or be shut between Current and taking the lock.
  if (!c->Alive() || !c->p) return Fail(Disconnected());
  auto r = op(*c->p);
  // Errors without a bridge code become kCodeGatt, while decoding errors keep kRequest.
  if (!r && BridgeCodeOf(r.error()).empty()) return Fail(Coded(kCodeGatt, r.error()));
  return r;
}

base::Result<std::string> Bridge::Read(int64_t conn, const std::string& service,
                                       const std::string& chr) {
  return Gatt(conn, [&](Peripheral& p) { return p.Read(service, chr); });
}

base::Status Bridge::Write(int64_t conn, const std::string& service, const std::string& chr,
                           const std::vector<std::string>& base64Chunks) {
  auto r = Gatt(conn, [&](Peripheral& p) -> base::Result<std::string> {
    std::vector<std::string> chunks;
    // All chunks are decoded before any write, so one bad chunk writes nothing. The writes then go
    // in order and stop at the first failure.
    for (const auto& text : base64Chunks) {
      auto bytes = base::Base64Decode(text);
      if (!bytes) return Fail(Coded(base::kRequest, bytes.error()));
      chunks.push_back(std::move(*bytes));
    }
    for (const auto& chunk : chunks) RETURN_IF_FAILED(p.Write(service, chr, chunk));
    return std::string();
  });
  if (!r) return Fail(r.error());
  return {};
}

base::Status Bridge::Subscribe(int64_t conn, const std::string& service, const std::string& chr) {
  auto c = Current(conn);
  // The notify callback holds a weak pointer, so data arriving after the Conn is released is
  // discarded.
  std::weak_ptr<Conn> weak = c;
  auto r = Gatt(conn, [&](Peripheral& p) -> base::Result<std::string> {
    RETURN_IF_FAILED(p.Subscribe(service, chr, [weak, service, chr](std::string data) {
      if (auto c = weak.lock()) c->Push(service, chr, std::move(data));
    }));
    return std::string();
  });
  if (!r) return Fail(r.error());
  return {};
}

base::Result<Bridge::Polled> Bridge::Events(const base::Context& ctx, int64_t conn, int64_t after,
                                            double wait) {
  auto c = Current(conn);
  // An unknown or stale id answers with an empty Polled rather than an error.
  if (!c) return Polled{};
  // NaN or a negative wait clamps to zero, so the first Fetch returns at once with whatever is
  // queued.
  auto deadline = clock_->Now() + ClampSeconds(wait, BridgeClock::Duration::zero(), kPollMax);
  for (;;) {
    auto f = c->Fetch(after);
    auto now = clock_->Now();
    if (!f.events.empty() || !f.alive || now >= deadline) {
      return Polled{std::move(f.events), f.alive};
    }
    auto [waitCtx, cancel] = base::Context::WithCancel(ctx);
    // A push after Fetch fires this wake, which cancels waitCtx and ends the sleep early; if it
    // has already fired, cancel runs at once.
    int token = f.wake->OnFire(cancel);
    clock_->Sleep(waitCtx, deadline - now);
    f.wake->Forget(token);
    cancel();
    // Only the caller's own context ends the poll with an error; a wake or the deadline loops back
    // to Fetch.
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

void Bridge::CloseConn(int64_t conn) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    // conn 0 closes whichever connection is current.
    if (conn_ && (conn == 0 || conn_->id == conn)) c = std::exchange(conn_, nullptr);
  }
  Shut(c);
}

void Bridge::Close() {
  std::shared_ptr<ScanRun> scan;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    // Once closed_ is set, StartScan, NewConn and Adopt all fail.
    closed_ = true;
    scanUntil_ = {};
    scan = std::move(scan_);
    c = std::exchange(conn_, nullptr);
  }
  // The join happens after mu_ is released, because the scan threads lock it.
  scan.reset();  // stops and joins the scan
  Shut(c);
}

// The state answer lives beside the state it reads, under one lock.
void Bridge::ServeState(base::http::Response& res) {
  Json j = Json::object();
  base::Status health;
  if (radio_) health = radio_->Health();
  std::lock_guard lock(mu_);
  j["supported"] = radio_ != nullptr;
  // Ready needs both a successful Enable and an adapter that is healthy now.
  j["ready"] = enabled_ && health.has_value();
  j["scanning"] = scan_ && !scan_->ctx.Done();
  // An enable error is shown in place of a health error.
  if (enableErr_) {
    j["error"] = enableErr_->text();
  } else if (enabled_ && !health) {
    j["error"] = health.error().text();
  }
  if (scanErr_) j["scanError"] = scanErr_->text();
  ReplyJson(res, j);
}

}  // namespace ble
