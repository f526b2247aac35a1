/*
 * Runs the device restore job end to end against simulated chips, using the fixture. Plug() gives
 * a chip on /dev/ttyACM0. Run() executes a request built by Req() or OfflineReq() with
 * dependencies from Deps(). events_ records the stages, log lines and complete events, and
 * Session() gives the session folder under backupDir_. Each test checks the flash contents, the
 * files saved in the session, the fixed-position lines of the report, and the job's error code.
 * Tests that loop over case tables remove backupDir_ and clear events_ first, so one case's
 * session and logs cannot satisfy the next. Faults come from swapped dependencies: emit, connect
 * wrapped by HookWrites, writeFile and freeSpace.
 */
#include "device/restore_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "device/restore_job_fixture.h"
#include "devsite/tls.h"
#include "image/imagegen.h"

namespace device {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Offline run with a valid identity area and no full backup requested: the success path that every
// other test varies.
TEST_F(RestoreJobTest, OfflineRestoreLeavesTheSessionAndKeepsTheIdentity) {
  auto chip = Plug();
  std::string area = sim::IdentityArea();
  sim::PutIdentity(*chip, area);
  // The partition table is read before the run, so the copy saved as partition-table-before.bin
  // can be compared with what the chip held.
  std::string table = chip->ReadFlash(0x8000, 4096);
  auto st = Run(OfflineReq());
  ASSERT_TRUE(st) << st.error().text();

  // Each built-in file must appear byte for byte at its own offset, compared with the file of the
  // same name in offlineDir_.
  for (const auto& f : factory::BuiltinFiles()) {
    auto want = base::ReadFile(fs::path(*offlineDir_) / f.name);
    EXPECT_EQ(chip->ReadFlash(f.offset, f.size), *want) << f.name;
  }
  // The identity area is 0x4000 bytes at 0x356000, and the write must leave it exactly as it was.
  EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), area);
  EXPECT_EQ(chip->mode(), sim::Mode::kFirmware);
  // The stage order is compared exactly; an offline run has no "downloading" stage, unlike
  // OnlineRestoreDetectsTheVariant.
  EXPECT_EQ(events_.Stages(),
            (std::vector<std::string>{"preparing", "waiting", "connecting", "checking", "backup",
                                      "writing", "verifying", "cardid", "resetting"}));

  fs::path session = Session();
  // The folder name is a date and a time followed by the MAC in lowercase hex without separators,
  // the same MAC logged as 58:cf:79:0a:1b:2c.
  EXPECT_THAT(session.filename().string(), testing::MatchesRegex("[0-9]{8}-[0-9]{6}-58cf790a1b2c"));
  // The session folder is created with mode 0700 and the identity copies with mode 0600.
  EXPECT_EQ(FileMode(session), 0700);
  EXPECT_EQ(*base::ReadFile(session / "partition-table-before.bin"), table);
  EXPECT_EQ(*base::ReadFile(session / "cardid-before.bin"), area);
  EXPECT_EQ(*base::ReadFile(session / "cardid-after.bin"), area);
  EXPECT_EQ(FileMode(session / "cardid-before.bin"), 0600);
  // No vault was put on this chip and fullBackup is off, so neither of these copies is made.
  EXPECT_FALSE(fs::exists(session / "cardid-vault-before.bin"));
  EXPECT_FALSE(fs::exists(session / "full-flash-before-restore.bin"));

  auto report = Lines(*base::ReadFile(session / "factory-restore-report.txt"));
  // The report has exactly 16 lines at fixed indexes: tool, firmware, time, port, five chip facts
  // (4 to 8), identity hash, identity status, full backup, then four outcome lines (12 to 15).
  ASSERT_EQ(report.size(), 16u);
  EXPECT_EQ(report[0], "tool=Kestrel factory restore");
  EXPECT_EQ(report[1], "factory_firmware=Kestrel-Factory-Default-v1.1.2");
  EXPECT_THAT(report[2], testing::MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}"));
  EXPECT_EQ(report[3], "port=/dev/ttyACM0");
  EXPECT_EQ(report[5], std::string("mac=") + kMAC);
  // The hash is the hex-encoded SHA-256 of the 0x4000-byte area, the same value saved in
  // cardid-after.bin.
  EXPECT_EQ(report[9], "cardid_sha256=" + base::HexEncode(base::Sha256(area)));
  EXPECT_EQ(report[10], "cardid_status=keys");
  EXPECT_EQ(report[11], "full_backup=no");
  EXPECT_EQ(std::vector<std::string>(report.begin() + 12, report.end()),
            (std::vector<std::string>{"erase_flash=no", "verify_flash=passed",
                                      "cardid_unchanged=yes", "result=success"}));
  // Index 5 is checked a second time here as part of the chip block, so the whole block 4 to 8 is
  // pinned.
  EXPECT_EQ(std::vector<std::string>(report.begin() + 4, report.begin() + 9),
            (std::vector<std::string>{"chip=esp32c3", std::string("mac=") + kMAC, "flash_size=8MB",
                                      "secure_boot=disabled", "flash_encryption=disabled"}));

  // The session log holds every line; last-connection.log those before it.
  auto log = Lines(*base::ReadFile(session / "factory-restore.log"));
  // The session log holds every log event of the run, in order.
  EXPECT_EQ(log, events_.Logs());
  EXPECT_THAT(
      log.front(),
      testing::MatchesRegex(
          R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] Factory firmware Kestrel-Factory-Default-v1.1.2)"));
  EXPECT_THAT(log.back(), HasSubstr("Factory restore finished: firmware verified, cardid intact"));
  // last-connection.log lives in backupDir_ itself, not in the session, and must be a strict,
  // non-empty prefix of the session log that ends at the line naming the locked chip.
  auto early = Lines(*base::ReadFile(fs::path(backupDir_) / "last-connection.log"));
  ASSERT_FALSE(early.empty());
  EXPECT_LT(early.size(), log.size());
  EXPECT_EQ(early, std::vector<std::string>(log.begin(), log.begin() + early.size()));
  EXPECT_THAT(early.back(), HasSubstr("ESP32-C3 locked on /dev/ttyACM0, MAC 58:cf:79:0a:1b:2c"));
  EXPECT_TRUE(
      events_.Logged("Writing 4 default firmware segments (no erase_flash, cardid untouched)"));
}

// Each case sets the site's product for kMAC and asks for " auto ". The padded value must still
// trigger detection, and the product spelling is normalized before it is logged.
TEST_F(RestoreJobTest, OnlineRestoreDetectsTheVariant) {
  struct Case {
    const char* product;
    const char* variant;
    std::string label;
  };
  const Case cases[] = {
      {"kestrel_motion", "kestrel-motion-cn", "kestrel-motion-cn 1.1.2"},
      {"vela-card", "vela-default", "vela-default 1.1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    // Per-case reset, so Session() and events_ only see this case's run.
    fs::remove_all(backupDir_);
    events_.Clear();
    site_->SetProduct(kMAC, c.product);
    auto chip = Plug();
    sim::PutIdentity(*chip, sim::IdentityArea());
    JobRequest req = Req();
    req.onlineOrigin = origin_;
    req.variant = " auto ";
    auto st = Run(req);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(events_.Logged(fmt::format("Detected device edition \"{}\" -> firmware variant {}",
                                           factory::NormalizeProduct(c.product), c.variant)));
    // The expected images come from imagegen for the detected variant and are compared at their
    // own addresses, not at the offline offsets.
    auto files = *imagegen::FactorySet(c.variant);
    for (const auto& f : files) EXPECT_EQ(chip->ReadFlash(f.address, f.data.size()), f.data);
    auto report = Lines(*base::ReadFile(Session() / "factory-restore-report.txt"));
    EXPECT_EQ(report[1], "factory_firmware=" + c.label);
    EXPECT_THAT(events_.Stages(), Contains("downloading"));
  }
}

// A site over HTTPS whose authority only the development switch names: the
// edition lookup and the official files both go through the client the
// runner's switch sets up.
TEST_F(RestoreJobTest, OnlineRestoreTrustsTheRunnersAuthority) {
  // The certificates are generated at run time, and the authority is written to dir_ so that
  // Deps() can be given its path.
  auto certs = devsite::MakeTestCertificates();
  ASSERT_TRUE(certs) << certs.error().text();
  const std::string ca = (dir_ / "ca.pem").string();
  ASSERT_TRUE(base::WriteFileAtomic(ca, certs->caPem));
  httplib::SSLServer tls(certs->cert.get(), certs->key.get());
  devsite::RegisterFactoryRoutes(tls, site_);
  // bind_to_any_port picks a free port on the loopback address and returns a negative value on
  // failure, hence the check.
  int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The server runs on its own thread, and the loop waits until it listens, so the first request
  // cannot be refused.
  std::thread serve([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  site_->SetProduct(kMAC, "kestrel_motion");
  // Both cases hit the same server: first with the authority supplied, then without it.
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    fs::remove_all(backupDir_);
    events_.Clear();
    auto chip = Plug();
    sim::PutIdentity(*chip, sim::IdentityArea());
    JobRequest req = Req();
    req.onlineOrigin = origin;
    // With an empty authority path the handshake to this server must fail with kNetwork, and
    // nothing may be written.
    RestoreDeps deps = Deps(trusted ? ca : "");
    // lookupOrigin points at the same server, so the edition lookup also goes over TLS and not
    // only the firmware downloads.
    deps.lookupOrigin = origin;
    auto st = Run(req, deps);
    if (!trusted) {
      ASSERT_FALSE(st);
      EXPECT_EQ(JobCodeOf(st.error()), kNetwork) << st.error().text();
      EXPECT_FALSE(Wrote(*chip));
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(
        events_.Logged("Detected device edition \"motion\" -> firmware variant "
                       "kestrel-motion-cn"));
    auto files = *imagegen::FactorySet("kestrel-motion-cn");
    for (const auto& f : files) {
      EXPECT_TRUE(chip->ReadFlash(f.address, f.data.size()) == f.data) << f.name;
    }
  }
  // stop() must come before join(); otherwise listen_after_bind never returns and join blocks
  // forever.
  tls.stop();
  serve.join();
}

// One row per way of choosing firmware. network sets a site fault, offline picks OfflineReq() so a
// bundled set exists, and an empty code marks a row that must succeed and log text. A row with
// standInRefused sets builtinIsStandIn and clears allowStandIn, so the fallback to the bundled set
// is refused.
TEST_F(RestoreJobTest, FirmwareChoiceFailures) {
  struct Case {
    const char* name;
    std::string product;
    std::string variant;
    bool network;
    bool offline;
    base::Code code;  // "" for success
    std::string text;
    bool standInRefused = false;  // the offline set is a stand-in that may not be written
  };
  std::vector<Case> cases = {
      {"rk edition", "rk_kestrel", "auto", false, true, kRK,
       "RK edition Kestrel requires the dedicated RK restore page on the community website"},
      {"unknown edition", "kestrel", "kestrel-pro", false, true, kFirmware,
       "Unsupported firmware edition: kestrel-pro"},
      {"network down, default falls back",
       "kestrel",
       "kestrel-default",
       true,
       true,
       {},
       "falling back to bundled offline Kestrel-Factory-Default-v1.1.2"},
      {"network down, international", "kestrel", "kestrel-default-intl", true, true, kNetwork,
       "Could not download kestrel-default-intl default firmware: network error fetching official "
       "firmware"},
      {"network down without offline set", "kestrel", "kestrel-default", true, false, kNetwork,
       "Could not download kestrel-default default firmware"},
      {"network down, the fallback is a stand-in", "kestrel", "kestrel-default", true, true,
       kFirmware, "This build carries no real factory firmware; nothing was written", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backupDir_);
    events_.Clear();
    site_->SetProduct(kMAC, c.product);
    devsite::FactoryFaults f;
    f.network = c.network;
    site_->SetFaults(f);
    auto chip = Plug();
    JobRequest req = c.offline ? OfflineReq() : Req();
    req.onlineOrigin = origin_;
    req.variant = c.variant;
    RestoreDeps deps = Deps();
    if (c.standInRefused) {
      deps.builtinIsStandIn = true;
      deps.allowStandIn = false;
    }
    // The served-file count is taken before the run; every failing row must leave it unchanged and
    // the chip unwritten.
    int served = site_->filesServed();
    auto st = Run(req, deps);
    // Success rows give {} as the code, so an empty code means the run must succeed and log
    // c.text.
    if (c.code.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_TRUE(events_.Logged(c.text));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(JobCodeOf(st.error()), c.code);
    EXPECT_THAT(st.error().text(), HasSubstr(c.text));
    EXPECT_FALSE(Wrote(*chip));
    EXPECT_EQ(site_->filesServed(), served);
  }
}

TEST_F(RestoreJobTest, StopBeforeWriting) {
  auto chip = Plug();
  JobRequest req = Req();
  req.onlineOrigin = origin_;
  req.variant = "kestrel-default";
  RestoreDeps deps = Deps();
  // The emit hook closes cancel_ when the downloading stage starts, which comes before any write.
  deps.emit = [this](const JobEvent& e) {
    events_.Add(e);
    if (e.type == "stage" && e.stage == "downloading") cancel_->Close();
  };
  auto st = Run(req, deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kCancelled);
  // A stop honoured before writing is kCancelled with this exact text.
  EXPECT_EQ(st.error().text(), "Stopped before anything was written");
  EXPECT_FALSE(Wrote(*chip));
  fs::path session = Session();
  // The session log exists from the start of the run; the report is only written on success.
  EXPECT_TRUE(fs::exists(session / "factory-restore.log"));
  EXPECT_FALSE(fs::exists(session / "factory-restore-report.txt"));
}

TEST_F(RestoreJobTest, StandInFactorySetIsWrittenOnlyWhenAllowed) {
  auto chip = Plug();
  // The full 8 MiB is read before the run, to prove that the refused run changed no byte at all.
  std::string before = chip->ReadFlash(0, 0x800000);
  RestoreDeps deps = Deps();
  deps.builtinIsStandIn = true;
  deps.allowStandIn = false;
  auto st = Run(OfflineReq(), deps);
  // With builtinIsStandIn set and allowStandIn clear, the bundled set is refused as kFirmware.
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kFirmware);
  EXPECT_TRUE(events_.Logged("development stand-in")) << ::testing::PrintToString(events_.Logs());
  EXPECT_FALSE(Wrote(*chip));
  EXPECT_EQ(chip->ReadFlash(0, 0x800000), before);

  // Events are cleared so the second run's outcome is judged on its own.
  events_.Clear();
  RestoreDeps allowed = Deps();
  allowed.builtinIsStandIn = true;
  allowed.allowStandIn = true;
  auto ok = Run(OfflineReq(), allowed);
  ASSERT_TRUE(ok) << ok.error().text();
}

// HookWrites wraps connect so that every Write is followed by a write of "tampered" at 0x356000 +
// 100. The identity check after the write must then fail with kCardIDChanged.
TEST_F(RestoreJobTest, IdentityChangedDuringTheWrite) {
  auto chip = Plug();
  sim::PutIdentity(*chip, sim::IdentityArea());
  RestoreDeps deps = Deps();
  // The identity area is changed by something else right after every
  // write, as a failing chip might.
  deps.connect = HookWrites(
      deps.connect, [chip](Device& real, const std::vector<esp::Segment>& segs, esp::Progress p) {
        auto st = real.Write(segs, std::move(p));
        chip->WriteFlash(0x356000 + 100, "tampered");
        return st;
      });
  auto st = Run(OfflineReq(), deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kCardIDChanged);
  EXPECT_EQ(st.error().text(),
            "cardid changed during the restore; stop using this device and contact Tavrin");
  fs::path session = Session();
  // cardid-after.bin is still saved and differs from cardid-before.bin; there is no report.
  EXPECT_NE(*base::ReadFile(session / "cardid-after.bin"),
            *base::ReadFile(session / "cardid-before.bin"));
  EXPECT_FALSE(fs::exists(session / "factory-restore-report.txt"));
}

TEST_F(RestoreJobTest, FlashLeftDifferentFailsTheVerify) {
  auto chip = Plug();
  sim::PutIdentity(*chip, sim::IdentityArea());
  RestoreDeps deps = Deps();
  // DropFirstChangedBlock wraps the writes so that one block never reaches the flash; the verify
  // step must catch it as kWrite.
  deps.connect = HookWrites(deps.connect, DropFirstChangedBlock(chip));
  auto st = Run(OfflineReq(), deps);
  ASSERT_FALSE(st) << "the restore succeeded";
  EXPECT_EQ(JobCodeOf(st.error()), kWrite);
  EXPECT_THAT(st.error().text(),
              testing::MatchesRegex(
                  "verify failed: verify at 0x[0-9a-f]+ failed: the flash does not match"));
  // No complete event and no report may follow a failed verify.
  EXPECT_TRUE(events_.Of("complete").empty());
  EXPECT_FALSE(fs::exists(Session() / "factory-restore-report.txt"));
}

TEST_F(RestoreJobTest, WriteFailingAfterTheFirstWrite) {
  auto chip = Plug();
  // Distinct areas for the identity and the vault, so a test can tell which one ended up where.
  std::string area = sim::IdentityArea("KST-A");
  std::string vault = sim::IdentityArea("KST-V");
  sim::PutIdentity(*chip, area);
  sim::PutVault(*chip, vault);
  RestoreDeps deps = Deps();
  bool stopRefused = false;
  bool writing = false;
  // The hook both records the events and changes the conditions at chosen points of the run.
  deps.emit = [&](const JobEvent& e) {
    events_.Add(e);
    // Once writing began a stop is refused.
    if (e.type == "stage" && e.stage == "writing") {
      writing = true;
      // Close() returns false once writing has begun; the result is kept and asserted after the
      // run.
      stopRefused = !cancel_->Close();
    }
    // After the first block every block is refused.
    if (writing && e.type == "progress" && e.percent > 0) {
      // The fault is set on every progress event after the first, with failTimes far above any
      // retry count, so a later block keeps failing and the job ends with kWrite.
      sim::Faults f;
      f.failBlock = 0;
      f.failTimes = 1000;
      chip->SetFaults(f);
    }
  };
  auto st = Run(OfflineReq(), deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kWrite) << st.error().text();
  EXPECT_TRUE(stopRefused);
  EXPECT_TRUE(Wrote(*chip));
  // Even after a partial write, both the identity area at 0x356000 and the vault at 0x6B4000 hold
  // their original bytes.
  EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), area);
  EXPECT_EQ(chip->ReadFlash(0x6B4000, 0x4000), vault);
  fs::path session = Session();
  EXPECT_EQ(*base::ReadFile(session / "cardid-before.bin"), area);
  EXPECT_FALSE(fs::exists(session / "factory-restore-report.txt"));
}

// Calls KeepVaultKeys directly. The vault is 0x4000 bytes at 0x6B4000. over spans 0x6B0000 to
// 0x6C0000 and covers it; beside spans 0x3FA000 to 0x3FB000 and misses it. A copy is expected only
// when keys lie under the firmware; then a missing folder fails as kBackup. An all-0xFF vault
// needs no copy.
TEST_F(RestoreJobTest, FirmwareOverTheVaultKeepsItsKeysFirst) {
  const std::string keys = sim::IdentityArea("KST-V");
  const std::string blank(0x4000, '\xff');
  const esp::Segment over{0x6B0000, std::string(0x10000, 'x')};
  const esp::Segment beside{0x3FA000, std::string(0x1000, 'x')};
  struct Case {
    const char* name;
    std::string vault;
    esp::Segment segment;
    bool folderWritable;
    bool ok;
    bool copy;
  } cases[] = {
      {"keys under the firmware", keys, over, true, true, true},
      {"keys under the firmware, no folder", keys, over, false, false, false},
      {"blank vault under the firmware", blank, over, false, true, false},
      {"firmware beside the vault", keys, beside, false, true, false},
  };
  // One chip serves all rows; each row puts its own vault and connects again.
  auto chip = Plug();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PutVault(*chip, c.vault);
    fs::path dir = dir_ / "session";
    fs::remove_all(dir);
    // Only the first row creates the folder; the others leave it missing, which fails only when a
    // copy is needed.
    if (c.folderWritable) fs::create_directories(dir);
    RestoreDeps deps = Deps();
    // The device is connected and prepared at 460800 by hand, because KeepVaultKeys needs a live
    // device and not a job.
    auto dev = deps.connect(ctx_, "/dev/ttyACM0", kDefaultReset, 4, {});
    ASSERT_TRUE(dev) << dev.error().text();
    ASSERT_TRUE((*dev)->Prepare(460800));
    JobLog log(deps.emit, deps.now);
    auto st = KeepVaultKeys(**dev, {c.segment}, dir.string(), log);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_EQ(JobCodeOf(st.error()), kBackup);
    }
    auto copy = base::ReadFile(dir / "cardid-vault-before.bin");
    EXPECT_EQ(copy.has_value(), c.copy);
    if (copy) {
      EXPECT_EQ(*copy, c.vault);
    }
    (void)(*dev)->Close();  // the next case connects again either way
  }
}

TEST_F(RestoreJobTest, VaultedIdentityIsRestored) {
  auto chip = Plug();
  sim::EraseIdentity(*chip);
  std::string vault = sim::IdentityArea("KST-V");
  sim::PutVault(*chip, vault);
  auto st = Run(OfflineReq());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), vault);
  fs::path session = Session();
  EXPECT_EQ(*base::ReadFile(session / "cardid-vault-before.bin"), vault);
  EXPECT_EQ(*base::ReadFile(session / "cardid-before.bin"), std::string(0x4000, '\xff'));
  auto report = Lines(*base::ReadFile(session / "factory-restore-report.txt"));
  EXPECT_EQ(report[9], "cardid_sha256=" + base::HexEncode(base::Sha256(vault)));
  EXPECT_EQ(report[10], "cardid_status=keys");
  EXPECT_EQ(report[14], "cardid_restored_from=vault 0x6B4000");
  ASSERT_EQ(events_.Of("complete").size(), 1u);
  EXPECT_EQ(events_.Of("complete")[0].cardid, "keys");
}

// An area that holds no valid identity record is written back from a valid
// copy, whatever names it still shows; without one the report says the
// identity is damaged.
TEST_F(RestoreJobTest, IdentityWithoutAValidRecord) {
  const std::string keys = sim::IdentityArea("KST-A");
  const std::string other = sim::IdentityArea("KST-B");
  const std::string erased(0x4000, '\xff');
  // The first 256-byte page of a rewrite, the cable pulled after it: every
  // key name is there, the record is not.
  const std::string cutOff = keys.substr(0, 256) + std::string(0x4000 - 256, '\xff');
  ASSERT_EQ(CardIDStatus(cutOff), "keys");
  // Saved copies live in backupDir_/cardid/kCompact, each named by the first 16 hex digits of its
  // SHA-256 plus ".bin".
  const fs::path copies = fs::path(backupDir_) / "cardid" / kCompact;
  auto nameOf = [](const std::string& area) {
    return base::HexEncode(base::Sha256(area)).substr(0, 16) + ".bin";
  };
  struct Case {
    const char* name;
    std::string area, vault;
    std::vector<std::pair<std::string, std::string>> saved;  // file name, bytes
    std::string after;                                       // the area after the restore
    std::string status;                                      // reported
    std::string fate;                                        // the report's line after verify_flash
  };
  // The report names the copy file's full path when the area is written back from a saved copy.
  const std::string fromCopy = "cardid_restored_from=" + (copies / nameOf(keys)).string();
  std::vector<Case> cases = {
      {"cut off, keys in the vault",
       cutOff,
       keys,
       {},
       keys,
       "keys",
       "cardid_restored_from=vault 0x6B4000"},
      {"cut off, one saved copy", cutOff, erased, {{nameOf(keys), keys}}, keys, "keys", fromCopy},
      {"broken record, one saved copy",
       sim::BrokenKeysArea(),
       erased,
       {{nameOf(keys), keys}},
       keys,
       "keys",
       fromCopy},
      {"erased, one saved copy", erased, erased, {{nameOf(keys), keys}}, keys, "keys", fromCopy},
      {"cut off, no copy", cutOff, erased, {}, cutOff, "damaged", "cardid_damaged=yes"},
      {"cut off, two different copies",
       cutOff,
       erased,
       {{nameOf(keys), keys}, {nameOf(other), other}},
       cutOff,
       "damaged",
       "cardid_damaged=yes"},
      {"cut off, a copy changed since it was saved",
       cutOff,
       erased,
       {{nameOf(other), keys}},
       cutOff,
       "damaged",
       "cardid_damaged=yes"},
      {"erased, no copy", erased, erased, {}, erased, "blank_ff", "cardid_unchanged=yes"},
  };
  // Each row starts from an empty backupDir_ and recreates the copies folder, because remove_all
  // deletes it too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backupDir_);
    events_.Clear();
    fs::create_directories(copies);
    // The row's copies are stored before the chip is plugged in.
    for (const auto& [name, bytes] : c.saved) ASSERT_TRUE(WritePrivateFile(copies / name, bytes));
    auto chip = Plug();
    sim::PutIdentity(*chip, c.area);
    sim::PutVault(*chip, c.vault);
    auto st = Run(OfflineReq());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(chip->ReadFlash(0x356000, 0x4000) == c.after) << "identity area after";
    fs::path session;
    // The session is found as the one directory other than the cardid copies folder.
    for (const auto& e : fs::directory_iterator(backupDir_)) {
      if (e.path().filename() != "cardid" && e.is_directory()) session = e.path();
    }
    EXPECT_EQ(*base::ReadFile(session / "cardid-before.bin"), c.area);
    auto report = Lines(*base::ReadFile(session / "factory-restore-report.txt"));
    ASSERT_EQ(report.size(), 16u);
    // The hash reported is that of the area after the restore, so a written-back area reports the
    // copy's hash.
    EXPECT_EQ(report[9], "cardid_sha256=" + base::HexEncode(base::Sha256(c.after)));
    EXPECT_EQ(report[10], "cardid_status=" + c.status);
    EXPECT_EQ(report[14], c.fate);
    ASSERT_EQ(events_.Of("complete").size(), 1u);
    EXPECT_EQ(events_.Of("complete")[0].cardid, c.status);
    // Unplugged so that the next row's Plug() starts with a new chip.
    board_.Unplug("/dev/ttyACM0");
  }
}

// Every copy the restore keeps of an identity area is read back and
// compared before anything is written to the device.
TEST_F(RestoreJobTest, IdentityCopiesAreCheckedBeforeWriting) {
  const std::string vault = sim::IdentityArea("KST-V");
  // Both copies are made in this setup: the broken area leads to the vault being used. So each
  // file can be corrupted in turn.
  for (const char* file : {"cardid-before.bin", "cardid-vault-before.bin"}) {
    SCOPED_TRACE(file);
    fs::remove_all(backupDir_);
    auto chip = Plug();
    sim::PutIdentity(*chip, sim::BrokenKeysArea());
    sim::PutVault(*chip, vault);
    // The whole 8 MiB is read before the run, to prove afterwards that nothing was written.
    const std::string before = chip->ReadFlash(0, 8 * MiB);
    RestoreDeps deps = Deps();
    // A disk that loses a byte of this one file.
    deps.writeFile = [file](const std::string& path, std::string_view data) {
      std::string stored(data);
      // Flips the low bit of byte 100 only in the file under test; all other files are stored
      // intact.
      if (fs::path(path).filename() == file) stored[100] ^= 1;
      return WritePrivateFile(path, stored);
    };
    auto st = Run(OfflineReq(), deps);
    // The read-back must fail with kBackup before any write to the device.
    EXPECT_FALSE(st) << "the restore went on";
    if (!st) {
      EXPECT_EQ(JobCodeOf(st.error()), kBackup) << st.error().text();
    }
    EXPECT_FALSE(Wrote(*chip));
    EXPECT_TRUE(chip->ReadFlash(0, 8 * MiB) == before) << "the device was written";
    board_.Unplug("/dev/ttyACM0");
  }
}

// freeSpace reports 20 MiB, below the 32 MB the full backup requires.
TEST_F(RestoreJobTest, FullBackupNeedsRoomBesideIt) {
  auto chip = Plug();
  JobRequest req = OfflineReq();
  req.fullBackup = true;
  RestoreDeps deps = Deps();
  deps.freeSpace = [](const std::string&) { return base::Result<uint64_t>(20 * MiB); };
  auto st = Run(req, deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kDiskSpace);
  EXPECT_EQ(st.error().text(), "Less than 32 MB free in the backup folder");
  fs::path session = Session();
  // The partition table and identity copies are saved before the space check; the full image is
  // not.
  EXPECT_TRUE(fs::exists(session / "partition-table-before.bin"));
  EXPECT_TRUE(fs::exists(session / "cardid-before.bin"));
  EXPECT_FALSE(fs::exists(session / "full-flash-before-restore.bin"));
  EXPECT_FALSE(Wrote(*chip));
}

TEST_F(RestoreJobTest, FullBackupIsKeptBeforeTheRestore) {
  auto chip = Plug();
  // The full 8 MiB before the run must match the saved image byte for byte.
  std::string before = chip->ReadFlash(0, 8 * MiB);
  JobRequest req = OfflineReq();
  req.fullBackup = true;
  auto st = Run(req);
  ASSERT_TRUE(st) << st.error().text();
  fs::path full = Session() / "full-flash-before-restore.bin";
  EXPECT_EQ(*base::ReadFile(full), before);
  EXPECT_EQ(FileMode(full), 0600);
  // The log carries the SHA-256 of the whole image, in hex.
  EXPECT_TRUE(events_.Logged("Full backup SHA-256 " + base::HexEncode(base::Sha256(before))));
  auto report = Lines(*base::ReadFile(Session() / "factory-restore-report.txt"));
  EXPECT_EQ(report[11], "full_backup=yes");
}

// Each row changes one chip option and expects a refusal without a write. Afterwards come two
// refusals that need no chip setting: Req() without firmwareDir, and a firmwareDir that does not
// exist.
TEST_F(RestoreJobTest, RestoreRefusals) {
  struct Case {
    const char* name;
    std::function<void(sim::ChipOptions&)> change;
    base::Code code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"secure boot", [](sim::ChipOptions& o) { o.secureBoot = true; }, kSecure,
       "Secure Boot or Flash Encryption is enabled; refusing to write"},
      {"16 MB flash", [](sim::ChipOptions& o) { o.flashSize = 16 * MiB; }, kFlashSize,
       "The factory firmware needs exactly 8 MB flash, found 16MB"},
      {"other chip", [](sim::ChipOptions& o) { o.chipId = 9; }, kWrongChip,
       "Kestrel uses ESP32-C3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backupDir_);
    sim::ChipOptions o;
    c.change(o);
    auto chip = Plug(o);
    auto st = Run(OfflineReq());
    ASSERT_FALSE(st);
    EXPECT_EQ(JobCodeOf(st.error()), c.code);
    EXPECT_THAT(st.error().text(), HasSubstr(c.text));
    EXPECT_FALSE(Wrote(*chip));
  }
  // Req() sets no firmware directory, and the job refuses before looking at the device.
  auto st = Run(Req());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Factory firmware directory not set");
  JobRequest missing = Req();
  missing.firmwareDir = (dir_ / "nowhere").string();
  st = Run(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kFirmware);
  // The first file missing from the directory is named, here bootloader.bin.
  EXPECT_EQ(st.error().text(), "Factory firmware file missing: bootloader.bin");
}

}  // namespace
}  // namespace device
