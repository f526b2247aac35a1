// What the device job tests share: a recorder of the events a job sends,
// and what a simulated chip or a file shows afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "device/device.h"
#include "esp/loader.h"
#include "sim.h"

namespace device {

// The events of the jobs a test runs, in the order sent.
class JobEvents {
 public:
  // A receiver for a job's events.
  EventFunc Recorder() {
    return [this](const JobEvent& e) { Add(e); };
  }
  void Add(const JobEvent& e) { events_.push_back(e); }
  void Clear() { events_.clear(); }

  std::vector<JobEvent> Of(const std::string& type) const {
    std::vector<JobEvent> out;
    for (const auto& e : events_) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const auto& e : Of("log")) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& e : Of("stage")) out.push_back(e.stage);
    return out;
  }
  // Whether a log line holds `text`.
  bool Logged(const std::string& text) const {
    auto logs = Logs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::vector<JobEvent> events_;
};

// The permission bits of `p`.
inline int FileMode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Whether anything was written to the chip's flash.
inline bool Wrote(sim::Chip& chip) {
  auto ops = chip.Commands();
  return std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin) > 0;
}

}  // namespace device
