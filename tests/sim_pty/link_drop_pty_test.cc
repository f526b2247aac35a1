// A few device jobs through the real serial adapter against kestrel-sim,
// whose pseudo-terminal closes at a chosen point of the job as a USB device
// does when its cable is pulled, and which comes back on the same port path
// with its flash as the cut left it: the job ends soon with a coded failure,
// the identity survives, and the next job on the re-plugged device succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "factory/factory.h"
#include "flasher/manager.h"
#include "image/imagegen.h"
#include "support/backup_files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kIdentity = 0x356000;
constexpr size_t kVault = 0x6B4000;
constexpr size_t kIdentityLen = 0x4000;

enum class Job { kInstall, kBackup, kRestore };

struct Row {
  const char* name;
  Job job;
  std::vector<std::string> simArgs;  // the device's contents and where the cable goes
  const char* code;
  size_t identityAt;  // where the device keeps its identity at first
};

TEST(LinkDropPtyTest, JobsOverAPseudoTerminalThatCloses) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path();
  auto offline = factory::Extract(dir / "factory");
  ASSERT_TRUE(offline) << offline.error().text();
  imagegen::PlayOptions opt;
  opt.layout = *imagegen::ParseLayout("factory");
  opt.appLength = 0x100000;
  const std::string play = *imagegen::Play(opt);
  const std::string playPath = (dir / "play.bin").string();
  std::ofstream(playPath, std::ios::binary) << play;

  const std::vector<Row> rows = {
      {"plain install, inside the app",
       Job::kInstall,
       {"--identity", "keys", "--drop-at", "data", "--drop-address", "0x10000", "--drop-bytes",
        "0x80000"},
       "write",
       kIdentity},
      {"restore, identity area erased before the vault's keys go back",
       Job::kRestore,
       {"--identity", "blank", "--vault", "--drop-at", "begin", "--drop-address", "0x356000"},
       "write",
       kVault},
      {"backup, whole flash read",
       Job::kBackup,
       {"--identity", "keys", "--drop-at", "read", "--drop-bytes", "0x200000"},
       "connect",
       kIdentity},
  };
  auto runRow = [&](const Row& row, size_t i) {
    SCOPED_TRACE(row.name);
    const fs::path flash = dir / fmt::format("flash-{}.bin", i);
    const fs::path link = dir / fmt::format("ttyKestrel{}", i);
    const fs::path backups = dir / fmt::format("backups-{}", i);
    std::vector<std::string> argv = {testsupport::Bin("kestrel-sim"),
                                     "--pty",
                                     "--no-timing",
                                     "--flash-file",
                                     flash.string(),
                                     "--link",
                                     link.string(),
                                     "--replug-after-drop",
                                     "300"};
    argv.insert(argv.end(), row.simArgs.begin(), row.simArgs.end());
    testsupport::Process sim(argv);
    ASSERT_TRUE(sim.FirstLine(10s).starts_with("/dev/")) << "no pseudo-terminal from kestrel-sim";
    const std::string id = base::ReadFile(flash)->substr(row.identityAt, kIdentityLen);
    auto identitySurvives = [&] {
      std::string now = *base::ReadFile(flash);
      return now.substr(kIdentity, kIdentityLen) == id || now.substr(kVault, kIdentityLen) == id ||
             testsupport::HoldsCopyOf(backups, id);
    };

    device::Runner runner;
    runner.list = [] {
      return base::Result<std::vector<device::Candidate>>(std::vector<device::Candidate>{});
    };
    runner.extraPorts = {{link.string(), "Kestrel (simulated)", 0x303A, 0x1001, "SIM1"}};
    runner.waitTimeout = 20s;
    runner.allowStandInFactory = true;  // the built-in set of test builds is the stand-in
    flasher::JobManager m(flasher::DeviceRunner(runner));
    auto start = [&] {
      if (row.job == Job::kInstall) {
        flasher::InstallRequest r;
        r.port = link.string();
        r.image = playPath;
        r.sha256 = base::HexEncode(base::Sha256(play));
        r.size = static_cast<int64_t>(play.size());
        r.baud = 460800;
        r.backupDir = backups.string();
        return m.Start(r);
      }
      flasher::RestoreRequest r;
      r.firmwareDir = offline->string();
      r.backupDir = backups.string();
      r.backup = row.job == Job::kBackup;
      return m.StartRestore(r);
    };

    ASSERT_TRUE(start());
    // The link goes away with the device: the moment of the cut.
    std::optional<Clock::time_point> cut;
    auto limit = Clock::now() + 60s;
    while (m.Active() && Clock::now() < limit) {
      if (!cut && !fs::exists(link)) cut = Clock::now();
      std::this_thread::sleep_for(2ms);
    }
    auto ended = Clock::now();
    ASSERT_FALSE(m.Active()) << "the job did not end within a minute";
    for (auto seen = Clock::now(); !cut && Clock::now() - seen < 2s;) {
      if (!fs::exists(link)) cut = Clock::now();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(cut.has_value()) << "the device never dropped off";
    EXPECT_LT(ended - std::min(*cut, ended), 10s) << "the job ended long after the cut";
    flasher::JobState s = m.Snapshot();
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.errorCode, row.code) << s.error;
    EXPECT_THAT(testsupport::FullFlashFiles(backups), testing::IsEmpty());
    EXPECT_TRUE(identitySurvives()) << "identity keys lost";

    // As soon as the device is back, the same job again.
    ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(link); }, 10s))
        << "the device did not come back";
    ASSERT_TRUE(start()) << "the next job was refused";
    limit = Clock::now() + 60s;
    while (m.Active() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(m.Active()) << "the next job did not end within a minute";
    s = m.Snapshot();
    EXPECT_EQ(s.stage, "done") << s.errorCode << ": " << s.error;
    EXPECT_TRUE(identitySurvives()) << "identity keys lost";
    if (row.job == Job::kRestore) {
      EXPECT_TRUE(base::ReadFile(flash)->substr(kIdentity, kIdentityLen) == id)
          << "the identity is not back";
    }
    if (row.job == Job::kBackup) {
      EXPECT_EQ(testsupport::FullFlashFiles(backups).size(), 1u);
    }
  };
  // Each row has its own device, port and manager; they run at once.
  std::vector<std::thread> running;
  for (size_t i = 0; i < rows.size(); i++) running.emplace_back(runRow, std::cref(rows[i]), i);
  for (auto& t : running) t.join();
}

}  // namespace
