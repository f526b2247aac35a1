/*
 * Runs one flash, backup or restore job at a time on a background thread and keeps a JobState that
 * callers poll. Start and StartRestore build the starting state and hand a worker to Launch, which
 * refuses while a job is active, joins the previous thread and runs the work under a timeout
 * context. The runner's events are folded into the state by OnEvent. Every job ends through
 * Finish, FailJob or the cancelled branch, each of which clears active under mu_. Only backups and
 * restores can be cancelled, through a CancelSignal shared with the runner.
 */
#include "flasher/manager.h"

#include <utility>

#include "firmware/firmware.h"

namespace flasher {
namespace {

// The job code for a failed file check before an install.
base::Code ImageCheckCode(const base::Error& err) {
  // A size or digest mismatch both become kChecksum, kNotBuilt becomes kImageChip, and any other
  // verify error becomes kImage.
  if (err.Is(firmware::kSHA256Mismatch) || err.Is(firmware::kSizeMismatch)) {
    return device::kChecksum;
  }
  if (err.Is(firmware::kNotBuilt)) return device::kImageChip;
  return device::kImage;
}

// Entering one of these stages sets percent back to 0, so one phase's progress does not carry into
// the next.
bool ResetsPercent(const std::string& stage) {
  return stage == "downloading" || stage == "writing" || stage == "verifying" || stage == "backup";
}

// Cancel refuses a restore whose stage is one of these.
bool WritesDevice(const std::string& stage) {
  return stage == "writing" || stage == "verifying" || stage == "cardid" || stage == "resetting";
}

// Empty strings and false flags are left out of the JSON rather than written as empty values.
void PutText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutFlag(base::Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

base::Json JobState::ToJson() const {
  base::Json j = base::Json::object();
  j["active"] = active;
  PutText(j, "kind", kind);
  PutText(j, "slug", slug);
  PutText(j, "port", port);
  j["stage"] = stage;
  j["percent"] = percent;
  PutText(j, "chip", chip);
  PutText(j, "mac", mac);
  PutText(j, "flash", flash);
  PutText(j, "errorCode", errorCode);
  PutText(j, "error", error);
  // logs is always present, as an empty array when there are none.
  j["logs"] = base::Json::array();
  for (const auto& line : logs) j["logs"].push_back(line);
  PutText(j, "hint", hint);
  PutText(j, "session", session);
  PutText(j, "file", file);
  PutText(j, "cardid", cardid);
  PutFlag(j, "cancelling", cancelling);
  PutFlag(j, "cardidOverwritten", cardidOverwritten);
  PutFlag(j, "restarted", restarted);
  j["startedAt"] = base::FormatRFC3339(startedAt);
  j["endedAt"] = base::FormatRFC3339(endedAt);
  return j;
}

JobManager::JobManager(std::shared_ptr<JobRunner> runner, Limits limits)
    : runner_(std::move(runner)), limits_(limits) {}

// The thread is taken under mu_ but joined after the lock is released, because the worker's
// OnEvent, Finish and FailJob all take mu_.
JobManager::~JobManager() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    if (stop_) stop_->Close();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

JobState JobManager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;  // copies the log list with it
}

bool JobManager::Active() const {
  std::lock_guard lock(mu_);
  return state_.active;
}

void JobManager::Reset() {
  std::lock_guard lock(mu_);
  // Only an ended job's state is cleared; a running job's state is left as it is.
  if (!state_.active) state_ = JobState{};
}

void JobManager::ReapLocked() {
  // The previous job has set active to false and only its context's cancel
  // remains to run, which never takes mu_.
  if (thread_.joinable()) thread_.join();
}

base::Status JobManager::Launch(JobState start, std::chrono::steady_clock::duration limit,
                                std::shared_ptr<device::CancelSignal> stop,
                                std::function<void(const base::Context&)> work) {
  std::lock_guard lock(mu_);
  // The worker clears active before it returns, so past this check ReapLocked only waits for its
  // closing cancel call.
  if (state_.active) return base::Fail(base::Error(kBusy, "busy"));
  ReapLocked();
  // Each kind gets its own time limit (limits_.flash or limits_.restore). cancel_ is kept so that
  // the destructor can end the job early.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  cancel_ = cancel;
  stop_ = std::move(stop);
  state_ = std::move(start);
  state_.active = true;
  state_.startedAt = base::Clock::now();
  thread_ = std::thread([ctx = ctx, cancel = cancel, work = std::move(work)] {
    work(ctx);
    // Runs once the work is done and releases the context; all state changes come from inside
    // work.
    cancel();
  });
  return {};
}

base::Status JobManager::Start(const InstallRequest& job) {
  JobState start;
  start.kind = "flash";
  start.stage = "checking";
  start.slug = job.slug;
  start.port = job.port;
  // An install gets no stop signal, so Cancel has nothing to close for it.
  return Launch(std::move(start), limits_.flash, nullptr,
                [this, job](const base::Context& ctx) { RunInstall(ctx, job); });
}

base::Status JobManager::StartRestore(const RestoreRequest& job) {
  JobState start;
  start.kind = job.backup ? "backup" : "restore";
  start.stage = "preparing";
  // The same signal becomes stop_ for Cancel and is handed to the worker, which passes it on to
  // the runner.
  auto stop = std::make_shared<device::CancelSignal>();
  return Launch(std::move(start), limits_.restore, stop,
                [this, job, stop](const base::Context& ctx) { RunRestore(ctx, job, stop); });
}

bool JobManager::Cancel() {
  std::lock_guard lock(mu_);
  // Installs can never be cancelled; a backup can be cancelled at any stage.
  if (!state_.active || state_.kind == "flash") return false;
  if (state_.kind == "restore" && WritesDevice(state_.stage)) return false;
  // The job may have begun writing before its stage says so: the signal
  // decides.
  if (!stop_ || !stop_->Close()) return false;
  // cancelling stays true until the job ends, and every ending path resets it.
  state_.cancelling = true;
  return true;
}

void JobManager::RunInstall(base::Context ctx, InstallRequest job) {
  // A failed file check ends the job before the device is touched.
  if (auto checked = firmware::Verify(job.image, job.size, job.sha256); !checked) {
    FailJob(ImageCheckCode(checked.error()), checked.error());
  } else {
    device::JobRequest req;
    req.port = job.port;
    req.image = job.image;
    req.sha256 = job.sha256;
    req.size = job.size;
    req.baud = job.baud;
    req.backupDir = job.backupDir;
    req.expectMac = job.expectMac;
    // Finish runs on the worker thread once Flash returns; in between, events reach the state
    // through OnEvent.
    Finish(runner_->Flash(ctx, req, [this](const device::JobEvent& ev) { OnEvent(ev); }));
  }
}

void JobManager::RunRestore(base::Context ctx, RestoreRequest job,
                            std::shared_ptr<const device::CancelSignal> stop) {
  device::JobRequest req;
  if (job.backup) req.command = "backup";
  req.firmwareDir = job.firmwareDir;
  req.onlineOrigin = job.onlineOrigin;
  req.cacheDir = job.cacheDir;
  req.variant = job.variant;
  req.backupDir = job.backupDir;
  req.fullBackup = job.fullBackup;
  auto result = runner_->Restore(
      ctx, req, [this](const device::JobEvent& ev) { OnEvent(ev); }, std::move(stop));
  // A cancelled restore ends with stage "cancelled" and no errorCode, instead of being recorded as
  // a failure.
  if (!result && device::JobCodeOf(result.error()) == device::kCancelled) {
    std::lock_guard lock(mu_);
    state_.active = false;
    state_.stage = "cancelled";
    state_.cancelling = false;
    state_.endedAt = base::Clock::now();
  } else {
    Finish(result);
  }
}

void JobManager::Finish(const base::Status& result) {
  if (!result) {
    base::Code code = device::JobCodeOf(result.error());
    // An error that carries no job code is reported as kOther, so a failed job always has an
    // errorCode.
    FailJob(code.empty() ? kOther : code, result.error());
    return;
  }
  std::lock_guard lock(mu_);
  state_.active = false;
  state_.cancelling = false;
  state_.stage = "done";
  // percent is set to 100 even if the last progress event reported less.
  state_.percent = 100;
  state_.endedAt = base::Clock::now();
}

void JobManager::FailJob(base::Code code, const base::Error& err) {
  std::lock_guard lock(mu_);
  state_.active = false;
  state_.cancelling = false;
  state_.stage = "failed";
  state_.errorCode = code.name();
  state_.error = err.text();
  state_.endedAt = base::Clock::now();
}

void JobManager::OnEvent(const device::JobEvent& ev) {
  std::lock_guard lock(mu_);
  JobState& s = state_;
  if (ev.type == "log") {
    if (s.logs.size() >= kMaxLogLines) {
      // At kMaxLogLines the oldest kDroppedLogLines lines go in one erase, so trimming happens
      // rarely rather than on every line.
      s.logs.erase(s.logs.begin(), s.logs.begin() + kDroppedLogLines);
    }
    s.logs.push_back(ev.message);
  } else if (ev.type == "hint") {
    s.hint = ev.code;
    if (!ev.port.empty()) s.port = ev.port;
  } else if (ev.type == "stage") {
    s.stage = ev.stage;
    if (ResetsPercent(ev.stage)) s.percent = 0;
    // A new connection attempt clears any hint left from the previous one; "identified" clears it
    // as well.
    if (ev.stage == "connecting") s.hint.clear();
  } else if (ev.type == "progress") {
    s.percent = ev.percent;
  } else if (ev.type == "identified") {
    s.chip = ev.chip;
    s.mac = ev.mac;
    s.flash = ev.flash;
    s.hint.clear();
  } else if (ev.type == "cardid") {
    s.cardid = ev.status;
    // The overwrite flag is kept only when the status is "keys".
    s.cardidOverwritten = ev.overwrite && ev.status == "keys";
  } else if (ev.type == "complete") {
    s.restarted = ev.restarted;
    if (!ev.session.empty()) s.session = ev.session;
    s.file = ev.file;
    // The complete event's cardid replaces the earlier one only if it is non-empty, while file is
    // always replaced.
    if (!ev.cardid.empty()) s.cardid = ev.cardid;
  }
}

}  // namespace flasher
