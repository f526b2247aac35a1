/*
 * Runs the flash job against a simulated chip under read faults, a blocked backup folder, a
 * refused port, bad read-backs, a failed reset and a silent chip. For each case it checks the
 * result code, that identity keys held before survive on the device or in a saved copy, and what
 * the flash holds afterwards. Each case plugs a fresh chip, seeds the installer, identity area and
 * vault, and snapshots the whole 8 MiB. It then runs Flash and clears the faults before reading
 * back, so the checks see the real flash. A second test drops one written block and expects the
 * verify failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "device/flash_job_fixture.h"
#include "firmware/firmware.h"

namespace device {
namespace {

// Whether `area` holds identity keys worth keeping.
bool HoldsKeys(const std::string& area) {
  // An area counts as holding keys when its status word is "keys" or a card ID record can be read
  // from it, so an erased area of 0xff bytes is skipped by the keys check.
  return CardIDStatus(area) == "keys" || firmware::ReadCardID(area).has_value();
}

// A play whose primary app is the factory partition at 0x110000, with
// another valid app in an ota_1 partition at 0x10000.
const std::string& AppAwayPlay() {
  // Built once on the first call and kept in a static, because Case::image is a reference that
  // must stay valid for every case that uses it.
  static const std::string play = [] {
    std::string p = Play(
        "nvs:data:nvs:0x9000:0x6000,other:app:ota_1:0x10000:0x100000,"
        "factory:app:factory:0x110000:0x100000",
        0x40000, 0x150000);
    std::string main =
        imagegen::App({.length = 0x40000, .hash = true, .seed = 5, .chip = 5}).value_or("");
    std::string other =
        imagegen::App({.length = 0x40000, .hash = true, .seed = 77, .chip = 5}).value_or("");
    // replace overwrites exactly main.size() bytes, so the play keeps the length Play gave it; the
    // two apps use different seeds, so the kAppAway check can tell which app reached 0x10000.
    p.replace(0x110000, main.size(), main);
    p.replace(0x10000, other.size(), other);
    return p;
  }();
  return play;
}

// Every job outcome over the simulated device: the code it ends with, that
// no identity key is lost (on the device or in a verified copy), and what
// the device holds afterwards.
TEST_F(FlashJobTest, FaultTable) {
  // kUnchanged: all 8 MiB equal the snapshot; kImage: the flash starts with the image; kPlan:
  // every segment of the USB plan plus the installer at 0x6C0000; kAppAway: the primary app sits
  // at 0x10000.
  enum class After { kUnchanged, kImage, kPlan, kAppAway };
  const std::string id = sim::IdentityArea("KST-A");
  const std::string erased(0x4000, '\xff');
  const std::string fullImage = Play("factory", 0x40000, 8 * MiB);
  // The cases pass -1 where every attempt at the address is meant to fail, and 1 where a single
  // failure should be recovered by reading again.
  auto failingReads = [](int64_t at, int times) {
    sim::Faults f;
    f.unreadableAt = at;
    f.unreadableTimes = times;
    return f;
  };
  auto faults = [](auto change) {
    sim::Faults f;
    change(f);
    return f;
  };
  // Fields are filled in declaration order by the aggregate initialisers below; only "reset fails"
  // sets restarted to false, so its complete event must report no restart.
  struct Case {
    const char* name;
    bool installer;
    std::string area, vault;  // identity area and vault before
    const std::string& image;
    sim::Faults faults;
    base::Code code;  // "" for success
    After after;
    bool blockedBackups = false;
    bool permissionDenied = false;
    bool mute = false;
    bool restarted = true;
  };
  std::vector<Case> cases = {
      {"identity read fails on the installer path", true, id, erased, BigPlay(),
       failingReads(0x356100, -1), kBackup, After::kUnchanged},
      {"identity read fails once and is read again",
       true,
       id,
       erased,
       BigPlay(),
       failingReads(0x356100, 1),
       {},
       After::kPlan},
      {"installer read fails", true, erased, id, fullImage, failingReads(0x6C0000, -1), kBackup,
       After::kUnchanged},
      {"keys only in the vault, plain path", false, erased, id, fullImage, {}, {}, After::kImage},
      {"keys only in the vault, plain path, no backup folder",
       false,
       erased,
       id,
       fullImage,
       {},
       kBackup,
       After::kUnchanged,
       true},
      {"vault read fails on the plain path", false, erased, id, fullImage,
       failingReads(0x6B4000, -1), kBackup, After::kUnchanged},
      {"identity read fails on the plain path", false, id, erased, fullImage,
       failingReads(0x356100, -1), kBackup, After::kUnchanged},
      {"primary app away from 0x10000", true, id, erased, AppAwayPlay(), {}, {}, After::kAppAway},
      {"read-back MD5 mismatch", true, id, erased, BigPlay(),
       faults([](sim::Faults& f) { f.readWrongMD5 = true; }), kBackup, After::kUnchanged},
      {"read more than requested", true, id, erased, BigPlay(),
       faults([](sim::Faults& f) { f.readTooLong = true; }), kBackup, After::kUnchanged},
      {"reset fails",
       true,
       id,
       erased,
       BigPlay(),
       faults([](sim::Faults& f) { f.resetFails = true; }),
       {},
       After::kPlan,
       false,
       false,
       false,
       false},
      {"no permission on the port",
       true,
       id,
       erased,
       BigPlay(),
       {},
       kPortPermission,
       After::kUnchanged,
       false,
       true},
      {"time limit before writing",
       true,
       id,
       erased,
       BigPlay(),
       {},
       kConnect,
       After::kUnchanged,
       false,
       false,
       true},
  };
  // Every case is checked in full; SCOPED_TRACE names the case in any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the backup folder keeps a copy saved by an earlier case from satisfying this case's
    // keys check.
    fs::remove_all(backupDir_);
    sim::ChipOptions o;
    o.faults.mute = c.mute;
    auto chip = Plug(o);
    if (c.installer) sim::PutInstaller(*chip);
    sim::PutIdentity(*chip, c.area);
    sim::PutVault(*chip, c.vault);
    // The case's own faults carry the default mute, so mute is set again here to keep a silent
    // chip silent after SetFaults.
    chip->SetFaults([&] {
      sim::Faults f = c.faults;
      f.mute = c.mute;
      return f;
    }());
    // Taken after seeding and faults, so kUnchanged compares against exactly what the job found.
    const std::string before = chip->ReadFlash(0, 8 * MiB);

    JobRequest r = Req(c.image);
    if (c.blockedBackups) {
      // A regular file named "blocked" makes the backups folder under it impossible to create, so
      // the plain path cannot save a copy and must fail with kBackup.
      std::ofstream((dir_ / "blocked").string()) << "x";
      r.backupDir = (dir_ / "blocked" / "backups").string();
    }
    Runner runner = board_.Runner();
    // The replaced connect fails with esp::kPermissionDenied, which the job is expected to report
    // as kPortPermission.
    if (c.permissionDenied) {
      runner.connect = [](const base::Context&, const std::string& port, const std::string&, int,
                          esp::LogFunc) -> base::Result<std::unique_ptr<Device>> {
        return base::Fail(base::Error(esp::kPermissionDenied, "open " + port + ": denied"));
      };
    }
    // A silent chip gets 300 ms; the check below then requires the job to end within 1500 ms.
    auto limit = base::Context::WithTimeout(
        base::Context::Background(),
        c.mute ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000));
    events_.Clear();
    auto start = std::chrono::steady_clock::now();
    auto st = Flash(runner, limit.ctx, r, events_.Recorder());
    // Without the limit a silent chip holds the job for its connection attempts.
    if (c.mute) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    // Cleared so the read-backs below are not hit by unreadable addresses or a wrong MD5.
    chip->SetFaults({});

    // An empty code means success is expected, and then exactly one "complete" event must carry
    // the case's restarted flag.
    if (!c.code.empty()) {
      if (st) {
        ADD_FAILURE() << "the job succeeded";
      } else {
        EXPECT_EQ(JobCodeOf(st.error()), c.code) << st.error().text();
      }
    } else if (!st) {
      ADD_FAILURE() << st.error().text();
    } else {
      auto done = events_.Of("complete");
      EXPECT_EQ(done.size(), 1u);
      if (!done.empty()) {
        EXPECT_EQ(done[0].restarted, c.restarted);
      }
    }

    // Keys held before are on the device or in a verified copy.
    const std::string areaAfter = chip->ReadFlash(0x356000, 0x4000);
    const std::string vaultAfter = chip->ReadFlash(0x6B4000, 0x4000);
    for (const std::string& keys : {c.area, c.vault}) {
      if (!HoldsKeys(keys)) continue;
      // The layout SaveIdentityCopy uses: backupDir/cardid/<mac>/<first 16 hex digits of the
      // SHA-256>.bin.
      fs::path copy = fs::path(backupDir_) / "cardid" / "58cf790a1b2c" /
                      (base::HexEncode(base::Sha256(keys)).substr(0, 16) + ".bin");
      auto saved = base::ReadFile(copy);
      // Keys count as lost only when neither area now holds them and no saved copy matches them
      // byte for byte.
      EXPECT_TRUE(areaAfter == keys || vaultAfter == keys || (saved && *saved == keys))
          << "identity keys lost";
    }

    switch (c.after) {
      case After::kUnchanged:
        EXPECT_TRUE(chip->ReadFlash(0, 8 * MiB) == before) << "the device was written";
        break;
      case After::kImage:
        EXPECT_TRUE(chip->ReadFlash(0, c.image.size()) == c.image);
        break;
      case After::kPlan: {
        // The plan is rebuilt from the same image, so each segment is compared at the offset the
        // job wrote it to.
        auto plan = firmware::BuildUSBPlan(c.image);
        ASSERT_TRUE(plan.has_value());
        for (const auto& s : plan->segments) {
          EXPECT_TRUE(chip->ReadFlash(s.offset, s.data.size()) == s.data) << s.offset;
        }
        std::string installer = sim::InstallerImage();
        EXPECT_TRUE(chip->ReadFlash(0x6C0000, installer.size()) == installer);
        break;
      }
      case After::kAppAway:
        // The app the play placed at 0x110000 must now be at 0x10000.
        EXPECT_TRUE(chip->ReadFlash(0x10000, 0x40000) == c.image.substr(0x110000, 0x40000))
            << "the device does not hold the primary app";
        break;
    }
    // Unplugged so the next case's Plug starts on a fresh chip at kPort.
    board_.Unplug(kPort);
  }
}

// Writes that the device accepts but that leave the flash different (a
// dropped block) end the install with the verify failure, never "done".
TEST_F(FlashJobTest, FlashLeftDifferentFailsTheVerify) {
  struct Case {
    const char* name;
    bool installer;
    const std::string& image;
  };
  const Case cases[] = {
      {"plain install", false, FactoryPlay()},
      {"beside the installer", true, BigPlay()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = Plug();
    if (c.installer) sim::PutInstaller(*chip);
    Runner runner = board_.Runner();
    // The hook records what the first block that differs held before, then puts it back after a
    // successful write, so only the verify step can notice.
    runner.connect = HookWrites(runner.connect, DropFirstChangedBlock(chip));
    events_.Clear();
    auto st = Flash(runner, base::Context::Background(), Req(c.image), events_.Recorder());
    EXPECT_FALSE(st) << "the install succeeded";
    if (!st) {
      EXPECT_EQ(JobCodeOf(st.error()), kWrite);
      EXPECT_THAT(st.error().text(),
                  testing::MatchesRegex("verify at 0x[0-9a-f]+ failed: the flash does not match"));
    }
    // Reaching the "verifying" stage shows that the write itself was reported as successful.
    EXPECT_THAT(events_.Stages(), testing::Contains("verifying"));
    EXPECT_TRUE(events_.Of("complete").empty());
    board_.Unplug(kPort);
  }
}

}  // namespace
}  // namespace device
