// What the device job tests share: a recorder of the events a job sends,
// and what a simulated chip or a file shows afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// A device that passes every operation to a real one, except that its
// writes go through `write`, which is handed the real device: a test's
// stand-in for a flash that does something else than it reports.
class WriteHookDevice : public Device {
 public:
  using WriteFunc =
      std::function<base::Status(Device& real, const std::vector<esp::Segment>&, esp::Progress)>;
  WriteHookDevice(std::unique_ptr<Device> d, WriteFunc write)
      : d_(std::move(d)), write_(std::move(write)) {}
  base::Result<std::string> Chip() override { return d_->Chip(); }
  base::Status Close() override { return d_->Close(); }
  base::Result<std::string> MAC() override { return d_->MAC(); }
  base::Result<std::string> MD5(uint32_t o, uint32_t s) override { return d_->MD5(o, s); }
  base::Result<int64_t> Prepare(int baud) override { return d_->Prepare(baud); }
  base::Result<std::string> Read(uint32_t o, uint32_t s, esp::Progress p) override {
    return d_->Read(o, s, std::move(p));
  }
  base::Status Reset() override { return d_->Reset(); }
  base::Result<esp::SecurityInfo> Security() override { return d_->Security(); }
  base::Status Write(const std::vector<esp::Segment>& segs, esp::Progress p) override {
    return write_(*d_, segs, std::move(p));
  }

 private:
  std::unique_ptr<Device> d_;
  WriteFunc write_;
};

// `connect`, with the writes of every device it makes going through `write`.
inline Connector HookWrites(Connector connect, WriteHookDevice::WriteFunc write) {
  return [connect, write](const base::Context& ctx, const std::string& p, const std::string& m,
                          int a, esp::LogFunc l) -> base::Result<std::unique_ptr<Device>> {
    auto d = connect(ctx, p, m, a, std::move(l));
    if (!d) return d;
    return std::unique_ptr<Device>(std::make_unique<WriteHookDevice>(std::move(*d), write));
  };
}

// Writes that report success but leave the flash different from what was
// sent: the first 4 KB block a write changes keeps what it held before, as
// if the flash had dropped it.
inline WriteHookDevice::WriteFunc DropFirstChangedBlock(std::shared_ptr<sim::Chip> chip) {
  return [chip](Device& real, const std::vector<esp::Segment>& segs, esp::Progress p) {
    constexpr size_t kBlock = 4096;
    std::optional<std::pair<uint32_t, std::string>> dropped;
    for (const auto& s : segs) {
      for (size_t at = 0; at < s.data.size() && !dropped; at += kBlock) {
        uint32_t addr = s.offset + static_cast<uint32_t>(at);
        std::string_view sent = std::string_view(s.data).substr(at, kBlock);
        std::string old = chip->ReadFlash(addr, static_cast<uint32_t>(sent.size()));
        if (old != sent) dropped.emplace(addr, old);
      }
    }
    auto st = real.Write(segs, std::move(p));
    if (st && dropped) chip->WriteFlash(dropped->first, dropped->second);
    return st;
  };
}

// Whether anything was written to the chip's flash.
inline bool Wrote(sim::Chip& chip) {
  auto ops = chip.Commands();
  return std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin) > 0;
}

}  // namespace device
