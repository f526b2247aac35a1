// Opening a port, resetting the chip into download mode, and the device
// operations on the connected loader.
#include <mutex>

#include "base/strings.h"
#include "device/internal.h"

namespace device {
namespace {

using std::chrono::milliseconds;

constexpr int kOpenBaud = 115200;

// The (void) discards in this file are deliberate: a port closed on the way
// out (after a failure, at the end, from another task) is gone whether or
// not its close succeeded, and a failed line change in a reset sequence
// shows as the failed handshake that follows, which says more.

SerialLink WithDefaults(SerialLink link) {
  if (!link.open) link.open = esp::OpenSerial;
  if (!link.list) link.list = ListCandidates;
  return link;
}

// The device a serial connection makes.
class SerialDevice final : public Device {
 public:
  SerialDevice(std::unique_ptr<esp::Loader> l, std::string path, SerialLink link)
      : l_(std::move(l)), path_(std::move(path)), link_(std::move(link)), current_(&l_->port()) {}
  ~SerialDevice() override { (void)Close(); }

  base::Result<std::string> Chip() override { return l_->Chip(); }
  base::Result<std::string> MAC() override { return l_->MAC(); }
  base::Result<esp::SecurityInfo> Security() override { return l_->Security(); }
  base::Result<std::string> MD5(uint32_t offset, uint32_t size) override {
    return l_->FlashMD5(offset, size);
  }
  base::Result<std::string> Read(uint32_t offset, uint32_t size, esp::Progress p) override {
    return l_->ReadFlash(offset, size, std::move(p));
  }
  // Blocks the device already holds are not sent again; the jobs verify
  // every segment whole afterwards.
  base::Status Write(const std::vector<esp::Segment>& segments, esp::Progress p) override {
    return l_->WriteChanged(segments, std::move(p));
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return Release();
  }

  base::Result<int64_t> Prepare(int baud) override {
    if (auto s = l_->RunStub(); !s) return base::Fail(s.error());
    ASSIGN_OR_RETURN(auto info, l_->FlashSize());
    std::string name = esp::SizeName(info.size);
    LogLine(fmt::format("Flash ID {:06x}, size {}", info.id, name.empty() ? "unknown" : name));
    if (info.size == 0) return int64_t{0};
    if (auto s = l_->AttachFlash(info.size); !s) return base::Fail(s.error());
    if (baud != 0 && baud != l_->port().BaudRate()) {
      if (auto s = l_->ChangeBaud(baud); !s) LogLine("Keeping 115200 baud: " + s.error().text());
    }
    return info.size;
  }

  base::Status Reset() override {
    l_->HardReset();
    {
      std::lock_guard lock(mu_);
      (void)Release();
    }
    if (path_.empty()) return {};
    ASSIGN_OR_RETURN(auto first, RomStillThere());
    if (!first) {
      LogLine("Device restarted");
      return {};
    }
    LogLine("Still in download mode; restarting with the watchdog");
    if (!first->WatchdogReset()) first->HardReset();
    CloseExtra(*first);
    ASSIGN_OR_RETURN(auto second, RomStillThere());
    if (!second) {
      LogLine("Device restarted");
      return {};
    }
    CloseExtra(*second);
    LogLine("The device is still in download mode after two resets");
    return base::Fail("the device did not restart by itself; unplug and replug USB");
  }

 private:
  void LogLine(const std::string& line) {
    if (l_->log) l_->log(line);
  }

  // Closes the open port, if any. Called with mu_ held.
  base::Status Release() {
    if (!current_) return {};
    esp::Port* p = std::exchange(current_, nullptr);
    return p->Close();
  }

  // Reopens the port and tries the ROM without a reset: a loader when it
  // still answers, nullptr when the device has left download mode (its port
  // may have gone away). Fails when the device was closed meanwhile.
  base::Result<std::unique_ptr<esp::Loader>> RomStillThere() {
    const esp::Timing& t = link_.timing;
    t.Sleep(milliseconds(1500));
    auto giveUp = std::chrono::steady_clock::now() + t.Scaled(milliseconds(5000));
    base::Result<std::unique_ptr<esp::Port>> port = link_.open(path_, kOpenBaud);
    while (!port && std::chrono::steady_clock::now() < giveUp) {
      t.Sleep(milliseconds(200));
      port = link_.open(path_, kOpenBaud);
    }
    if (!port) return nullptr;
    auto l = std::make_unique<esp::Loader>(std::move(*port));
    l->usb = l_->usb;
    l->timing = t;
    {
      // From here a Close of the device must reach this port.
      std::lock_guard lock(mu_);
      if (closed_) {
        (void)l->Close();
        return base::Fail("port is closed");
      }
      current_ = &l->port();
    }
    if (!l->Connect({}, 2)) {
      CloseExtra(*l);
      return nullptr;
    }
    return l;
  }

  void CloseExtra(esp::Loader& l) {
    std::lock_guard lock(mu_);
    if (current_ == &l.port()) (void)Release();
  }

  std::unique_ptr<esp::Loader> l_;
  std::string path_;
  SerialLink link_;
  std::mutex mu_;
  // State below is protected by mu_.
  esp::Port* current_;  // the open port that a Close releases, or nullptr
  bool closed_ = false;
};

}  // namespace

esp::Reset ClassicReset(milliseconds finalDelay, const esp::Timing& timing) {
  return [finalDelay, timing](esp::Port& p) {
    (void)p.SetDTR(false);
    (void)esp::SetRTS(p, true);
    timing.Sleep(milliseconds(100));
    (void)p.SetDTR(true);
    (void)esp::SetRTS(p, false);
    timing.Sleep(finalDelay);
    (void)p.SetDTR(false);
  };
}

esp::Reset USBJTAGReset(milliseconds step, const esp::Timing& timing) {
  return [step, timing](esp::Port& p) {
    (void)esp::SetRTS(p, false);
    (void)p.SetDTR(false);  // idle
    timing.Sleep(step);
    (void)p.SetDTR(true);  // boot pin low
    (void)esp::SetRTS(p, false);
    timing.Sleep(step);
    // Into reset through (1,1) rather than (0,0).
    (void)esp::SetRTS(p, true);
    (void)p.SetDTR(false);
    (void)esp::SetRTS(p, true);
    timing.Sleep(step);
    (void)p.SetDTR(false);  // out of reset
    (void)esp::SetRTS(p, false);
  };
}

std::vector<esp::Reset> DefaultResets(const std::string& mode, bool usb,
                                      const esp::Timing& timing) {
  if (mode == kNoReset) return {};
  if (usb) return {USBJTAGReset(milliseconds(100), timing)};
  return {ClassicReset(milliseconds(50), timing), ClassicReset(milliseconds(550), timing)};
}

bool IsUSBJTAG(const std::string& path, const Lister& list) {
  auto listed = list ? list() : ListCandidates();
  if (!listed) return true;
  for (const Candidate& c : *listed) {
    if (base::EqualFold(c.device, path)) return c.vid == 0x303A && c.pid == 0x1001;
  }
  return true;
}

bool QuickBootloaderReset(const Candidate& c, const SerialLink& given) {
  SerialLink link = WithDefaults(given);
  auto port = link.open(c.device, kOpenBaud);
  if (!port) return false;
  (void)(*port)->SetReadTimeout(milliseconds(100));
  USBJTAGReset(milliseconds(5), link.timing)(**port);
  (void)(*port)->Close();
  return true;
}

Connector SerialConnector(SerialLink given) {
  SerialLink link = WithDefaults(std::move(given));
  return [link](const base::Context& ctx, const std::string& path, const std::string& mode,
                int attempts, esp::LogFunc log) -> base::Result<std::unique_ptr<Device>> {
    if (ctx.Done()) return base::Fail(base::Errorf("stopped before opening {}", path));
    auto port = link.open(path, kOpenBaud);
    if (!port) return base::Fail(port.error());
    // The job's time limit also holds while the chip is being reached.
    esp::Port* opened = port->get();
    auto stopWatch = OnDone(ctx, [opened] { (void)opened->Close(); });
    auto l = std::make_unique<esp::Loader>(std::move(*port), std::move(log));
    l->timing = link.timing;
    l->usb = IsUSBJTAG(path, link.list);
    auto connected = l->Connect(DefaultResets(mode, l->usb, link.timing), attempts);
    stopWatch();
    if (!connected || ctx.Done()) {
      (void)l->Close();
      if (connected) return base::Fail(base::Errorf("stopped while connecting to {}", path));
      return base::Fail(connected.error());
    }
    return std::unique_ptr<Device>(std::make_unique<SerialDevice>(std::move(l), path, link));
  };
}

base::Result<std::unique_ptr<Device>> ConnectSerial(const base::Context& ctx,
                                                    const std::string& port,
                                                    const std::string& mode, int attempts,
                                                    esp::LogFunc log) {
  return SerialConnector({})(ctx, port, mode, attempts, std::move(log));
}

}  // namespace device
