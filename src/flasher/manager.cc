#include "flasher/manager.h"

#include <utility>

#include "firmware/firmware.h"

namespace flasher {
namespace {

// The job code for a failed file check before an install.
std::string imageCheckCode(const base::Error& err) {
  if (err.Is(firmware::kSHA256Mismatch) || err.Is(firmware::kSizeMismatch)) return "checksum";
  if (err.Is(firmware::kNotBuilt)) return "image_chip";
  return "image";
}


bool resetsPercent(const std::string& stage) {
  return stage == "downloading" || stage == "writing" || stage == "verifying" || stage == "backup";
}

bool writesDevice(const std::string& stage) {
  return stage == "writing" || stage == "verifying" || stage == "cardid" || stage == "resetting";
}

void putText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putFlag(base::Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

base::Json State::ToJSON() const {
  base::Json j = base::Json::object();
  j["active"] = active;
  putText(j, "kind", kind);
  putText(j, "slug", slug);
  putText(j, "port", port);
  j["stage"] = stage;
  j["percent"] = percent;
  putText(j, "chip", chip);
  putText(j, "mac", mac);
  putText(j, "flash", flash);
  putText(j, "errorCode", errorCode);
  putText(j, "error", error);
  j["logs"] = base::Json::array();
  for (const auto& line : logs) j["logs"].push_back(line);
  putText(j, "hint", hint);
  putText(j, "session", session);
  putText(j, "file", file);
  putText(j, "cardid", cardid);
  putFlag(j, "cancelling", cancelling);
  putFlag(j, "cardidOverwritten", cardidOverwritten);
  putFlag(j, "restarted", restarted);
  j["startedAt"] = base::FormatRFC3339(startedAt);
  j["endedAt"] = base::FormatRFC3339(endedAt);
  return j;
}

Manager::Manager(std::shared_ptr<Runner> runner, Limits limits)
    : runner_(std::move(runner)), limits_(limits) {}

Manager::~Manager() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    if (stop_) stop_->Close();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

State Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;  // copies the log list with it
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  return state_.active;
}

void Manager::Reset() {
  std::lock_guard lock(mu_);
  if (!state_.active) state_ = State{};
}

void Manager::reapLocked() {
  // The previous job has set active to false and only its context's cancel
  // remains to run, which never takes mu_.
  if (thread_.joinable()) thread_.join();
}

base::Status Manager::Start(const Job& job) {
  std::lock_guard lock(mu_);
  if (state_.active) return base::Fail(base::Error(kBusy, "busy"));
  reapLocked();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limits_.flash);
  cancel_ = cancel;
  stop_.reset();
  state_ = State{};
  state_.active = true;
  state_.kind = "flash";
  state_.stage = "checking";
  state_.slug = job.Slug;
  state_.port = job.Port;
  state_.startedAt = base::Clock::now();
  thread_ = std::thread([this, ctx = ctx, cancel = cancel, job] {
    run(ctx, job);
    cancel();
  });
  return {};
}

base::Status Manager::StartRestore(const RestoreJob& job) {
  std::lock_guard lock(mu_);
  if (state_.active) return base::Fail(base::Error(kBusy, "busy"));
  reapLocked();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limits_.restore);
  cancel_ = cancel;
  stop_ = std::make_shared<device::CancelSignal>();
  state_ = State{};
  state_.active = true;
  state_.kind = job.Backup ? "backup" : "restore";
  state_.stage = "preparing";
  state_.startedAt = base::Clock::now();
  std::shared_ptr<const device::CancelSignal> stop = stop_;
  thread_ = std::thread([this, ctx = ctx, cancel = cancel, job, stop] {
    runRestore(ctx, job, stop);
    cancel();
  });
  return {};
}

bool Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (!state_.active || state_.kind == "flash") return false;
  if (state_.kind == "restore" && writesDevice(state_.stage)) return false;
  // The job may have begun writing before its stage says so: the signal
  // decides.
  if (!stop_ || !stop_->Close()) return false;
  state_.cancelling = true;
  return true;
}

void Manager::run(base::Context ctx, Job job) {
  if (auto checked = firmware::Verify(job.Image, job.Size, job.SHA256); !checked) {
    fail(imageCheckCode(checked.error()), checked.error());
  } else {
    device::Request req;
    req.port = job.Port;
    req.image = job.Image;
    req.sha256 = job.SHA256;
    req.size = job.Size;
    req.baud = job.Baud;
    req.backupDir = job.BackupDir;
    req.expectMac = job.ExpectMAC;
    finish(runner_->Flash(ctx, req, [this](const device::Event& ev) { event(ev); }));
  }
}

void Manager::runRestore(base::Context ctx, RestoreJob job,
                         std::shared_ptr<const device::CancelSignal> stop) {
  device::Request req;
  if (job.Backup) req.command = "backup";
  req.firmwareDir = job.FirmwareDir;
  req.onlineOrigin = job.OnlineOrigin;
  req.cacheDir = job.CacheDir;
  req.variant = job.Variant;
  req.backupDir = job.BackupDir;
  req.fullBackup = job.FullBackup;
  auto result = runner_->Restore(
      ctx, req, [this](const device::Event& ev) { event(ev); }, std::move(stop));
  if (!result && device::JobCodeOf(result.error()) == device::kCancelled) {
    std::lock_guard lock(mu_);
    state_.active = false;
    state_.stage = "cancelled";
    state_.cancelling = false;
    state_.endedAt = base::Clock::now();
  } else {
    finish(result);
  }
}

void Manager::finish(const base::Status& result) {
  if (!result) {
    std::string code = device::JobCodeOf(result.error()).name();
    fail(code.empty() ? "other" : code, result.error());
    return;
  }
  std::lock_guard lock(mu_);
  state_.active = false;
  state_.cancelling = false;
  state_.stage = "done";
  state_.percent = 100;
  state_.endedAt = base::Clock::now();
}

void Manager::fail(const std::string& code, const base::Error& err) {
  std::lock_guard lock(mu_);
  state_.active = false;
  state_.cancelling = false;
  state_.stage = "failed";
  state_.errorCode = code;
  state_.error = err.text();
  state_.endedAt = base::Clock::now();
}

void Manager::event(const device::Event& ev) {
  std::lock_guard lock(mu_);
  State& s = state_;
  if (ev.type == "log") {
    if (s.logs.size() >= kMaxLogLines) {
      s.logs.erase(s.logs.begin(), s.logs.begin() + kDroppedLogLines);
    }
    s.logs.push_back(ev.message);
  } else if (ev.type == "hint") {
    s.hint = ev.code;
    if (!ev.port.empty()) s.port = ev.port;
  } else if (ev.type == "stage") {
    s.stage = ev.stage;
    if (resetsPercent(ev.stage)) s.percent = 0;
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
    s.cardidOverwritten = ev.overwrite && ev.status == "keys";
  } else if (ev.type == "complete") {
    s.restarted = ev.restarted;
    if (!ev.session.empty()) s.session = ev.session;
    s.file = ev.file;
    if (!ev.cardid.empty()) s.cardid = ev.cardid;
  }
}

}  // namespace flasher
