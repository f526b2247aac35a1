// The factory restore and firmware backup jobs: one frame that finds the
// device by itself, keeps a log, and leaves a session folder with backups
// and a report under the user's backup folder. Internal to package device
// (Restore in jobs.h is the way in).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device/device.h"
#include "device/internal.h"
#include "device/jobs.h"
#include "esp/segment.h"
#include "factory/factory.h"

namespace device {

// Free space a backup leaves in the backup folder.
inline constexpr uint64_t kBackupReserve = 33554432;  // 32 MB

// Reads the built-in factory file list's files from `dir` and checks them.
base::Result<std::vector<esp::Segment>> LoadFactory(const std::string& dir);

// Pauses of the automatic device search.
struct SearchTimings {
  std::chrono::milliseconds codeRefresh{1000};  // Code 43 port list refresh
  std::chrono::milliseconds captureGap{3000};   // between pulses of a lone port
  std::chrono::milliseconds hintGap{10000};     // between waiting hints
  std::chrono::milliseconds notSeenAfter{20000};
  std::chrono::milliseconds multipleGap{5000};  // between "multiple" hints
  std::chrono::milliseconds catchWindow{4000};  // looking for the port after a pulse
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What a restore or backup job reaches outside itself. RestoreDepsOf gives
// the application's; tests put a simulated board and short pauses here.
struct RestoreDeps {
  base::Context ctx = base::Context::Background();
  EventFunc emit;                              // may be empty
  std::shared_ptr<const CancelSignal> cancel;  // may be null
  Connector connect;
  Lister candidates;
  // Pulses a lone port into download mode; false when it could not be opened.
  std::function<bool(const Candidate&)> capture;
  // Ports of devices the USB stack marked as failed; may be empty.
  std::function<std::vector<std::string>()> hints;
  std::function<base::Result<uint64_t>(const std::string&)> freeSpace;  // empty: the system's
  // Writes a copy the job keeps (flash it read, identity areas); empty:
  // WritePrivateFile. Each is read back and compared after it, so a disk
  // that loses bytes is caught before anything is written to the device.
  std::function<base::Status(const std::string& path, std::string_view data)> writeFile;
  // Local wall-clock time for stamps, log prefixes and reports.
  WallClock now = std::chrono::system_clock::now;
  // The community site's client: the edition lookup and the official files.
  std::shared_ptr<const base::http::Client> siteClient;
  std::string lookupOrigin;  // device-lookup API; empty: the built-in one
  // Whether the built-in factory set is the development stand-in, and
  // whether an offline restore may write it all the same.
  bool builtinIsStandIn = false;
  bool allowStandIn = false;
  std::chrono::milliseconds timeout{150000};  // device search
  std::chrono::milliseconds interval{15};     // between port listings
  SearchTimings timings;
};

// The dependencies of the application: the runner's connector and lister,
// the real bootloader pulse, and a 150 s search unless the runner says
// otherwise. `runner` must outlive the job.
RestoreDeps RestoreDepsOf(const Runner& runner, const base::Context& ctx, const EventFunc& emit,
                          std::shared_ptr<const CancelSignal> cancel);

// A job's log: every line goes to the page as a "log" event and, once the
// job names a log file, to that file too.
class JobLog {
 public:
  JobLog(EventFunc emit, WallClock now) : emit_(std::move(emit)), now_(std::move(now)) {}

  // A line with the time prefix, and one taken as it is (the loader's).
  void Line(std::string_view text);
  void Raw(std::string_view text);
  void Stage(const std::string& name);
  // Sends `ev` when anyone listens.
  void Emit(const JobEvent& ev) const;
  // Starts `path` with the lines so far; later lines are appended to it.
  void WriteTo(const std::string& path);

  // "20240131-235959", for folder and file names: now, or `later` after now.
  std::string Stamp(std::chrono::seconds later = std::chrono::seconds(0)) const;
  // "2024-01-31T23:59:59", for reports.
  std::string ReportTime() const;
  const EventFunc& emit() const { return emit_; }

 private:
  EventFunc emit_;
  WallClock now_;
  std::string path_;  // empty until WriteTo
  std::vector<std::string> lines_;
};

// The automatic device search: watches the port listing for one Espressif
// device, pulses a lone port into download mode and catches it, and sends
// hints while it waits.
class DeviceSearch {
 public:
  struct Found {
    std::unique_ptr<Device> device;
    std::string port;
  };

  DeviceSearch(const RestoreDeps& deps, JobLog& log) : deps_(deps), log_(log) {}

  // The connected device, or "not_found" at the time limit, or "cancelled".
  base::Result<Found> Find();

 private:
  using Clock = std::chrono::steady_clock;

  // Looks for the lone port again for a short while after a pulse; an empty
  // result when it did not come back in download mode.
  base::Result<Found> CatchAfterPulse(Clock::time_point searchEnd);
  // The hint for a search still waiting, at most once per gap.
  void HintWaiting(Clock::time_point start, size_t found);

  const RestoreDeps& deps_;
  JobLog& log_;
  std::string lastError_;
  bool seen_ = false;
  bool multipleTold_ = false;
  std::optional<Clock::time_point> lastHint_;
};

// Before a firmware set that covers the identity vault is written: keeps
// keys found there in `dir`, or fails with "backup".
base::Status KeepVaultKeys(Device& dev, const std::vector<esp::Segment>& segments,
                           const std::string& dir, JobLog& log);

// How a successful job ended.
struct JobOutcome {
  std::string mac;
  std::string session;
  std::string cardid;
  std::string file;
  bool restarted = false;
};

// A factory restore, or a firmware backup when the request's command is
// "backup".
class RestoreJob {
 public:
  RestoreJob(JobRequest req, RestoreDeps deps);
  RestoreJob(const RestoreJob&) = delete;
  RestoreJob& operator=(const RestoreJob&) = delete;

  // Runs the job through Guard and sends "complete" on success.
  base::Status Run();

 private:
  struct Identity {
    std::string chip;
    std::string mac;
  };
  struct Firmware {
    std::vector<esp::Segment> segments;
    std::string label;
  };
  // A session folder and the stamp in its name.
  struct Session {
    std::string dir;
    std::string stamp;
  };
  // A valid identity found outside the identity area.
  struct IdentityCopy {
    std::string area;
    std::string from;  // where it was found, for the log and the report
  };
  // The identity area as found before the restore and what must be there
  // after it.
  struct IdentityBefore {
    std::string expected;
    std::string status;
    // A valid identity to write back over an area that holds none.
    std::optional<IdentityCopy> restore;
    // The area holds something other than a valid identity, and no valid
    // copy was found to put back.
    bool damaged = false;
  };

  base::Result<JobOutcome> RunSteps();

  // ---- Shared steps (restore_job.cc) ----
  // Checks the firmware the restore writes before any device is sought;
  // returns the offline set, empty when there is none or for a backup.
  base::Result<std::vector<esp::Segment>> Preflight();
  base::Result<std::unique_ptr<Device>> ConnectDevice();
  base::Result<std::unique_ptr<Device>> Open(const std::string& name, const std::string& resetMode,
                                             int attempts);
  base::Result<Identity> Identify(Device& dev);
  // Makes the session folder "<stamp>-<mac><suffix>" and moves the log into
  // it. The stamp is the job's start, or the next free second when a job
  // started in the same second left a folder of that name.
  base::Result<Session> StartSession(const std::string& mac, const std::string& suffix,
                                     const std::string& logName);
  // Reads flash; `name` names the bytes in a short read's failure.
  base::Result<std::string> ReadFlash(Device& dev, uint32_t offset, uint32_t size,
                                      std::string_view name);
  // Writes `data` to `path` and reads it back; failures have the code "backup".
  base::Status Keep(const std::string& path, std::string_view data);
  // ReadFlash, then Keep.
  base::Result<std::string> ReadTo(Device& dev, uint32_t offset, uint32_t size,
                                   const std::string& path);
  // Restarts the device into its firmware; logs `stuck` when it does not.
  bool Restart(Device& dev, std::string_view stuck);
  // The lines both reports share: time, port, chip, MAC and flash size.
  void AddDeviceLines(JobReport& report, const std::string& mac, std::string_view flashSize) const;
  base::Status CheckCancel();
  // Refuses to write the built-in factory set when it is the stand-in and
  // that is not allowed.
  base::Status CheckStandIn();
  base::Error StepFailure(std::string_view step, const base::Error& err) const;
  uint64_t FreeBytes(const std::string& dir) const;

  // ---- Factory restore (factory_restore.cc) ----
  base::Result<JobOutcome> RunRestore(Device& dev, const std::vector<esp::Segment>& offline);
  // Secure boot, flash encryption and the 8 MB flash.
  base::Status CheckRestorable(Device& dev, const Identity& id);
  base::Result<Firmware> ChooseFirmware(const std::string& mac,
                                        const std::vector<esp::Segment>& offline);
  base::Result<Firmware> Download(const factory::Variant& chosen,
                                  const std::vector<esp::Segment>& offline);
  base::Result<IdentityBefore> BackupBefore(Device& dev, const Firmware& fw, const std::string& mac,
                                            const std::string& dir);
  // A valid identity to put back over an area that holds none: the vault's,
  // or else the one copy saved for this device by an earlier install.
  base::Result<std::optional<IdentityCopy>> FindIdentityCopy(Device& dev, const std::string& mac,
                                                             const std::string& dir);
  base::Status WriteFirmware(Device& dev, const Firmware& fw);
  base::Status RestoreIdentity(Device& dev, IdentityBefore& before, const std::string& dir);
  base::Status WriteRestoreReport(const std::string& dir, const Firmware& fw,
                                  const std::string& mac, const IdentityBefore& before);

  // ---- Firmware backup (firmware_backup.cc) ----
  base::Result<JobOutcome> RunBackup(Device& dev);
  std::string SecurityText(Device& dev);

  const JobRequest req_;
  const RestoreDeps deps_;
  const bool backupMode_;
  JobLog log_;
  std::string port_;  // the port in use, once known
  bool writeStarted_ = false;
};

}  // namespace device
