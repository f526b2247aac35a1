// The device job manager: runs at most one USB device job at a time (a play
// install, a factory restore or a firmware backup) on a background thread,
// folds the job's events into one state record, decides which jobs the user
// may still stop and ends every job at its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "device/device.h"
#include "device/jobs.h"

namespace flasher {

// A job is already running (a code of base).
using base::kBusy;
// A job failed in a way none of the device codes names (a code of base).
using base::kOther;

// What runs the jobs. The runner of package device is the real one
// (DeviceRunner); tests stand in for it.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual base::Status Flash(const base::Context& ctx, const device::JobRequest& req,
                             const device::EventFunc& emit) = 0;
  virtual base::Status Restore(const base::Context& ctx, const device::JobRequest& req,
                               const device::EventFunc& emit,
                               std::shared_ptr<const device::CancelSignal> cancel) = 0;
};

// The USB job runner of package device behind the JobRunner interface.
std::shared_ptr<JobRunner> DeviceRunner(device::Runner runner);

// An install request, filled by the Core.
struct InstallRequest {
  std::string slug;  // empty for a file or a backup
  std::string port;
  std::string image;
  std::string sha256;
  int64_t size = 0;
  int baud = 0;
  std::string backupDir;
  std::string expectMac;  // set when image is a full-flash backup of that device
};

// A factory restore or firmware backup request.
struct RestoreRequest {
  std::string firmwareDir;
  std::string onlineOrigin;
  std::string cacheDir;
  std::string variant;
  std::string backupDir;
  bool fullBackup = false;
  bool backup = false;  // a firmware backup instead of a factory restore
};

// The job state served to the page.
struct JobState {
  bool active = false;
  std::string kind;  // "flash", "restore" or "backup"
  std::string slug;
  std::string port;
  std::string stage = "idle";
  int percent = 0;
  std::string chip;
  std::string mac;
  std::string flash;
  std::string errorCode;
  std::string error;
  std::vector<std::string> logs;
  std::string hint;
  std::string session;
  std::string file;
  std::string cardid;
  bool cancelling = false;
  bool cardidOverwritten = false;
  bool restarted = false;
  base::Time startedAt;
  base::Time endedAt;

  // The record as the page receives it, keys in field order.
  base::Json ToJson() const;
};

// Time limits of the jobs; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration flash = std::chrono::minutes(10);
  std::chrono::steady_clock::duration restore = std::chrono::minutes(30);
};

// Log lines kept in the state, and how many go when the bound is reached.
inline constexpr size_t kMaxLogLines = 400;
inline constexpr size_t kDroppedLogLines = 100;

class JobManager {
 public:
  explicit JobManager(std::shared_ptr<JobRunner> runner, Limits limits = {});
  // Ends a running job's context and waits for its thread.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // A copy of the state; its log list is a copy too.
  JobState Snapshot() const;
  bool Active() const;
  // Back to the idle state when no job runs; nothing otherwise.
  void Reset();
  // Starts an install; fails with "busy" while a job runs.
  base::Status Start(const InstallRequest& job);
  // Starts a factory restore or a backup; fails with "busy" while a job runs.
  base::Status StartRestore(const RestoreRequest& job);
  // Asks a restore or backup to stop. False for installs, for a restore that
  // is writing the device, and when no job runs.
  bool Cancel();

 private:
  // Starts `work` on the job thread with a context that ends at `limit`;
  // fails with "busy" while a job runs. `start` is the first state.
  base::Status Launch(JobState start, std::chrono::steady_clock::duration limit,
                      std::shared_ptr<device::CancelSignal> stop,
                      std::function<void(const base::Context&)> work);
  void RunInstall(base::Context ctx, InstallRequest job);
  void RunRestore(base::Context ctx, RestoreRequest job,
                  std::shared_ptr<const device::CancelSignal> stop);
  void Finish(const base::Status& result);
  void FailJob(base::Code code, const base::Error& err);
  void OnEvent(const device::JobEvent& ev);
  // Joins the thread of a job that has ended. Called with mu_ held.
  void ReapLocked();

  std::shared_ptr<JobRunner> runner_;
  Limits limits_;
  mutable std::mutex mu_;
  // State below is protected by mu_.
  JobState state_;
  std::function<void()> cancel_;
  std::shared_ptr<device::CancelSignal> stop_;
  std::thread thread_;
};

}  // namespace flasher
