// Simulated Kestrels plugged into named ports, for the device jobs: ports
// that are listed, appear for a moment and disappear, and a pulse that holds
// a device in download mode.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contents.h"
#include "device/device.h"
#include "sim.h"

namespace sim {

class Board {
 public:
  using Clock = std::chrono::steady_clock;

  // `scale` shortens the reset sequences' pauses.
  explicit Board(double scale = 0.01);

  // A port that stays listed until unplugged.
  void Plug(const std::string& name, std::shared_ptr<Chip> chip);
  // A port listed only from `after` for `shown`, as a device that
  // re-enumerates; a pulse while it is listed holds it in download mode and
  // keeps it listed.
  void Flash(const std::string& name, std::shared_ptr<Chip> chip, std::chrono::milliseconds after,
             std::chrono::milliseconds shown);
  void Unplug(const std::string& name);

  // The listed ports now, sorted by name.
  base::Result<std::vector<device::Candidate>> List();
  // Opens only listed ports.
  device::SerialLink Link();
  device::Connector Connector();
  // Pulses a listed port into download mode (QuickBootloaderReset).
  bool Capture(const device::Candidate& c);
  int captures(const std::string& name);
  // The runner the application would build, over this board.
  device::Runner Runner(std::chrono::milliseconds waitTimeout = std::chrono::milliseconds(0));

 private:
  struct Entry {
    std::shared_ptr<Chip> chip;
    Clock::time_point from;
    std::optional<Clock::time_point> until;
    bool held = false;
    int captures = 0;
  };
  bool Listed(const Entry& e, Clock::time_point now) const;

  double scale_;
  std::mutex mu_;
  std::map<std::string, Entry> ports_;  // guarded by mu_
};

}  // namespace sim
