/*
 * Tests JobManager by running its jobs against ScriptedRunner, a fake that emits the events the
 * test hands it and returns only when the test ends it, so the folded state can be checked between
 * any two steps. The usual order is: start a job, call WaitStarted so the runner is inside Play,
 * call Send to fold events, read a Snapshot, call End, then WaitInactive before checking the final
 * state. Each table-driven test builds a fresh runner and manager per case, so no case sees
 * another's state. The last test runs a real install through DeviceRunner on a simulated board and
 * checks the flash contents afterwards.
 */
#include "flasher/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "board.h"
#include "firmware/firmware.h"
#include "image/imagegen.h"
#include "support/process.h"

namespace flasher {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Builds an event carrying only its type; Stage, Progress and Log below each set one more field on
// top of it.
device::JobEvent Ev(std::string type) {
  device::JobEvent e;
  e.type = std::move(type);
  return e;
}

device::JobEvent Stage(std::string stage) {
  device::JobEvent e = Ev("stage");
  e.stage = std::move(stage);
  return e;
}

device::JobEvent Progress(int p) {
  device::JobEvent e = Ev("progress");
  e.percent = p;
  return e;
}

device::JobEvent Log(std::string line) {
  device::JobEvent e = Ev("log");
  e.message = std::move(line);
  return e;
}

// A runner the test drives step by step: each job sends the events it is
// handed and then waits for the test to release it with a result.
class ScriptedRunner : public JobRunner {
 public:
  // An install passes a null signal, so endOnCancel can never end a flash job and Signal() returns
  // null while one runs.
  base::Status Flash(const base::Context& ctx, const device::JobRequest& req,
                     const device::EventFunc& emit) override {
    return Play(ctx, req, emit, nullptr);
  }
  base::Status Restore(const base::Context& ctx, const device::JobRequest& req,
                       const device::EventFunc& emit,
                       std::shared_ptr<const device::CancelSignal> cancel) override {
    return Play(ctx, req, emit, std::move(cancel));
  }

  // Sends events from inside the running job and waits until they are folded.
  void Send(std::vector<device::JobEvent> events) {
    // Needs a job inside Play, so call WaitStarted first, or this blocks. The wait is woken by the
    // notify Play sends after its drain loop, which comes after every event has gone through emit.
    // A Snapshot taken right after Send therefore already shows them.
    std::unique_lock lock(mu_);
    pending_.insert(pending_.end(), events.begin(), events.end());
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty(); });
  }
  // Ends the job with `result`; an empty optional lets it wait for its
  // context or cancel signal instead.
  void End(base::Status result) {
    // Play picks the result up on its next pass, woken either by this notify or by its 5ms poll.
    // End({}) passes a success status.
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    cv_.notify_all();
  }
  // The running restore's stop signal.
  std::shared_ptr<const device::CancelSignal> Signal() {
    // Holds the signal captured by the most recent Play, so it stays readable after the job has
    // returned.
    std::lock_guard lock(mu_);
    return cancel_;
  }
  // Waits until a job has started and returns its request.
  device::JobRequest WaitStarted() {
    // started_ is cleared only when Play returns a result given by End. A second job on the same
    // runner therefore makes WaitStarted wait for the new Play, as
    // NoStopOnceTheRestoreBeganWriting relies on.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
    return req_;
  }

  bool endOnContext = false;  // return the context's failure when it ends
  bool endOnCancel = false;   // return "cancelled" when the signal closes

 private:
  // Records the request and signal, then loops: drain queued events, then return End's result,
  // then the context's end, then the closed signal, in that order of precedence. It polls every
  // 5ms because neither the context nor the signal notifies cv_.
  base::Status Play(const base::Context& ctx, const device::JobRequest& req,
                    const device::EventFunc& emit,
                    std::shared_ptr<const device::CancelSignal> cancel) {
    std::unique_lock lock(mu_);
    req_ = req;
    cancel_ = cancel;
    started_ = true;
    cv_.notify_all();
    for (;;) {
      // Events go out front first, in the order Send queued them.
      while (!pending_.empty()) {
        auto ev = pending_.front();
        pending_.erase(pending_.begin());
        // mu_ is released around emit so the test thread can call Send, End or Signal while an
        // event is being folded.
        lock.unlock();
        emit(ev);
        lock.lock();
      }
      // Wakes any Send waiting for the queue to empty, now that its events have been emitted.
      cv_.notify_all();
      if (result_) {
        auto r = *result_;
        result_.reset();
        started_ = false;
        return r;
      }
      // Returns a device::kWrite failure, so TimeLimitEndsTheJob sees errorCode "write" and the
      // "port is closed" text.
      if (endOnContext && ctx.Done()) {
        return base::Fail(base::Error(device::kWrite, "Write failed: port is closed"));
      }
      // Returns kCancelled; CancelRules expects the manager to turn this into stage "cancelled"
      // with empty errorCode and error.
      if (endOnCancel && cancel && cancel->Closed()) {
        return base::Fail(base::Error(device::kCancelled, "Stopped before anything was written"));
      }
      cv_.wait_for(lock, 5ms);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // State below is protected by mu_.
  std::vector<device::JobEvent> pending_;
  std::optional<base::Status> result_;
  bool started_ = false;
  device::JobRequest req_;
  std::shared_ptr<const device::CancelSignal> cancel_;
};

// The install of the play `image`, saved at `path`, onto /dev/ttyACM0.
InstallRequest InstallOf(const std::string& path, const std::string& image,
                         const std::string& backupDir) {
  // sha256 and size are taken from the same bytes that were written to `path`, so the manager's
  // pre-run checks pass unless a test changes them.
  InstallRequest job;
  job.slug = "snake";
  job.port = "/dev/ttyACM0";
  job.image = path;
  job.sha256 = base::HexEncode(base::Sha256(image));
  job.size = static_cast<int64_t>(image.size());
  job.baud = 460800;
  job.backupDir = backupDir;
  return job;
}

void WaitInactive(const JobManager& m) {
  // Polls up to 2000 times at 1ms, about two seconds. ASSERT_FALSE ends only this helper, but it
  // still marks the test failed.
  for (int i = 0; i < 2000 && m.Active(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(m.Active());
}

class ManagerTest : public ::testing::Test {
 protected:
  // Writes a generated play image in the "factory" layout to firmware.bin; image_ keeps its bytes
  // for the digest and for tests that alter a copy.
  void SetUp() override {
    imagegen::PlayOptions opt;
    opt.layout = *imagegen::ParseLayout("factory");
    auto play = imagegen::Play(opt);
    ASSERT_TRUE(play.has_value());
    image_ = *play;
    imagePath_ = (dir_ / "firmware.bin").string();
    std::ofstream(imagePath_, std::ios::binary) << image_;
  }

  InstallRequest InstallJob() { return InstallOf(imagePath_, image_, dir_.string()); }

  // With backup false this is a factory restore; backupDir is its only set field.
  RestoreRequest Backup(bool backup = false) {
    RestoreRequest job;
    job.backupDir = dir_.string();
    job.backup = backup;
    return job;
  }

  testsupport::TempDir tmp_;
  // Declared after tmp_, so it is initialised from the temporary folder once that already exists.
  const std::filesystem::path dir_{tmp_.path()};
  std::string image_;
  std::string imagePath_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
};

// Empty strings and false flags are left out of the JSON, except active; logs is always written.
// Zero times print as 0001-01-01T00:00:00Z.
TEST_F(ManagerTest, IdleStateAsJSON) {
  JobManager m(runner_);
  EXPECT_FALSE(m.Active());
  EXPECT_EQ(base::EncodeJSON(m.Snapshot().ToJson()),
            R"({"active":false,"stage":"idle","percent":0,"logs":[],)"
            R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(ManagerTest, InstallRunsToDoneAndFoldsEvents) {
  JobManager m(runner_);
  // Start fills the state before returning, so kind, slug, port and stage "checking" are visible
  // before the runner has begun.
  ASSERT_TRUE(m.Start(InstallJob()));
  auto s = m.Snapshot();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.kind, "flash");
  EXPECT_EQ(s.slug, "snake");
  EXPECT_EQ(s.port, "/dev/ttyACM0");
  EXPECT_EQ(s.stage, "checking");

  device::JobRequest req = runner_->WaitStarted();
  EXPECT_EQ(req.image, imagePath_);
  EXPECT_EQ(req.baud, 460800);
  EXPECT_EQ(req.backupDir, dir_.string());
  // An install request carries no command.
  EXPECT_TRUE(req.command.empty());

  device::JobEvent id = Ev("identified");
  id.chip = "ESP32-C3";
  id.mac = "58:cf:79:0a:1b:2c";
  id.flash = "8MB";
  device::JobEvent keys = Ev("cardid");
  keys.status = "keys";
  keys.overwrite = true;
  // Six events in order. Progress(100) lands during "writing", and then Stage("verifying") resets
  // percent to 0.
  runner_->Send(
      {Stage("connecting"), id, keys, Stage("writing"), Progress(100), Stage("verifying")});
  s = m.Snapshot();
  EXPECT_EQ(s.chip, "ESP32-C3");
  EXPECT_EQ(s.flash, "8MB");
  EXPECT_EQ(s.cardid, "keys");
  EXPECT_TRUE(s.cardidOverwritten);
  EXPECT_EQ(s.stage, "verifying");
  EXPECT_EQ(s.percent, 0) << "a new verifying stage starts from 0";

  device::JobEvent done = Ev("complete");
  done.restarted = true;
  // After complete and a success, stage is "done" and percent 100, even though the last progress
  // was 40.
  runner_->Send({Progress(40), done});
  runner_->End({});
  WaitInactive(m);
  s = m.Snapshot();
  EXPECT_EQ(s.stage, "done");
  EXPECT_EQ(s.percent, 100) << "done shows 100 whatever the last progress said";
  EXPECT_TRUE(s.restarted);
  EXPECT_TRUE(s.errorCode.empty());
  EXPECT_FALSE(base::IsZero(s.endedAt));
}

// Each case starts a fresh restore, whose first stage is "preparing". It sends the case's events
// and checks the snapshot before ending the job.
TEST_F(ManagerTest, EventFolding) {
  struct Case {
    const char* name;
    std::vector<device::JobEvent> events;
    std::function<void(const JobState&)> check;
  };
  device::JobEvent unknownCard = Ev("cardid");
  unknownCard.status = "unknown";
  unknownCard.overwrite = true;
  device::JobEvent hint = Ev("hint");
  hint.code = "code43";
  hint.port = "COM9";
  device::JobEvent complete = Ev("complete");
  complete.session = "/b/s";
  complete.cardid = "blank_ff";
  device::JobEvent id = Ev("identified");
  id.chip = "ESP32-C3";
  std::vector<Case> cases = {
      {"cardid without keys",
       {unknownCard},
       [](const JobState& s) {
         EXPECT_EQ(s.cardid, "unknown");
         EXPECT_FALSE(s.cardidOverwritten);
       }},
      {"hint sets code and port",
       {hint},
       [](const JobState& s) {
         EXPECT_EQ(s.hint, "code43");
         EXPECT_EQ(s.port, "COM9");
       }},
      {"connecting clears the hint",
       {hint, Stage("connecting")},
       [](const JobState& s) {
         EXPECT_TRUE(s.hint.empty());
         EXPECT_EQ(s.port, "COM9");
       }},
      {"identified clears the hint",
       {hint, id},
       [](const JobState& s) { EXPECT_TRUE(s.hint.empty()); }},
      {"progress after a stage",
       {Stage("downloading"), Progress(55), Stage("checking")},
       [](const JobState& s) { EXPECT_EQ(s.percent, 55) << "checking keeps the percent"; }},
      {"complete fills session and cardid",
       {complete},
       [](const JobState& s) {
         EXPECT_EQ(s.session, "/b/s");
         EXPECT_EQ(s.cardid, "blank_ff");
         EXPECT_FALSE(s.restarted);
       }},
      {"unknown types are ignored",
       {Ev("mystery")},
       [](const JobState& s) { EXPECT_EQ(s.stage, "preparing"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    JobManager m(runner);
    ASSERT_TRUE(m.StartRestore(Backup()));
    runner->WaitStarted();
    runner->Send(c.events);
    c.check(m.Snapshot());
    runner->End({});
    WaitInactive(m);
  }
}

TEST_F(ManagerTest, LogBoundDropsOldestHundred) {
  JobManager m(runner_);
  ASSERT_TRUE(m.StartRestore(Backup()));
  runner_->WaitStarted();
  std::vector<device::JobEvent> lines;
  for (int i = 0; i < 401; i++) lines.push_back(Log("line " + std::to_string(i)));
  runner_->Send(std::vector<device::JobEvent>(lines.begin(), lines.begin() + 400));
  JobState before = m.Snapshot();
  ASSERT_EQ(before.logs.size(), 400u);
  runner_->Send({lines[400]});
  JobState after = m.Snapshot();
  ASSERT_EQ(after.logs.size(), 301u);
  EXPECT_EQ(after.logs.front(), "line 100");
  EXPECT_EQ(after.logs.back(), "line 400");
  EXPECT_EQ(before.logs.size(), 400u) << "a snapshot never changes afterwards";
  EXPECT_EQ(before.logs.front(), "line 0");
  runner_->End({});
  WaitInactive(m);
}

// While a backup runs, both start calls fail and leave its state alone. Reset does nothing until
// the job has ended, then clears kind, logs and startedAt.
TEST_F(ManagerTest, BusyWhileAJobRuns) {
  JobManager m(runner_);
  ASSERT_TRUE(m.StartRestore(Backup(true)));
  runner_->WaitStarted();
  runner_->Send({Stage("backup"), Progress(12)});
  JobState before = m.Snapshot();
  auto st = m.Start(InstallJob());
  ASSERT_FALSE(st);
  EXPECT_EQ(base::CodeOf(st.error()), kBusy);
  // Even an empty request is refused; the busy check decides before anything in the request is
  // looked at.
  EXPECT_FALSE(m.StartRestore({}));
  JobState after = m.Snapshot();
  EXPECT_EQ(after.kind, "backup");
  EXPECT_EQ(after.stage, "backup");
  EXPECT_EQ(after.percent, 12);
  m.Reset();
  EXPECT_EQ(m.Snapshot().stage, "backup") << "Reset leaves a running job alone";
  runner_->End({});
  WaitInactive(m);
  m.Reset();
  JobState idle = m.Snapshot();
  EXPECT_EQ(idle.stage, "idle");
  EXPECT_TRUE(idle.logs.empty());
  EXPECT_TRUE(idle.kind.empty());
  EXPECT_TRUE(base::IsZero(idle.startedAt));
}

// A restore may be stopped only in downloading, waiting and backup; from writing on it may not. A
// backup may still be stopped while verifying. endOnCancel makes the runner return kCancelled once
// the signal closes.
TEST_F(ManagerTest, CancelRules) {
  struct Case {
    const char* name;
    bool backup;
    const char* stage;
    bool cancellable;
  };
  std::vector<Case> cases = {
      {"restore downloading", false, "downloading", true},
      {"restore waiting", false, "waiting", true},
      {"restore backing up", false, "backup", true},
      {"restore writing", false, "writing", false},
      {"restore verifying", false, "verifying", false},
      {"restore cardid", false, "cardid", false},
      {"restore resetting", false, "resetting", false},
      {"backup verifying", true, "verifying", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    runner->endOnCancel = true;
    JobManager m(runner);
    ASSERT_TRUE(m.StartRestore(Backup(c.backup)));
    runner->WaitStarted();
    runner->Send({Stage(c.stage)});
    EXPECT_EQ(m.Cancel(), c.cancellable);
    EXPECT_EQ(m.Snapshot().cancelling, c.cancellable);
    if (c.cancellable) {
      // A second Cancel on a job already stopping still returns true.
      EXPECT_TRUE(m.Cancel()) << "asking twice is harmless";
      WaitInactive(m);
      JobState s = m.Snapshot();
      EXPECT_EQ(s.stage, "cancelled");
      EXPECT_FALSE(s.cancelling);
      EXPECT_TRUE(s.errorCode.empty());
      EXPECT_TRUE(s.error.empty());
    } else {
      runner->End({});
      WaitInactive(m);
    }
  }
}

// BeginWriting claims the signal for writing, so Cancel refuses while the stage still reads
// "backup". In the second half, Cancel closes the signal first, so BeginWriting fails. This runner
// lacks endOnCancel, so End supplies the cancelled result.
TEST_F(ManagerTest, NoStopOnceTheRestoreBeganWriting) {
  // The job has claimed its first write but not yet said "writing".
  JobManager m(runner_);
  ASSERT_TRUE(m.StartRestore(Backup(false)));
  runner_->WaitStarted();
  runner_->Send({Stage("backup")});
  ASSERT_TRUE(runner_->Signal()->BeginWriting());
  EXPECT_FALSE(m.Cancel());
  EXPECT_FALSE(m.Snapshot().cancelling);
  runner_->End({});
  WaitInactive(m);
  EXPECT_EQ(m.Snapshot().stage, "done");

  // A stop asked first wins: the job may not begin writing.
  ASSERT_TRUE(m.StartRestore(Backup(false)));
  runner_->WaitStarted();
  EXPECT_TRUE(m.Cancel());
  EXPECT_FALSE(runner_->Signal()->BeginWriting());
  runner_->End(base::Fail(base::Error(device::kCancelled, "Stopped before anything was written")));
  WaitInactive(m);
  EXPECT_EQ(m.Snapshot().stage, "cancelled");
}

// Cancel returns true and shows cancelling, but this runner ignores the signal and ends with
// success. The job then counts as done, and cancelling is cleared.
TEST_F(ManagerTest, BackupPastItsLastStopRunsToTheEnd) {
  JobManager m(runner_);
  ASSERT_TRUE(m.StartRestore(Backup(true)));
  runner_->WaitStarted();
  runner_->Send({Stage("backup"), Progress(30)});
  EXPECT_TRUE(m.Cancel());
  EXPECT_TRUE(m.Snapshot().cancelling);
  runner_->End({});
  WaitInactive(m);
  JobState s = m.Snapshot();
  EXPECT_EQ(s.stage, "done");
  EXPECT_FALSE(s.cancelling) << "an ended job is no longer stopping";
}

// Cancel is false with no job and false for a running install; neither changes cancelling.
TEST_F(ManagerTest, InstallCannotBeCancelled) {
  JobManager m(runner_);
  EXPECT_FALSE(m.Cancel()) << "no job";
  ASSERT_TRUE(m.Start(InstallJob()));
  runner_->WaitStarted();
  EXPECT_FALSE(m.Cancel());
  EXPECT_FALSE(m.Snapshot().cancelling);
  runner_->End({});
  WaitInactive(m);
}

// errorCode comes from the error's device code, including one nested inside Error::Wrap. An
// uncoded error gives "other", and error always holds the full text.
TEST_F(ManagerTest, FailureCodes) {
  struct Case {
    const char* name;
    base::Error err;
    const char* code;
  };
  std::vector<Case> cases = {
      {"coded", base::Error(device::kWrongChip, "Detected ESP32-S3; Kestrel uses ESP32-C3"),
       "wrong_chip"},
      {"wrapped coded", base::Error::Wrap("job", base::Error(device::kWrite, "Write failed: x")),
       "write"},
      {"without a code", base::Error("internal error: boom"), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    JobManager m(runner);
    ASSERT_TRUE(m.Start(InstallJob()));
    runner->WaitStarted();
    runner->End(base::Fail(c.err));
    WaitInactive(m);
    JobState s = m.Snapshot();
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.errorCode, c.code);
    EXPECT_EQ(s.error, c.err.text());
  }
}

// Each case fails inside the manager before the runner is reached, so no WaitStarted is called and
// the job ends on its own.
TEST_F(ManagerTest, ImageIsCheckedBeforeTheRunner) {
  struct Case {
    const char* name;
    std::function<void(InstallRequest&)> change;
    const char* code;
  };
  std::string otherChip = image_;
  // Changes the byte at offset 12 of a copy. The digest is recomputed for that copy below, so only
  // the chip check can reject it.
  otherChip[12] = 0x0D;
  std::string otherPath = (dir_ / "s3.bin").string();
  std::ofstream(otherPath, std::ios::binary) << otherChip;
  std::vector<Case> cases = {
      {"digest", [](InstallRequest& j) { j.sha256 = std::string(64, '0'); }, "checksum"},
      {"size", [](InstallRequest& j) { j.size += 1; }, "checksum"},
      {"missing file", [&](InstallRequest& j) { j.image = (dir_ / "none.bin").string(); }, "image"},
      {"other chip",
       [&](InstallRequest& j) {
         j.image = otherPath;
         j.sha256 = base::HexEncode(base::Sha256(otherChip));
       },
       "image_chip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<ScriptedRunner>();
    JobManager m(runner);
    InstallRequest job = InstallJob();
    c.change(job);
    ASSERT_TRUE(m.Start(job));
    WaitInactive(m);
    JobState s = m.Snapshot();
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.errorCode, c.code) << s.error;
  }
}

TEST_F(ManagerTest, TimeLimitEndsTheJob) {
  runner_->endOnContext = true;
  Limits limits;
  // The 50ms limit ends the context; endOnContext then makes the runner return its kWrite failure.
  limits.flash = 50ms;
  JobManager m(runner_, limits);
  ASSERT_TRUE(m.Start(InstallJob()));
  runner_->WaitStarted();
  WaitInactive(m);
  JobState s = m.Snapshot();
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.errorCode, "write");
  EXPECT_THAT(s.error, HasSubstr("port is closed"));
}

// Every RestoreRequest field reaches the runner's request unchanged. The port is left empty and
// the command unset.
TEST_F(ManagerTest, RestoreRequestCarriesTheJob) {
  JobManager m(runner_);
  RestoreRequest job;
  job.firmwareDir = "/fw";
  job.onlineOrigin = "https://site.example";
  job.cacheDir = "/cache";
  job.variant = "auto";
  job.backupDir = "/backups";
  job.fullBackup = true;
  ASSERT_TRUE(m.StartRestore(job));
  EXPECT_EQ(m.Snapshot().kind, "restore");
  device::JobRequest req = runner_->WaitStarted();
  EXPECT_EQ(req.command, "");
  EXPECT_EQ(req.firmwareDir, "/fw");
  EXPECT_EQ(req.onlineOrigin, "https://site.example");
  EXPECT_EQ(req.cacheDir, "/cache");
  EXPECT_EQ(req.variant, "auto");
  EXPECT_EQ(req.backupDir, "/backups");
  EXPECT_TRUE(req.fullBackup);
  EXPECT_TRUE(req.port.empty()) << "restore and backup always search";
  runner_->End({});
  WaitInactive(m);
  EXPECT_EQ(m.Snapshot().stage, "done");
}

}  // namespace
}  // namespace flasher

namespace flasher {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Installs a generated play onto a simulated chip that already holds an installer and an identity
// area. It checks that both read back unchanged and that every segment of the USB plan is on the
// flash.
TEST(ManagerOnSimulatedDevice, InstallBesideTheInstaller) {
  sim::Board board;
  auto chip = *sim::Chip::Create(sim::Untimed());
  board.Plug("/dev/ttyACM0", chip);
  sim::PutInstaller(*chip);
  std::string area = sim::IdentityArea();
  sim::PutIdentity(*chip, area);

  testsupport::TempDir tmp;
  std::filesystem::path dir = tmp.path();
  imagegen::PlayOptions opt;
  opt.layout = *imagegen::ParseLayout("factory");
  std::string play = *imagegen::Play(opt);
  std::string path = (dir / "firmware.bin").string();
  std::ofstream(path, std::ios::binary) << play;

  JobManager m(DeviceRunner(board.Runner()));
  ASSERT_TRUE(m.Start(InstallOf(path, play, (dir / "backups").string())));
  // Waits up to 3000 polls of 10ms, about thirty seconds, for the simulated install.
  for (int i = 0; i < 3000 && m.Active(); i++) std::this_thread::sleep_for(10ms);
  JobState s = m.Snapshot();
  ASSERT_EQ(s.stage, "done") << s.error;
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(s.mac, "58:cf:79:0a:1b:2c");
  EXPECT_TRUE(s.restarted);
  EXPECT_THAT(s.logs, Contains(HasSubstr("Resident wireless installer detected")));
  std::string installer = sim::InstallerImage();
  EXPECT_EQ(chip->ReadFlash(0x6C0000, installer.size()), installer);
  EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), area);
  auto plan = firmware::BuildUSBPlan(play);
  ASSERT_TRUE(plan);
  // The plan is built from the same image bytes, so each segment must read back at its offset
  // exactly.
  for (const auto& seg : plan->segments) {
    EXPECT_EQ(chip->ReadFlash(seg.offset, seg.data.size()), seg.data);
  }
}

}  // namespace
}  // namespace flasher
