// Inside a simulated Kestrel: the device with its flash, its one link and its
// timers, and the protocol it speaks in its current mode.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ble/sim/sim.h"

namespace ble::sim {

struct CharSpec {
  std::string uuid;  // lower case
  bool read = false;
  bool write = false;
  bool notify = false;
};

struct ServiceSpec {
  std::string uuid;  // lower case
  std::vector<CharSpec> chars;
};

// "0000xxxx-0000-1000-8000-00805f9b34fb".
std::string Uuid16(int id);

// Little-endian fields of the devices' binary records: `bytes` bytes of `v`
// appended to `out`, and read back from `b` at `at` (up to four bytes).
void PutLE(std::string& out, uint64_t v, int bytes);
uint32_t GetLE(std::string_view b, size_t at, int bytes);

// Adds one to the counter `key` of a protocol's record section.
void CountUp(base::Json& section, const char* key);

// What a protocol may do on its device. Every call is made, and every
// callback runs, with the device's lock held.
class Host {
 public:
  virtual ~Host() = default;
  virtual const SimOptions& options() const = 0;
  virtual const DeviceTraits& traits() const = 0;
  // A notification from `chr` of the protocol's service, when linked and
  // subscribed.
  virtual void Notify(std::string_view chr, std::string data) = 0;
  virtual bool Linked() const = 0;
  // The device ends the link.
  virtual void DropLink() = 0;
  // Runs `fn` after `d`, unless the device restarted in between.
  virtual void After(Duration d, std::function<void()> fn) = 0;
  // A way for other threads to run work on the device (with the lock held,
  // unless the device restarted since Poster was called).
  using PostFn = std::function<void(std::function<void()>)>;
  virtual PostFn Poster() = 0;
  // Drops the link, goes silent for the restart time and comes back in `next`.
  virtual void Restart(Mode next) = 0;
  virtual std::string& Flash() = 0;
  virtual void SaveFlash() = 0;
  // The protocol's section of the device's results.
  virtual base::Json& Record(const char* section) = 0;
  virtual void SaveRecord() = 0;
  // A result file "<folder>/<key>-<name>", when a folder is set.
  virtual void SaveFile(const std::string& name, std::string_view data) = 0;
};

// One protocol, created when the device starts in its mode.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual Advert Advertise() const = 0;
  virtual ServiceSpec Service() const = 0;
  virtual int MTU() const = 0;
  virtual void Connected() {}
  virtual void Disconnected() {}
  virtual base::Result<std::string> Read(std::string_view chr) = 0;
  virtual base::Status Write(std::string_view chr, std::string_view data) = 0;
};

std::unique_ptr<Protocol> NewInstaller(Host& host);
std::unique_ptr<Protocol> NewWifiSetup(Host& host);
std::unique_ptr<Protocol> NewWorkCard(Host& host);

// One simulated device. Thread-safe.
class Kestrel : public Host, public std::enable_shared_from_this<Kestrel> {
 public:
  Kestrel(DeviceTraits traits, SimOptions options);
  ~Kestrel() override;
  void Start();
  // Stops the timers and the protocol; the device goes silent for good.
  void Stop();

  // The advertisement while the device is on.
  std::optional<Advert> Advertising();
  // A new link; `gone` runs when the device drops it.
  base::Result<std::unique_ptr<Peripheral>> Attach(Radio::GoneFn gone, const SimOptions& fresh);

  base::Json Results();
  std::string FlashCopy();
  Mode CurrentMode();
  const std::string& key() const { return traits_.key; }

  // Host
  const SimOptions& options() const override { return options_; }
  const DeviceTraits& traits() const override { return traits_; }
  void Notify(std::string_view chr, std::string data) override;
  bool Linked() const override { return link_ != nullptr; }
  void DropLink() override;
  void After(Duration d, std::function<void()> fn) override;
  PostFn Poster() override;
  void Restart(Mode next) override;
  std::string& Flash() override { return flash_; }
  void SaveFlash() override;
  base::Json& Record(const char* section) override;
  void SaveRecord() override;
  void SaveFile(const std::string& name, std::string_view data) override;

 private:
  struct Link;
  class Port;
  struct Task {
    std::chrono::steady_clock::time_point at;
    uint64_t order;
    uint64_t epoch;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void Boot(Mode mode);  // with mu_ held
  void Schedule(Duration d, uint64_t epoch, std::function<void()> fn);
  void RunTimers();
  void EndLink(bool tellCentral);  // with mu_ held

  const DeviceTraits traits_;

  std::mutex mu_;  // guards everything below up to the timer fields
  SimOptions options_;
  Mode mode_ = Mode::kOff;
  bool on_ = false;
  uint64_t epoch_ = 0;  // bumped by every restart; stale timers are skipped
  std::unique_ptr<Protocol> protocol_;
  std::shared_ptr<Link> link_;
  std::string flash_;
  base::Json record_ = base::Json::object();

  std::mutex timerMu_;  // guards the timer queue; taken after mu_, never before
  std::condition_variable timerCv_;
  std::priority_queue<Task, std::vector<Task>, std::greater<>> timers_;
  uint64_t order_ = 0;
  bool stopping_ = false;
  std::thread timerThread_;
};

}  // namespace ble::sim
