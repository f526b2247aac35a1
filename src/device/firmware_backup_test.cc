/*
 * Tests the firmware backup and the job files it leaves, running RestoreJob against simulated
 * ESP32-C3 chips through the RestoreJobTest fixture. The cases cover a backup for three flash
 * sizes, separate session folders for jobs started in the same second, refusal when the backup
 * folder lacks room, a backup over a pseudo-terminal served from a second thread, and report files
 * being replaced rather than written in place.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto.h"
#include "base/file.h"
#include "device/restore_job.h"
#include "device/restore_job_fixture.h"
#include "platform/runtime.h"

namespace device {
namespace {

using ::testing::HasSubstr;

// Each case runs a whole backup on a fresh simulated chip. The expected cardid status follows the
// flash size: at 2 MiB the flash ends before the identity area, so RunBackup reports bad_length
// without looking at it, while the larger chips get an identity area and report keys.
TEST_F(RestoreJobTest, BackupOfEverySize) {
  struct Case {
    int64_t size;
    const char* sizeName;
    const char* status;
  };
  const Case cases[] = {
      {8 * MiB, "8MB", "keys"},
      {4 * MiB, "4MB", "keys"},
      {2 * MiB, "2MB", "bad_length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizeName);
    // Clearing the folder and the recorded events keeps each case's session lookup and
    // complete-event count from seeing the case before it.
    fs::remove_all(backupDir_);
    events_.Clear();
    sim::ChipOptions o;
    o.flashSize = c.size;
    auto chip = Plug(o);
    // Only chips larger than this bound get an identity area, so the 2 MiB case has none.
    if (c.size > 0x35A000) sim::PutIdentity(*chip, sim::IdentityArea());
    // The flash is read before the job runs so the saved file can be compared with it byte for
    // byte.
    std::string flash = chip->ReadFlash(0, c.size);
    auto st = Run(Req("backup"));
    ASSERT_TRUE(st) << st.error().text();
    // A backup must leave the chip's flash untouched.
    EXPECT_FALSE(Wrote(*chip));
    // The three stages RunBackup sets sit between connecting and resetting.
    EXPECT_EQ(events_.Stages(),
              (std::vector<std::string>{"preparing", "waiting", "connecting", "checking", "backup",
                                        "verifying", "resetting"}));
    fs::path session = Session();
    EXPECT_THAT(session.filename().string(),
                testing::MatchesRegex("[0-9]{8}-[0-9]{6}-58cf790a1b2c-firmware-backup"));
    // The session folder name begins with its 15-character stamp (8 digits, a dash, 6 digits), and
    // the backup file name repeats that stamp.
    std::string stamp = session.filename().string().substr(0, 15);
    std::string name = "Kestrel-58cf790a1b2c-" + stamp + "-full-flash.bin";
    EXPECT_EQ(*base::ReadFile(session / name), flash);
    // The backup file is written with owner-only permissions.
    EXPECT_EQ(FileMode(session / name), 0600);
    std::string sha = base::HexEncode(base::Sha256(flash));
    EXPECT_EQ(*base::ReadFile(session / (name + ".sha256")), sha + "  " + name + "\n");
    auto report = Lines(*base::ReadFile(session / "firmware-backup-report.txt"));
    // Fixing the count at 13 lines pins the report layout, so each indexed check below lands on
    // the intended key.
    ASSERT_EQ(report.size(), 13u);
    EXPECT_EQ(report[0], "tool=Kestrel firmware backup");
    EXPECT_EQ(report[3], "chip=esp32c3");
    EXPECT_EQ(report[5], std::string("flash_size=") + c.sizeName);
    EXPECT_EQ(report[6], "security=secure_boot=disabled, flash_encryption=disabled");
    EXPECT_EQ(report[7], "file=" + name);
    EXPECT_EQ(report[8], "sha256=" + sha);
    EXPECT_EQ(report[10], std::string("cardid_status=") + c.status);
    EXPECT_EQ(report[12], "result=success");
    EXPECT_TRUE(fs::exists(session / "firmware-backup.log"));
    // The complete event carries the file, session folder and cardid status from RunBackup's
    // JobOutcome.
    auto done = events_.Of("complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].file, (session / name).string());
    EXPECT_EQ(done[0].session, session.string());
    EXPECT_EQ(done[0].cardid, c.status);
  }
}

// Jobs started within one second, as a retry right after a failure is,
// each get a session folder of their own.
TEST_F(RestoreJobTest, JobsStartedInTheSameSecondGetTheirOwnFolders) {
  auto chip = Plug();
  auto fixed = std::chrono::system_clock::now();
  // stampAt(n) gives the folder stamp for n seconds after the fixed instant. The second backup is
  // expected under stampAt(1), so a job whose stamp is already taken moves one second on.
  auto stampAt = [fixed](int later) {
    return platform::FormatLocalTime(fixed + std::chrono::seconds(later), "%Y%m%d-%H%M%S");
  };
  auto atFixedTime = [&] {
    RestoreDeps deps = Deps();
    // Every job run through these deps sees the same instant.
    deps.now = [fixed] { return fixed; };
    return deps;
  };
  for (int i = 0; i < 2; i++) {
    auto st = Run(Req("backup"), atFixedTime());
    ASSERT_TRUE(st) << st.error().text();
    std::string folder = stampAt(i) + "-" + kCompact + "-firmware-backup";
    EXPECT_EQ(events_.Of("complete").back().file,
              (fs::path(backupDir_) / folder /
               ("Kestrel-" + std::string(kCompact) + "-" + stampAt(i) + "-full-flash.bin"))
                  .string());
  }
  // A restore that fails once its folder exists, and its retry.
  JobRequest full = OfflineReq();
  full.fullBackup = true;
  RestoreDeps cramped = atFixedTime();
  // With only 1 MiB free, the full backup inside the restore fails with kDiskSpace after its
  // session folder has been made.
  cramped.freeSpace = [](const std::string&) { return base::Result<uint64_t>(MiB); };
  auto failed = Run(full, cramped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(JobCodeOf(failed.error()), kDiskSpace);
  auto retried = Run(OfflineReq(), atFixedTime());
  ASSERT_TRUE(retried) << retried.error().text();
  // The retry's folder is stamped one second later, because the failed attempt already took the
  // name for the fixed instant.
  EXPECT_EQ(events_.Of("complete").back().session,
            (fs::path(backupDir_) / (stampAt(1) + "-" + kCompact)).string());
}

TEST_F(RestoreJobTest, BackupRefusedWithoutRoom) {
  auto chip = Plug();
  RestoreDeps deps = Deps();
  // This is one byte under 40 MiB, which the test expects to fall short of the flash size plus
  // kBackupReserve that RunBackup asks for. The refusal comes before any flash is read.
  deps.freeSpace = [](const std::string&) { return base::Result<uint64_t>(40 * MiB - 1); };
  auto st = Run(Req("backup"), deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kDiskSpace);
  EXPECT_EQ(st.error().text(), "Not enough free space in the backup folder");
}

// ---- Through a pseudo-terminal ----

TEST_F(RestoreJobTest, BackupOverAPseudoTerminal) {
  sim::ChipOptions o;
  o.flashSize = 2 * MiB;
  auto chip = *sim::Chip::Create(sim::Untimed(o));
  auto pty = sim::PtyServer::Open(chip);
  ASSERT_TRUE(pty) << pty.error().text();
  std::atomic<bool> stop{false};
  // The backup's result below says whether the link held; Serve's adds nothing.
  std::thread serve([&] { (void)(*pty)->Serve(stop); });

  Runner runner;
  // With no listed devices, the only port the job is given is the pseudo-terminal in extraPorts.
  runner.list = [] { return base::Result<std::vector<Candidate>>(std::vector<Candidate>{}); };
  runner.extraPorts = {{(*pty)->path(), "Kestrel (simulated)", 0x303A, 0x1001, ""}};
  runner.waitTimeout = 5000ms;
  JobRequest req;
  req.command = "backup";
  req.backupDir = backupDir_;
  auto st = Restore(runner, base::Context::Background(), req, events_.Recorder(), nullptr);
  // Stopping and joining before any assertion ensures the serving thread ends even when the backup
  // failed.
  stop = true;
  serve.join();
  ASSERT_TRUE(st) << st.error().text();
  auto done = events_.Of("complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*base::ReadFile(done[0].file), chip->ReadFlash(0, 2 * MiB));
}

// Reports and logs are replaced whole: a second name for an earlier file
// keeps its bytes, as it would not after a write in place.
TEST(JobFilesTest, WritesReplaceTheFile) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path();
  std::string report = (dir / "report.txt").string();
  ASSERT_TRUE(WritePrivateFile(report, "result=failed\n"));
  // The hard link shares the file's data; after a replacing write it still names the old file.
  fs::create_hard_link(report, dir / "linked.txt");
  ASSERT_TRUE(WritePrivateFile(report, "result=success\n"));
  EXPECT_EQ(*base::ReadFile(dir / "linked.txt"), "result=failed\n");
  EXPECT_EQ(*base::ReadFile(report), "result=success\n");
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  // The replaced file keeps owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace device
