// The factory restore and firmware backup jobs: one frame that finds the
// device by itself, keeps a log, and leaves a session folder with backups
// and a report under the user's backup folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device/device.h"
#include "device/jobs.h"
#include "esp/segment.h"

namespace device {

// Reads the built-in factory file list's files from `dir` and checks them.
base::Result<std::vector<esp::Segment>> loadFactory(const std::string& dir);

// Pauses of the automatic device search.
struct SearchTimings {
  std::chrono::milliseconds codeRefresh{1000};  // Code 43 port list refresh
  std::chrono::milliseconds captureGap{3000};   // between pulses of a lone port
  std::chrono::milliseconds hintGap{10000};     // between waiting hints
  std::chrono::milliseconds notSeenAfter{20000};
  std::chrono::milliseconds multipleGap{5000};  // between "multiple" hints
  std::chrono::milliseconds catchWindow{4000};  // looking for the port after a pulse
};

// How a successful job ended.
struct JobOutcome {
  std::string mac;
  std::string session;
  std::string cardid;
  std::string file;
  bool restarted = false;
};

class restoreJob {
 public:
  using Clock = std::chrono::steady_clock;

  std::string mode;  // "backup" or "restore"
  std::string firmwareDir;
  std::string onlineOrigin;
  std::string cacheDir;
  std::string variant;
  const base::http::Client* httpClient = nullptr;
  std::string lookupOrigin;  // device-lookup API; empty: the built-in one
  std::string backupRoot;
  bool fullBackup = false;
  EventFunc emit;
  std::shared_ptr<const CancelSignal> cancel;
  base::Context ctx = base::Context::Background();
  std::string port;
  Connector connect;
  Lister candidates;
  std::function<bool(const Candidate&)> capture;
  std::function<std::vector<std::string>()> hints;
  std::chrono::milliseconds timeout{150000};
  std::chrono::milliseconds interval{15};
  std::function<base::Result<uint64_t>(const std::string&)> freeSpace;  // empty: the system's
  // Whether the built-in factory set is the development stand-in, and
  // whether an offline restore may write it all the same.
  bool builtinIsStandIn = false;
  bool allowStandIn = false;
  bool writeStarted = false;
  std::string logPath;
  std::vector<std::string> lines;
  SearchTimings timings;
  // Local wall-clock time for stamps, log prefixes and reports.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

  base::Result<JobOutcome> run();

  // ---- Steps, exposed for tests ----
  base::Result<std::unique_ptr<Device>> autoConnect();
  base::Result<std::unique_ptr<Device>> open(const std::string& name, const std::string& resetMode,
                                             int attempts);
  struct Identity {
    std::string chip;
    std::string mac;
  };
  base::Result<Identity> identify(Device& dev);
  base::Result<std::string> session(const std::string& name, const std::string& logName);
  base::Result<JobOutcome> restore(Device& dev, const std::vector<esp::Segment>& offline);
  base::Result<JobOutcome> backup(Device& dev);
  base::Result<std::string> readTo(Device& dev, uint32_t offset, uint32_t size,
                                   const std::string& path);
  struct Firmware {
    std::vector<esp::Segment> segments;
    std::string label;
  };
  base::Result<Firmware> resolveRestoreFirmware(const std::string& mac,
                                                const std::vector<esp::Segment>& offline);
  base::Status checkCancel();
  // Before a firmware set that covers the identity vault is written: keeps
  // keys found there in the session folder, or fails with "backup".
  base::Status keepVault(Device& dev, const std::vector<esp::Segment>& segments,
                         const std::string& dir);
  // Refuses to write the built-in factory set when it is the stand-in and
  // that is not allowed.
  base::Status checkStandIn();
  base::Error fail(const std::string& step, const base::Error& err) const;
  // A line with the time prefix, and one taken as it is (the loader's).
  void log(std::string_view line);
  void raw(std::string_view line);
  uint64_t free(const std::string& dir) const;

 private:
  base::Result<std::unique_ptr<Device>> catchStep(Clock::time_point searchEnd,
                                                  std::string& lastError);
  void stage(const std::string& name);
  std::string stamp() const;
  std::string reportTime() const;
};

// A job over the runner's connector and lister, with the defaults of the
// application (150 s search unless the runner says otherwise).
restoreJob newRestoreJob(const Runner& runner, const base::Context& ctx, const Request& req,
                         const EventFunc& emit, std::shared_ptr<const CancelSignal> cancel);

// Runs the job through guard and sends "complete" on success.
base::Status runRestoreJob(restoreJob& job);

}  // namespace device
