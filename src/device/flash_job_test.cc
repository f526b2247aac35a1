/*
 * Runs the install job end to end against a simulated board. Each test plugs a chip with chosen
 * options and identity, vault or installer contents, writes a play or backup to a temp file and
 * runs Flash through the fixture. It then inspects the chip's flash, the recorded events and logs,
 * and the backup folder. The cases cover the identity-area backup rules, the installer-preserving
 * path, device refusals and acceptances, block retries with progress, port failures and the time
 * limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "device/flash_job_fixture.h"
#include "firmware/firmware.h"

namespace device {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(FlashJobTest, PlainInstallBacksUpKeysOnceAndVerifies) {
  auto chip = Plug();
  // The simulated identity area holds keys, so an image covering it counts as an overwrite (status
  // "keys", overwrite true) and needs a saved copy first.
  std::string area = sim::IdentityArea();
  sim::PutIdentity(*chip, area);
  const std::string& image = FactoryPlay();
  // 0x35A000 is kIdentityAddr + kIdentityLen (0x356000 + 0x4000), so the image must reach past the
  // whole identity area to replace it.
  ASSERT_GT(image.size(), 0x35A000u);

  auto st = Run(Req(image));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(chip->ReadFlash(0, image.size()), image);
  EXPECT_EQ(events_.Stages(),
            (std::vector<std::string>{"connecting", "writing", "verifying", "resetting"}));
  auto card = events_.Of("cardid");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0].status, "keys");
  EXPECT_TRUE(card[0].overwrite);
  auto id = events_.Of("identified");
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(id[0].chip, "ESP32-C3");
  EXPECT_EQ(id[0].mac, "58:cf:79:0a:1b:2c");
  EXPECT_EQ(id[0].flash, "8MB");
  auto done = events_.Of("complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].restarted);
  EXPECT_EQ(chip->mode(), sim::Mode::kFirmware);

  // The folder is the identified MAC without colons, and the file name is the first 16 hex digits
  // of the area's SHA-256.
  fs::path folder = fs::path(backupDir_) / "cardid" / "58cf790a1b2c";
  fs::path file = folder / (base::HexEncode(base::Sha256(area)).substr(0, 16) + ".bin");
  EXPECT_EQ(*base::ReadFile(file), area);
  // The copy and both folder levels must be owner-only.
  EXPECT_EQ(FileMode(file), 0600);
  EXPECT_EQ(FileMode(folder), 0700);
  EXPECT_EQ(FileMode(folder.parent_path()), 0700);
  EXPECT_THAT(events_.Logs(), Contains("cardid backed up to " + file.string()));

  // The same identity again: the earlier copy stays as it is. Only the 64 KB
  // block that holds the identity area differs from the image, so only it is
  // written, after the copy.
  auto before = fs::last_write_time(file);
  // The first run replaced the area with the image's bytes, so the keys are put back to make that
  // block differ again. Clearing the commands lets the count below cover this run only.
  sim::PutIdentity(*chip, area);
  chip->ClearCommands();
  st = Run(Req(image));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(chip->ReadFlash(0, image.size()), image);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  auto logs = events_.Logs();
  auto copied = std::find(logs.begin(), logs.end(), "cardid backed up to " + file.string());
  auto written = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
    // 0x350000 is 0x356000 rounded down to a 64 KB (0x10000) boundary: the one block that differs
    // from the image.
    return l.starts_with("Writing 65536 bytes at 0x00350000 (");
  });
  ASSERT_NE(copied, logs.end());
  ASSERT_NE(written, logs.end());
  // The copy must be logged before the block that overwrites the keys is written.
  EXPECT_LT(copied, written);
  EXPECT_THAT(logs, Contains(fmt::format("Skipped {} of {} bytes already on the device",
                                         image.size() - 65536, image.size())));
  auto ops = chip->Commands();
  // Only one compressed write begins, for the single changed block.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kFlashDeflBegin), 1);
}

TEST_F(FlashJobTest, IdentityEventRules) {
  struct Case {
    const char* name;
    std::string image;
    bool event;
    bool overwrite;
  };
  std::string device = sim::IdentityArea();
  std::string same = FactoryPlay();
  // The image carries the device's own identity, so the area is covered but unchanged. That gives
  // an event with overwrite false.
  same.replace(0x356000, 0x4000, device);
  // The image ends at 0x300000, before 0x356000, so it never reaches the area and no event is
  // sent.
  std::string shortImage = FactoryPlay().substr(0, 0x300000);
  std::vector<Case> cases = {
      {"image keeps the same area", same, true, false},
      {"image shorter than the area", shortImage, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = Plug();
    sim::PutIdentity(*chip, device);
    auto st = Run(Req(c.image));
    ASSERT_TRUE(st) << st.error().text();
    auto card = events_.Of("cardid");
    ASSERT_EQ(card.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(card[0].overwrite, c.overwrite);
    }
    // Neither case makes a backup folder, since no keys are overwritten.
    EXPECT_FALSE(fs::exists(fs::path(backupDir_) / "cardid"));
  }
}

TEST_F(FlashJobTest, KeysAreNeverOverwrittenWithoutACopy) {
  // The backup folder cannot be made: a file stands in its place.
  std::ofstream((dir_ / "blocked").string()) << "x";
  struct Case {
    const char* name;
    std::string image;
    std::string area;
    bool installer;
    std::string vault = "";  // "" erased
  };
  std::vector<Case> cases = {
      {"plain install", FactoryPlay(), sim::IdentityArea(), false},
      {"installer path with unreadable keys", BigPlay(), sim::BrokenKeysArea(), true},
      // The play leaves the area alone, but the vault's identity replaces it.
      {"unreadable keys replaced from the vault", FactoryPlay(), sim::BrokenKeysArea(), true,
       sim::IdentityArea("KST-V")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = Plug();
    sim::PutIdentity(*chip, c.area);
    sim::PutVault(*chip, c.vault);
    if (c.installer) sim::PutInstaller(*chip);
    JobRequest r = Req(c.image);
    // Placing the backup folder under a regular file makes its creation fail, so no copy can be
    // saved.
    r.backupDir = (dir_ / "blocked" / "backups").string();
    auto st = Run(r);
    ASSERT_FALSE(st);
    // Each case must stop with the backup code before any flash write, leaving the identity area
    // as it was.
    EXPECT_EQ(JobCodeOf(st.error()), kBackup) << st.error().text();
    EXPECT_FALSE(Wrote(*chip));
    EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), c.area);

    // With a usable folder the copy is made and the install goes on.
    auto ok = Run(Req(c.image));
    ASSERT_TRUE(ok) << ok.error().text();
    // The refused run changed nothing on the chip, so this run meets the same area and saves it
    // under its digest-named file.
    fs::path copy = fs::path(backupDir_) / "cardid" / "58cf790a1b2c" /
                    (base::HexEncode(base::Sha256(c.area)).substr(0, 16) + ".bin");
    EXPECT_EQ(*base::ReadFile(copy), c.area);
  }
}

TEST_F(FlashJobTest, InstallerIsKept) {
  struct Case {
    const char* name;
    const std::string& image;
    std::string area;   // identity area before
    std::string vault;  // vault before ("" erased)
    std::string areaAfter;
    std::string vaultAfter;
  };
  std::string id = sim::IdentityArea("KST-A");
  std::string vaulted = sim::IdentityArea("KST-V");
  std::string erased(0x4000, '\xff');
  std::vector<Case> cases = {
      {"play beside the identity", FactoryPlay(), id, erased, id, erased},
      {"big play vaults the identity", BigPlay(), id, erased, "", id},
      {"big play with an erased identity writes no vault", BigPlay(), erased, erased, "", erased},
      {"identity comes back from the vault", FactoryPlay(), erased, vaulted, vaulted, vaulted},
  };
  std::string installer = sim::InstallerImage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = Plug();
    sim::PutInstaller(*chip);
    sim::PutIdentity(*chip, c.area);
    sim::PutVault(*chip, c.vault);
    // The USB plan is the segment list the installer path writes. Its segments and segment count
    // are checked against the flash and the log below.
    auto plan = firmware::BuildUSBPlan(c.image);
    ASSERT_TRUE(plan.has_value());

    auto st = Run(Req(c.image));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(chip->ReadFlash(0x6C0000, installer.size()), installer);
    for (const auto& s : plan->segments) {
      EXPECT_EQ(chip->ReadFlash(s.offset, s.data.size()), s.data) << s.offset;
    }
    // An empty areaAfter skips the check. In the big-play cases the factory partition spans
    // 0x10000 to 0x510000, so app bytes cover the identity area.
    if (!c.areaAfter.empty()) {
      EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), c.areaAfter);
    }
    // The vault must hold the moved identity, or stay as it was when there was nothing to move.
    EXPECT_EQ(chip->ReadFlash(0x6B4000, 0x4000), c.vaultAfter);
    EXPECT_THAT(events_.Logs(),
                Contains(fmt::format("Resident wireless installer detected — preserving "
                                     "installer while writing play ({} segments)",
                                     plan->segments.size())));
    // The installer path sends no cardid event, even when it moves the identity into the vault.
    EXPECT_TRUE(events_.Of("cardid").empty());
  }
}

TEST_F(FlashJobTest, DeviceRefusals) {
  // minSize 8 MiB pads the play to a whole-flash image. Setting expectMac makes the job treat it
  // as a backup of that device.
  std::string backup = Play("factory", 0x40000, 8 * MiB);
  struct Case {
    const char* name;
    sim::ChipOptions opt;
    std::string image;
    std::string expectMac;
    base::Code code;
    std::string text;
  };
  // Builds ChipOptions from the defaults, with fields changed by the given lambda.
  auto opts = [](auto change) {
    sim::ChipOptions o;
    change(o);
    return o;
  };
  std::vector<Case> cases = {
      {"other chip", opts([](sim::ChipOptions& o) { o.chipId = 9; }), FactoryPlay(), "", kWrongChip,
       "Kestrel uses ESP32-C3"},
      {"secure boot", opts([](sim::ChipOptions& o) { o.secureBoot = true; }), FactoryPlay(), "",
       kSecure, "Secure Boot or Flash Encryption is enabled on this device"},
      {"flash encryption", opts([](sim::ChipOptions& o) { o.flashEncryption = true; }),
       FactoryPlay(), "", kSecure, "Secure Boot or Flash Encryption is enabled on this device"},
      {"4 MB flash", opts([](sim::ChipOptions& o) { o.flashSize = 4 * MiB; }), FactoryPlay(), "",
       kFlashSize, "Flash size 4MB is smaller than the 8 MB Kestrel flash"},
      {"backup of another device",
       opts([](sim::ChipOptions& o) { o.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}; }), backup,
       "AA-BB-CC-DD-EE-FF", kWrongDevice,
       "This backup belongs to AA-BB-CC-DD-EE-FF, but the connected device is aa:bb:cc:dd:ee:01"},
      {"backup of another size", opts([](sim::ChipOptions& o) {
         // The MAC matches, but with 16 MiB of flash the 8 MiB backup no longer fits the device's
         // size.
         o.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
         o.flashSize = 16 * MiB;
       }),
       backup, "AA-BB-CC-DD-EE-FF", kImage,
       "The backup is 8388608 bytes but the device flash is 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = Plug(c.opt);
    JobRequest r = Req(c.image);
    r.expectMac = c.expectMac;
    auto st = Run(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(JobCodeOf(st.error()), c.code);
    EXPECT_THAT(st.error().text(), HasSubstr(c.text));
    // Every refusal must happen before anything is written.
    EXPECT_FALSE(Wrote(*chip));
  }
}

TEST_F(FlashJobTest, AcceptedDevices) {
  std::string backup = Play("factory", 0x40000, 8 * MiB);
  {
    SCOPED_TRACE("16 MB flash");
    sim::ChipOptions o;
    o.flashSize = 16 * MiB;
    auto chip = Plug(o);
    auto st = Run(Req(FactoryPlay()));
    ASSERT_TRUE(st) << st.error().text();
    // Flash larger than the 8 MB needed is accepted and reported as it is.
    EXPECT_EQ(events_.Of("identified")[0].flash, "16MB");
  }
  {
    SCOPED_TRACE("backup of this device");
    sim::ChipOptions o;
    o.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    auto chip = Plug(o);
    sim::PutInstaller(*chip);  // a backup is written whole all the same
    JobRequest r = Req(backup);
    r.expectMac = "AA-BB-CC-DD-EE-FF";
    auto st = Run(r);
    ASSERT_TRUE(st) << st.error().text();
    // The whole 8 MiB backup lands from offset 0, covering the installer region too.
    EXPECT_EQ(chip->ReadFlash(0, 8 * MiB), backup);
  }
}

TEST_F(FlashJobTest, FailedBlockIsRetriedAndProgressNeverRepeats) {
  sim::ChipOptions o;
  // Block 1 fails once, so a single retry must succeed for the job to pass.
  o.faults.failBlock = 1;
  o.faults.failTimes = 1;
  auto chip = Plug(o);
  // NoisyPlay's incompressible megabyte yields many write blocks, so block 1 exists and progress
  // has many steps.
  auto st = Run(Req(NoisyPlay()));
  ASSERT_TRUE(st) << st.error().text();
  auto logs = events_.Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("Retrying block 1: ");
  }));
  EXPECT_EQ(chip->ReadFlash(0, NoisyPlay().size()), NoisyPlay());

  // Percents climb without repeats during the write, then 100 once more
  // after the verification.
  std::vector<int> percents;
  for (const auto& e : events_.Of("progress")) percents.push_back(e.percent);
  ASSERT_GE(percents.size(), 10u);
  // The loop stops before the last value: the extra 100 sent after verification, which would break
  // the strict rise.
  for (size_t i = 1; i + 1 < percents.size(); i++) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_EQ(percents[percents.size() - 2], 100);
  EXPECT_EQ(percents.back(), 100);
}

TEST_F(FlashJobTest, PortProblems) {
  JobRequest r = Req(FactoryPlay());
  // An empty port fails with its own text, and an unknown port with kNoDevice.
  r.port = "";
  auto st = Run(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "No port selected");
  r.port = "/dev/ttyACM9";
  st = Run(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kNoDevice);

  // A chip that never answers.
  sim::ChipOptions o;
  // A mute chip never answers, so the job stops in the connecting stage with kConnect.
  o.faults.mute = true;
  Plug(o);
  st = Run(Req(FactoryPlay()));
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kConnect);
  EXPECT_EQ(events_.Stages(), std::vector<std::string>{"connecting"});
}

TEST_F(FlashJobTest, TimeLimitClosesTheDevice) {
  sim::ChipOptions o;
  o.rate = 100000;  // the write would take about ten seconds
  auto chip = Plug(o);
  auto limit =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto st = Flash(board_.Runner(), limit.ctx, Req(NoisyPlay()), events_.Recorder());
  ASSERT_FALSE(st);
  // Running out of time is reported as a write failure.
  EXPECT_EQ(JobCodeOf(st.error()), kWrite) << st.error().text();
  EXPECT_THAT(st.error().text(), StartsWith("Write failed: "));
  // Returning within 6 s shows the deadline cuts the write short instead of letting it run to the
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

}  // namespace
}  // namespace device
