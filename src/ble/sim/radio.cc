/*
 * Simulates the radio in-process with one Kestrel per configured device, started on construction
 * and stopped on destruction. In each round, Scan reports every device that is advertising and
 * records its id. Connect only accepts an id that an earlier scan recorded. It then rereads the
 * control file, waits the connect delay and attaches to the device whose address matches, handing
 * over the fresh options. Scan and Connect may run on different threads, and both use heard_ and
 * current_ under mu_.
 */
#include <mutex>
#include <set>

#include "base/log.h"
#include "ble/sim/kestrel.h"

namespace ble::sim {

namespace {

using base::Fail;

class Simulator : public SimRadio {
 public:
  explicit Simulator(SimOptions options) : options_(std::move(options)) {
    for (const auto& traits : options_.devices) {
      auto k = std::make_shared<Kestrel>(traits, options_);
      k->Start();
      devices_.push_back(std::move(k));
    }
  }
  ~Simulator() override {
    for (auto& k : devices_) k->Stop();
  }

  base::Status Enable() override { return {}; }

  base::Status Scan(const base::Context& ctx, const FoundFn& found) override {
    for (int round = 0; !ctx.Done(); round++) {
      for (const auto& k : devices_) {
        if (ctx.Done()) break;
        auto a = k->Advertising();
        if (!a) continue;
        {
          std::lock_guard lock(mu_);
          heard_.insert(a->id);
        }
        // The offset cycles -2, -1, 0, 1, 2 over five rounds. For example, the demo installer's
        // -48 is reported as -50 through -46.
        a->rssi += (round % 5) - 2;  // a little drift, as on air
        found(*a);
      }
      // Current() changes only when Fresh accepts a file, so a new advertEvery takes effect from
      // the next connection on.
      ctx.Sleep(Current().timing.advertEvery);
    }
    return {};
  }

  base::Result<std::unique_ptr<Peripheral>> Connect(const base::Context& ctx, const std::string& id,
                                                    GoneFn gone) override {
    {
      std::lock_guard lock(mu_);
      // heard_ is only ever added to, so once a device has been scanned it stays connectable.
      if (!heard_.contains(id)) return Fail(DeviceNotFound());
    }
    SimOptions fresh = Fresh();
    // A false result means the context ended during the delay, and that is reported as a timeout.
    if (!ctx.Sleep(fresh.timing.connect)) return Fail("connection timed out");
    for (const auto& k : devices_) {
      if (k->traits().address == id) return k->Attach(std::move(gone), fresh);
    }
    return Fail(DeviceNotFound());
  }

  base::Json Results(const std::string& key) override {
    auto k = Find(key);
    // An unknown key gives empty results rather than an error, as do Flash and CurrentMode below.
    return k ? k->Results() : base::Json::object();
  }
  std::string Flash(const std::string& key) override {
    auto k = Find(key);
    return k ? k->FlashCopy() : std::string();
  }
  Mode CurrentMode(const std::string& key) override {
    auto k = Find(key);
    return k ? k->CurrentMode() : Mode::kOff;
  }

 private:
  std::shared_ptr<Kestrel> Find(const std::string& key) {
    for (const auto& k : devices_) {
      if (k->key() == key) return k;
    }
    return nullptr;
  }

  SimOptions Current() {
    std::lock_guard lock(mu_);
    return current_;
  }

  // The options with the control file read again, so that tests can choose
  // the faults of the next connection. A broken file keeps what was in force.
  SimOptions Fresh() {
    // Starting from the construction options, not current_, means a key removed from the file
    // reverts to its construction value.
    SimOptions o = options_;
    if (options_.folder.empty()) return o;
    // The lock is held across the file read, so concurrent connects apply the file one at a time.
    std::lock_guard lock(mu_);
    if (auto st = ApplyControlFile(options_.folder, o); !st) {
      base::Log("simulated radio: " + st.error().text());
      // On a broken file, the last accepted options stay in force and are used for this
      // connection.
      return current_;
    }
    current_ = o;
    return o;
  }

  const SimOptions options_;
  std::vector<std::shared_ptr<Kestrel>> devices_;
  std::mutex mu_;  // guards heard_ and current_
  std::set<std::string> heard_;
  // This member is declared after options_, and members are initialised in declaration order, so
  // it copies the already built options.
  SimOptions current_ = options_;
};

}  // namespace

std::unique_ptr<SimRadio> NewSimRadio(SimOptions options) {
  return std::make_unique<Simulator>(std::move(options));
}

}  // namespace ble::sim
