// The USB cable pulled at a chosen point of every device job, over the
// in-process simulated Kestrel: the job ends soon with a coded failure (or,
// during the final restart, as done), the identity keys survive on the
// device, in its vault or in a copy in the backup folder, the manager takes
// the next job at once, and once the device is plugged back in with its
// flash as the cut left it the same job succeeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "board.h"
#include "factory/factory.h"
#include "flasher/manager.h"
#include "image/imagegen.h"
#include "support/backup_files.h"
#include "support/process.h"

namespace flasher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t MiB = 1 << 20;
constexpr uint32_t kIdentity = 0x356000;
constexpr uint32_t kVault = 0x6B4000;
constexpr uint32_t kIdentityLen = 0x4000;
// How soon after the cut a job must have ended: the port fails at once, so
// this only leaves room for a loaded machine.
constexpr auto kEndsWithin = 5s;

std::string Play(const std::string& layout, int64_t appLength) {
  imagegen::PlayOptions o;
  o.layout = *imagegen::ParseLayout(layout);
  o.appLength = appLength;
  auto p = imagegen::Play(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p.value_or("");
}

// A play that leaves the identity area alone; written whole, it covers it.
const std::string& FactoryPlay() {
  static const std::string play = Play("factory", 0x100000);
  return play;
}

// A play whose app needs the identity area's space: beside the installer the
// identity goes to the vault.
const std::string& BigPlay() {
  static const std::string play = Play(
      "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x500000,"
      "store:data:spiffs:0x600000:0x10000",
      4 * MiB);
  return play;
}

enum class Job { kInstallBeside, kInstall, kLocalFile, kBackup, kRestore };

sim::Drop At(sim::DropAt at, int64_t address = -1, uint32_t bytes = 0) {
  sim::Drop d;
  d.at = at;
  d.address = address;
  d.bytes = bytes;
  return d;
}

struct Row {
  const char* name;
  Job job;
  sim::Drop drop;
  base::Code code;               // empty: the job ends "done" (the device restarting)
  bool keysInVault = false;      // the identity only in the vault, its area erased
  bool fullBackup = false;       // a restore that reads the whole flash first
  std::optional<Job> next = {};  // the job after the re-plug; none: the same
  bool measure = false;          // report what the next install writes
  // The play the install writes; none: the job's own (BigPlay beside the
  // installer, FactoryPlay otherwise).
  const std::string& (*play)() = nullptr;
};

// Whether the identity `id` survives: in the device's identity area or
// vault, or as a file of the backup folder.
bool IdentitySurvives(sim::Chip& chip, const std::string& id, const fs::path& backups) {
  return chip.ReadFlash(kIdentity, kIdentityLen) == id ||
         chip.ReadFlash(kVault, kIdentityLen) == id || testsupport::HoldsCopyOf(backups, id);
}

// Bytes of `image` in the 64 KB blocks that differ from `flash`: what an
// install that skips the blocks the device already holds programs.
int64_t DifferingBlockBytes(const std::string& image, const std::string& flash) {
  constexpr size_t kBlock = 65536;
  int64_t n = 0;
  for (size_t at = 0; at < image.size(); at += kBlock) {
    size_t len = std::min(kBlock, image.size() - at);
    if (image.compare(at, len, flash, at, len) != 0) n += static_cast<int64_t>(len);
  }
  return n;
}

// The built-in factory set, extracted once for the whole program.
const std::string& OfflineDir() {
  static testsupport::TempDir root;
  static const std::string dir = [] {
    auto d = factory::Extract(root.path());
    EXPECT_TRUE(d) << d.error().text();
    return d ? d->string() : std::string();
  }();
  return dir;
}

class LinkDropTest : public ::testing::Test {
 protected:
  // The image an install of the row writes.
  static const std::string& ImageOf(const Row& row) {
    if (row.play) return row.play();
    return row.job == Job::kInstallBeside ? BigPlay() : FactoryPlay();
  }
  // Starts `job`; an install writes `image`, saved as `imagePath`.
  base::Status Start(JobManager& m, Job job, const std::string& port, const fs::path& backups,
                     bool fullBackup, const std::string& image, const std::string& imagePath) {
    if (job == Job::kBackup || job == Job::kRestore) {
      RestoreRequest r;
      r.firmwareDir = OfflineDir();
      r.backupDir = backups.string();
      r.fullBackup = fullBackup;
      r.backup = job == Job::kBackup;
      return m.StartRestore(r);
    }
    InstallRequest r;
    r.slug = job == Job::kLocalFile ? "" : "snake";
    r.port = port;
    r.image = imagePath;
    r.sha256 = base::HexEncode(base::Sha256(image));
    r.size = static_cast<int64_t>(image.size());
    r.baud = 460800;
    r.backupDir = backups.string();
    return m.Start(r);
  }

  // Waits for the job to end and returns when it was first seen ended.
  Clock::time_point WaitEnded(const JobManager& m) {
    const auto limit = Clock::now() + 60s;
    while (m.Active() && Clock::now() < limit) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(m.Active()) << "the job did not end within a minute";
    return Clock::now();
  }

  void RunRow(const Row& row, int index);

  testsupport::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
};

void LinkDropTest::RunRow(const Row& row, int index) {
  SCOPED_TRACE(row.name);
  const std::string id = sim::IdentityArea("KST-CUT");
  const std::string& image = ImageOf(row);
  const fs::path backups = dir_ / fmt::format("row-{}", index);
  const std::string port = fmt::format("/dev/ttyACM{}", index);
  // A play from the library, or a file the owner picked.
  const std::string imagePath =
      (dir_ / fmt::format("{}-{}.bin", row.job == Job::kLocalFile ? "my-firmware" : "play", index))
          .string();
  std::ofstream(imagePath, std::ios::binary) << image;
  auto chip = *sim::Chip::Create(sim::Untimed());
  if (row.job == Job::kInstallBeside) sim::PutInstaller(*chip);
  if (row.keysInVault) {
    sim::EraseIdentity(*chip);
    sim::PutVault(*chip, id);
  } else {
    sim::PutIdentity(*chip, id);
  }
  sim::Faults faults;
  faults.drop = row.drop;
  chip->SetFaults(faults);
  // A board of its own: the device search wants the one Kestrel plugged in.
  sim::Board board;
  board.Plug(port, chip);
  device::Runner runner = board.Runner(10s);
  runner.allowStandInFactory = true;  // the built-in set of test builds is the stand-in
  JobManager m(DeviceRunner(runner));

  ASSERT_TRUE(Start(m, row.job, port, backups, row.fullBackup, image, imagePath));
  const auto ended = WaitEnded(m);
  auto dropped = chip->DroppedAt();
  ASSERT_TRUE(dropped.has_value()) << "the job never reached the drop point";
  EXPECT_LT(ended - *dropped, kEndsWithin) << "the job ended long after the cut";
  JobState s = m.Snapshot();
  if (row.code.empty()) {
    EXPECT_EQ(s.stage, "done") << s.error;
  } else {
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.errorCode, row.code.name()) << s.error;
    EXPECT_FALSE(s.error.empty());
    // A backup cut short leaves nothing the backup list would offer.
    EXPECT_THAT(testsupport::FullFlashFiles(backups), testing::IsEmpty());
  }
  EXPECT_TRUE(IdentitySurvives(*chip, id, backups)) << "identity keys lost";

  // Plugged back in, the flash as the cut left it; the manager takes the
  // next job at once.
  chip->Replug(/*holdBoot=*/false);
  const Job next = row.next.value_or(row.job);
  const std::string& nextImage = image;
  const int64_t programmed = chip->ProgrammedBytes();
  const int64_t differing = DifferingBlockBytes(nextImage, chip->ReadFlash(0, 8 * MiB));
  ASSERT_TRUE(Start(m, next, port, backups, false, nextImage, imagePath))
      << "the next job was refused";
  WaitEnded(m);
  s = m.Snapshot();
  EXPECT_EQ(s.stage, "done") << s.errorCode << ": " << s.error;
  EXPECT_TRUE(IdentitySurvives(*chip, id, backups)) << "identity keys lost";
  if (next == Job::kRestore) {
    EXPECT_TRUE(chip->ReadFlash(kIdentity, kIdentityLen) == id) << "the identity is not back";
    EXPECT_EQ(s.cardid, "keys");
  }
  if (row.measure) {
    const int64_t wrote = chip->ProgrammedBytes() - programmed;
    EXPECT_EQ(wrote, differing) << "the re-install wrote blocks the device already held";
    EXPECT_LT(wrote, static_cast<int64_t>(nextImage.size()));
    std::printf("re-install after a cut: wrote %lld of the image's %zu bytes\n",
                static_cast<long long>(wrote), nextImage.size());
  }
}

TEST_F(LinkDropTest, EveryJobAtEveryStage) {
  using sim::DropAt;
  const auto& files = factory::BuiltinFiles();
  ASSERT_FALSE(files.empty());
  const auto& app = *std::max_element(files.begin(), files.end(),
                                      [](const auto& a, const auto& b) { return a.size < b.size; });
  const uint32_t appAt = static_cast<uint32_t>(app.offset);
  const uint32_t appHalf = static_cast<uint32_t>(app.size / 2);
  const base::Code none;
  const std::vector<Row> rows = {
      {"beside the installer, stub upload", Job::kInstallBeside, At(DropAt::kStub),
       device::kConnect},
      {"beside the installer, identity read", Job::kInstallBeside, At(DropAt::kRead, kIdentity),
       device::kBackup},
      {"beside the installer, vault erased", Job::kInstallBeside, At(DropAt::kBegin, kVault),
       device::kWrite},
      {"beside the installer, identity area erased", Job::kInstallBeside,
       At(DropAt::kBegin, kIdentity), device::kWrite},
      {"beside the installer, inside the play", Job::kInstallBeside,
       At(DropAt::kData, 0x10000, 0x30000), device::kWrite},
      {"beside the installer, final digest", Job::kInstallBeside, At(DropAt::kVerify),
       device::kWrite},
      {"beside the installer, restart", Job::kInstallBeside, At(DropAt::kReset), none},
      {.name = "beside the installer, identity back from the vault cut after a page",
       .job = Job::kInstallBeside,
       .drop = At(DropAt::kData, kIdentity, 256),
       .code = device::kWrite,
       .keysInVault = true,
       .next = Job::kRestore,
       .play = FactoryPlay},
      {"plain install, stub upload", Job::kInstall, At(DropAt::kStub), device::kConnect},
      {"plain install, identity read", Job::kInstall, At(DropAt::kRead, kIdentity),
       device::kBackup},
      {"plain install, identity area erased", Job::kInstall, At(DropAt::kBegin, kIdentity),
       device::kWrite},
      {.name = "plain install, inside the app",
       .job = Job::kInstall,
       .drop = At(DropAt::kData, 0x10000, 0xA0000),
       .code = device::kWrite,
       .measure = true},
      {"plain install, final digest", Job::kInstall, At(DropAt::kVerify), device::kWrite},
      {"plain install, restart", Job::kInstall, At(DropAt::kReset), none},
      {"local file, stub upload", Job::kLocalFile, At(DropAt::kStub), device::kConnect},
      {"backup, stub upload", Job::kBackup, At(DropAt::kStub), device::kConnect},
      {"backup, whole flash read", Job::kBackup, At(DropAt::kRead, 0, 0x400000), device::kConnect},
      {"backup, final digest", Job::kBackup, At(DropAt::kVerify), device::kBackup},
      {"backup, restart", Job::kBackup, At(DropAt::kReset), none},
      {"restore, stub upload", Job::kRestore, At(DropAt::kStub), device::kConnect},
      {"restore, identity backup read", Job::kRestore, At(DropAt::kRead, kIdentity),
       device::kConnect},
      {.name = "restore, full backup read",
       .job = Job::kRestore,
       .drop = At(DropAt::kRead, 0, 0x400000),
       .code = device::kConnect,
       .fullBackup = true},
      {"restore, a region erased", Job::kRestore, At(DropAt::kBegin, appAt), device::kWrite},
      {"restore, inside the app", Job::kRestore, At(DropAt::kData, appAt, appHalf), device::kWrite},
      {"restore, final digest", Job::kRestore, At(DropAt::kVerify), device::kWrite},
      {"restore, restart", Job::kRestore, At(DropAt::kReset), none},
      {.name = "restore, identity area erased before the vault's keys go back",
       .job = Job::kRestore,
       .drop = At(DropAt::kBegin, kIdentity),
       .code = device::kWrite,
       .keysInVault = true},
      {.name = "restore, identity cut after a page",
       .job = Job::kRestore,
       .drop = At(DropAt::kData, kIdentity, 256),
       .code = device::kWrite,
       .keysInVault = true},
  };
  // The rows share nothing and spend most of their time waiting on the
  // device, so a few run at once.
  // Made once, before the workers start.
  (void)OfflineDir();
  for (const Row& row : rows) (void)ImageOf(row);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < rows.size();) RunRow(rows[i], static_cast<int>(i));
    });
  }
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace flasher
