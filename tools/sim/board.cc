/*
 * Keeps simulated chips under port names, each listed only within a time window, and answers the
 * application's device calls over them. List, the link's open and Capture all decide through
 * Listed under mu_, so a port outside its window, or whose link dropped, is neither listed nor
 * openable. Capture pulses a port into download mode and marks it held, which keeps a Flash port
 * listed past its window. Runner bundles the connector, listing and capture the device jobs use.
 */
#include "board.h"

#include <algorithm>

namespace sim {
Board::Board(double scale) : scale_(scale) {}

void Board::Plug(const std::string& name, std::shared_ptr<Chip> chip) {
  std::lock_guard lock(mu_);
  // Plugging over an existing name replaces the entry, clearing held and the capture count.
  ports_[name] = Entry{std::move(chip), Clock::now(), std::nullopt, false, 0};
}

void Board::Flash(const std::string& name, std::shared_ptr<Chip> chip,
                  std::chrono::milliseconds after, std::chrono::milliseconds shown) {
  std::lock_guard lock(mu_);
  auto from = Clock::now() + after;
  ports_[name] = Entry{std::move(chip), from, from + shown, false, 0};
}

void Board::Unplug(const std::string& name) {
  std::lock_guard lock(mu_);
  ports_.erase(name);
}

bool Board::Listed(const Entry& e, Clock::time_point now) const {
  // A device whose link dropped has left the bus until it is plugged back in.
  if (now < e.from || e.chip->LinkDropped()) return false;
  // held outlasts `until` but never comes before `from` or survives a dropped link.
  return e.held || !e.until || now < *e.until;
}

base::Result<std::vector<device::Candidate>> Board::List() {
  std::lock_guard lock(mu_);
  std::vector<device::Candidate> out;
  auto now = Clock::now();
  for (const auto& [name, e] : ports_) {
    if (!Listed(e, now)) continue;
    UsbIdentity id = e.chip->identity();
    out.push_back({name, id.product.empty() ? name : id.product, id.vid, id.pid, id.serial});
  }
  return out;
}

device::SerialLink Board::Link() {
  device::SerialLink link;
  link.timing.scale = scale_;
  // The lambdas capture this, so the Board must outlive any link, connector or runner made from
  // it.
  link.open = [this](const std::string& path,
                     int baud) -> base::Result<std::unique_ptr<esp::Port>> {
    std::lock_guard lock(mu_);
    auto it = ports_.find(path);
    if (it == ports_.end() || !Listed(it->second, Clock::now())) {
      return base::Fail("open " + path + ": No such file or directory");
    }
    return OpenPort(it->second.chip, baud);
  };
  link.list = [this] { return List(); };
  return link;
}

device::Connector Board::Connector() { return device::SerialConnector(Link()); }

bool Board::Capture(const device::Candidate& c) {
  // The reset runs before mu_ is taken because it lists and opens ports through Link, whose calls
  // lock mu_ themselves. A port unplugged meanwhile still gives true but records no capture.
  if (!device::QuickBootloaderReset(c, Link())) return false;
  std::lock_guard lock(mu_);
  auto it = ports_.find(c.device);
  if (it != ports_.end()) {
    it->second.held = true;
    it->second.captures++;
  }
  return true;
}

int Board::captures(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(name);
  return it == ports_.end() ? 0 : it->second.captures;
}

device::Runner Board::Runner(std::chrono::milliseconds waitTimeout) {
  device::Runner r;
  r.connect = Connector();
  r.list = [this] { return List(); };
  r.capture = [this](const device::Candidate& c) { return Capture(c); };
  r.waitTimeout = waitTimeout;
  return r;
}

}  // namespace sim
