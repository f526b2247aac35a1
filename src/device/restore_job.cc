/*
 * Runs the factory restore and firmware backup jobs: Restore builds the dependencies from a Runner
 * with RestoreDepsOf and runs a RestoreJob. Run wraps RunSteps, which makes the backup folder,
 * opens the log there, checks the firmware in Preflight, connects to a named or searched-for
 * device, and then branches to backup or restore. JobLog keeps every line in memory, sends each
 * one as an event, and copies it to a file once WriteTo names one. StartSession later moves the
 * log into the session folder. Once writeStarted_ is set, cancellation is no longer honoured and
 * step failures are reported as write failures.
 */
#include "device/restore_job.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/file.h"
#include "device/internal.h"
#include "factory/factory.h"
#include "platform/owner_files.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace device {
namespace {

// `s` without trailing blanks and line ends.
std::string_view TrimEnd(std::string_view s) {
  // find_last_not_of gives npos on an all-blank string, and npos + 1 wraps to 0. So "ok\r\n" gives
  // "ok" and " \n" gives "".
  return s.substr(0, s.find_last_not_of(" \t\r\n") + 1);
}

}  // namespace

// Checks the built-in layout first. Each file is then read with a limit one byte above its listed
// size, so a longer file fails the size check instead of passing as a prefix. For example, a file
// listed at 4096 bytes that holds 5000 yields 4097 bytes and is rejected. Size and SHA-256 must
// both match. The first bad file stops the load with kFirmware.
base::Result<std::vector<esp::Segment>> LoadFactory(const std::string& dir) {
  const auto& files = factory::BuiltinFiles();
  if (auto st = factory::CheckLayout(files); !st) {
    return base::Fail(base::Error(kFirmware, st.error().text()));
  }
  std::vector<esp::Segment> out;
  for (const auto& f : files) {
    auto data = ReadAtMost(JoinPath(dir, f.name), static_cast<size_t>(f.size) + 1);
    if (!data) {
      return base::Fail(base::Error(kFirmware, "Factory firmware file missing: " + f.name));
    }
    if (static_cast<int64_t>(data->size()) != f.size || Sha256Hex(*data) != f.sha256) {
      return base::Fail(base::Error(kFirmware, "Factory firmware failed its check: " + f.name));
    }
    out.push_back({static_cast<uint32_t>(f.offset), std::move(*data)});
  }
  return out;
}

RestoreDeps RestoreDepsOf(const Runner& runner, const base::Context& ctx, const EventFunc& emit,
                          std::shared_ptr<const CancelSignal> cancel) {
  RestoreDeps deps;
  deps.ctx = ctx;
  deps.emit = emit;
  deps.cancel = std::move(cancel);
  deps.connect = runner.JobConnector();
  // Captures `runner` by reference, which is why the runner must outlive the job.
  deps.candidates = [&runner] { return runner.Candidates(); };
  deps.capture = runner.capture;
  if (!deps.capture) deps.capture = [](const Candidate& c) { return QuickBootloaderReset(c); };
  deps.hints = ProblemPortHints;
  deps.builtinIsStandIn = factory::BuiltinIsStandIn();
  deps.allowStandIn = runner.allowStandInFactory;
  deps.siteClient = std::make_shared<const base::http::Client>(
      base::http::SiteClientOptions(runner.extraCAFile, factory::kFileTimeout));
  // A zero or negative waitTimeout keeps the 150000 ms search default.
  if (runner.waitTimeout.count() > 0) deps.timeout = runner.waitTimeout;
  return deps;
}

// ---- The log ----

void JobLog::Raw(std::string_view text) {
  // Blank and trailing-blank-only text is dropped. Lines are kept in lines_ so that a file named
  // later by WriteTo can start with all of them.
  std::string line(TrimEnd(text));
  if (line.empty()) return;
  lines_.push_back(line);
  Emit(LogEvent(line));
  // The log file is a courtesy copy: the page has every line already.
  if (!path_.empty()) (void)AppendLine(path_, line);
}

void JobLog::Line(std::string_view text) {
  Raw("[" + platform::FormatLocalTime(now_(), "%H:%M:%S") + "] " + std::string(text));
}

void JobLog::Stage(const std::string& name) { Emit(StageEvent(name)); }

void JobLog::Emit(const JobEvent& ev) const {
  if (emit_) emit_(ev);
}

// Starts the file with every line held so far. StartSession calls this again, so the session log
// also carries the lines logged before the session folder existed, and later lines go only to the
// newest path.
void JobLog::WriteTo(const std::string& path) {
  path_ = path;
  std::string text;
  for (const auto& l : lines_) text += l + "\n";
  // As in Raw: a log that cannot be written does not stop the job.
  (void)WritePrivateFile(path_, text);
}

// StartSession passes a growing `later` to try the following seconds for a free folder name.
std::string JobLog::Stamp(std::chrono::seconds later) const {
  return platform::FormatLocalTime(now_() + later, "%Y%m%d-%H%M%S");
}

std::string JobLog::ReportTime() const {
  return platform::FormatLocalTime(now_(), "%Y-%m-%dT%H:%M:%S");
}

// ---- The frame ----

RestoreJob::RestoreJob(JobRequest req, RestoreDeps deps)
    : req_(std::move(req)),
      deps_(std::move(deps)),
      backupMode_(req_.command == "backup"),
      log_(deps_.emit, deps_.now),
      port_(req_.port) {}

// On failure the status is returned without a "complete" event. On success the outcome's fields
// are copied into that event.
base::Status RestoreJob::Run() {
  JobOutcome out;
  auto st = Guard([&]() -> base::Status {
    ASSIGN_OR_RETURN(out, RunSteps());
    return {};
  });
  if (!st) return st;
  JobEvent done;
  done.type = "complete";
  done.mac = out.mac;
  done.session = out.session;
  done.cardid = out.cardid;
  done.file = out.file;
  done.restarted = out.restarted;
  log_.Emit(done);
  return {};
}

// The backup folder must exist before the log file can be opened in it. That log lets a job that
// fails before its session folder exists still leave a log. Preflight runs before connecting, so a
// firmware problem stops the job before any device is touched. The hold lasts until the chosen
// branch returns.
base::Result<JobOutcome> RestoreJob::RunSteps() {
  if (auto st = base::MakeDirs(req_.backupDir); !st) {
    return base::Fail(base::Error(kBackup, st.error().text()));
  }
  log_.WriteTo(JoinPath(req_.backupDir, "last-connection.log"));
  log_.Stage("preparing");
  ASSIGN_OR_RETURN(auto offline, Preflight());
  ASSIGN_OR_RETURN(std::unique_ptr<Device> device, ConnectDevice());
  DeviceHold hold(deps_.ctx, *device);
  return backupMode_ ? RunBackup(*device) : RunRestore(*device, offline);
}

// Decides which firmware sources are usable. A backup needs none. With neither a firmware folder
// nor an online origin the job fails. With only an online origin the offline set stays empty. A
// folder that fails to load is fatal only when there is no online origin; otherwise it is logged
// and skipped.
base::Result<std::vector<esp::Segment>> RestoreJob::Preflight() {
  std::vector<esp::Segment> offline;
  if (backupMode_) {
    log_.Line("Firmware backup (read only; nothing is written to the device)");
    return offline;
  }
  if (req_.firmwareDir.empty() && req_.onlineOrigin.empty()) {
    return base::Fail(base::Error(kFirmware, "Factory firmware directory not set"));
  }
  if (req_.firmwareDir.empty()) return offline;
  auto loaded = LoadFactory(req_.firmwareDir);
  if (!loaded) {
    if (req_.onlineOrigin.empty()) return base::Fail(loaded.error());
    log_.Line("Offline fallback firmware unavailable: " + loaded.error().text());
    return offline;
  }
  offline = std::move(*loaded);
  if (req_.onlineOrigin.empty()) {
    RETURN_IF_FAILED(CheckStandIn());
    log_.Line(fmt::format("Factory firmware {}", factory::kBuiltinLabel));
    log_.Line("Factory firmware size, SHA-256 and cardid layout checked");
  }
  return offline;
}

// A named port is opened with the default reset and 10 attempts. Otherwise the search finds the
// device, and its port is stored for later log lines and reports.
base::Result<std::unique_ptr<Device>> RestoreJob::ConnectDevice() {
  if (!port_.empty()) {
    log_.Stage("connecting");
    return Open(port_, kDefaultReset, 10);
  }
  DeviceSearch search(deps_, log_);
  ASSIGN_OR_RETURN(auto found, search.Find());
  port_ = found.port;
  return std::move(found.device);
}

base::Result<std::unique_ptr<Device>> RestoreJob::Open(const std::string& name,
                                                       const std::string& resetMode, int attempts) {
  // Connector output goes to the log unprefixed; a failure is turned into ConnectFailure with the
  // port name.
  auto dev = deps_.connect(deps_.ctx, name, resetMode, attempts,
                           [this](const std::string& l) { log_.Raw(l); });
  if (dev) return dev;
  return base::Fail(ConnectFailure(dev.error(), name));
}

// ---- Steps shared by both jobs ----

base::Result<RestoreJob::Identity> RestoreJob::Identify(Device& dev) {
  // Cancellation is checked before the chip is queried. A chip other than an ESP32-C3 fails with
  // kWrongChip.
  RETURN_IF_FAILED(CheckCancel());
  auto chip = dev.Chip();
  if (!chip) return base::Fail(StepFailure("identify", chip.error()));
  if (!IsESP32C3(*chip)) {
    return base::Fail(
        base::Error(kWrongChip, fmt::format("Detected {}; Kestrel uses ESP32-C3", *chip)));
  }
  auto mac = dev.MAC();
  if (!mac) return base::Fail(StepFailure("read MAC", mac.error()));
  log_.Line(fmt::format("ESP32-C3 locked on {}, MAC {}", port_, *mac));
  return Identity{*chip, *mac};
}

base::Result<RestoreJob::Session> RestoreJob::StartSession(const std::string& mac,
                                                           const std::string& suffix,
                                                           const std::string& logName) {
  // A retry right after a failed job starts within the same second; later
  // seconds are free unless jobs keep starting that fast.
  constexpr int kTries = 60;
  base::Error last("no folder tried");
  // Try i adds i seconds to the stamp. If the folder for the current second exists, the next
  // second is tried, up to 59 seconds later. Any error other than kExists ends the loop at once.
  for (int i = 0; i < kTries; i++) {
    std::string stamp = log_.Stamp(std::chrono::seconds(i));
    std::string dir = JoinPath(req_.backupDir, stamp + "-" + CompactMAC(mac) + suffix);
    auto made = MakeNewPrivateDir(dir);
    if (made) {
      log_.WriteTo(JoinPath(dir, logName));
      log_.Line("Backup folder: " + dir);
      return Session{dir, stamp};
    }
    last = made.error();
    if (!last.Is(platform::kExists)) break;
  }
  // The last error's text is reported under kBackup.
  return base::Fail(base::Error(kBackup, last.text()));
}

base::Result<std::string> RestoreJob::ReadFlash(Device& dev, uint32_t offset, uint32_t size,
                                                std::string_view name) {
  constexpr uint32_t kProgressAbove = 16384;
  esp::Progress progress;
  // Progress events are sent only for reads above 16384 bytes and only when someone listens.
  if (size > kProgressAbove && log_.emit()) progress = PercentProgress(log_.emit());
  auto data = dev.Read(offset, size, progress);
  if (!data) return base::Fail(StepFailure("read", data.error()));
  // A short read fails as kBackup. For example, a read of 8192 bytes that returns 4096 gives
  // "Backup <name> has 4096 of 8192 bytes".
  if (data->size() < size) {
    return base::Fail(base::Error(
        kBackup, fmt::format("Backup {} has {} of {} bytes", name, data->size(), size)));
  }
  return std::move(*data);
}

// Writes through the injected writer when set, then reads the file back and compares it byte for
// byte. A write, read or comparison failure fails with kBackup.
base::Status RestoreJob::Keep(const std::string& path, std::string_view data) {
  auto written = deps_.writeFile ? deps_.writeFile(path, data) : WritePrivateFile(path, data);
  if (!written) return base::Fail(base::Error(kBackup, written.error().text()));
  auto back = base::ReadFile(path);
  if (!back) return base::Fail(base::Error(kBackup, back.error().text()));
  if (*back != data) {
    return base::Fail(base::Error(
        kBackup,
        fmt::format("{} does not hold what was saved; check the backup folder's disk", path)));
  }
  return {};
}

base::Result<std::string> RestoreJob::ReadTo(Device& dev, uint32_t offset, uint32_t size,
                                             const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, ReadFlash(dev, offset, size, base::BaseName(path)));
  RETURN_IF_FAILED(Keep(path, data));
  return data;
}

// Returns whether the reset worked; a failure is only logged, and the caller decides what follows.
bool RestoreJob::Restart(Device& dev, std::string_view stuck) {
  log_.Stage("resetting");
  if (dev.Reset()) return true;
  log_.Line(stuck);
  return false;
}

void RestoreJob::AddDeviceLines(JobReport& report, const std::string& mac,
                                std::string_view flashSize) const {
  report.Add("time", log_.ReportTime())
      .Add("port", port_)
      .Add("chip", "esp32c3")
      .Add("mac", mac)
      .Add("flash_size", flashSize);
}

// When free space cannot be determined, the folder is treated as having unlimited room.
uint64_t RestoreJob::FreeBytes(const std::string& dir) const {
  auto bytes = deps_.freeSpace ? deps_.freeSpace(dir) : platform::FreeSpace(dir);
  return bytes ? *bytes : UINT64_MAX;
}

// ---- Failures and cancellation ----

base::Status RestoreJob::CheckStandIn() {
  if (!deps_.builtinIsStandIn || deps_.allowStandIn) return {};
  log_.Line(
      "The built-in factory firmware of this build is a development stand-in that does not run "
      "on a Kestrel; it is written only when KESTREL_ALLOW_STANDIN_FACTORY=1");
  return base::Fail(
      base::Error(kFirmware, "This build carries no real factory firmware; nothing was written"));
}

base::Error RestoreJob::StepFailure(std::string_view step, const base::Error& err) const {
  // An error that already carries a job code passes through. Others become kWrite once writing has
  // started and kConnect before that. For example, a "read" step that failed with "timeout"
  // becomes "read failed: timeout".
  if (!JobCodeOf(err).empty()) return err;
  return base::Error(writeStarted_ ? kWrite : kConnect,
                     fmt::format("{} failed: {}", step, err.text()));
}

base::Status RestoreJob::CheckCancel() {
  // Always passes once writing has started, which keeps the kCancelled text "Stopped before
  // anything was written" true.
  if (writeStarted_) return {};
  if ((deps_.cancel && deps_.cancel->Closed()) || deps_.ctx.Done()) {
    return base::Fail(base::Error(kCancelled, "Stopped before anything was written"));
  }
  return {};
}

base::Status Restore(const Runner& runner, const base::Context& ctx, const JobRequest& req,
                     const EventFunc& emit, std::shared_ptr<const CancelSignal> cancel) {
  RestoreJob job(req, RestoreDepsOf(runner, ctx, emit, std::move(cancel)));
  return job.Run();
}

}  // namespace device
