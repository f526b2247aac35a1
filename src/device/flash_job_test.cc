#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/file.h"
#include "board.h"
#include "device/internal.h"
#include "device/job_test_support.h"
#include "device/jobs.h"
#include "firmware/firmware.h"
#include "image/imagegen.h"
#include "support/process.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t MiB = 1 << 20;
const char kPort[] = "/dev/ttyACM0";

std::string Play(const std::string& layout, int64_t appLength = 0x40000, int64_t minSize = 0) {
  imagegen::PlayOptions o;
  o.layout = *imagegen::ParseLayout(layout);
  o.appLength = appLength;
  o.minSize = minSize;
  auto p = imagegen::Play(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p.value_or("");
}

// A play whose app leaves the identity area alone.
const std::string& FactoryPlay() {
  static const std::string play = Play("factory");
  return play;
}

// A play whose app needs the identity area's space.
const std::string& BigPlay() {
  static const std::string play = Play(
      "nvs:data:nvs:0x9000:0x6000,factory:app:factory:0x10000:0x500000,"
      "store:data:spiffs:0x600000:0x10000",
      4 * MiB);
  return play;
}

// A play with 1 MiB of incompressible bytes inside its app partition, so
// that the write takes many blocks.
const std::string& NoisyPlay() {
  static const std::string play = [] {
    std::string p = FactoryPlay();
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0x20000; i < 0x120000; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      p[i] = static_cast<char>(x);
    }
    return p;
  }();
  return play;
}

class FlashJobTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::Chip> Plug(sim::Options o = {}) {
    auto chip = *sim::Chip::Create(sim::Untimed(o));
    board_.Plug(kPort, chip);
    return chip;
  }

  JobRequest Req(const std::string& image, const std::string& name = "play.bin") {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << image;
    JobRequest r;
    r.port = kPort;
    r.image = path;
    r.sha256 = base::HexEncode(base::Sha256(image));
    r.size = static_cast<int64_t>(image.size());
    r.baud = 460800;
    r.backupDir = backupDir_;
    return r;
  }

  base::Status Run(const JobRequest& r) {
    events_.Clear();
    return Flash(board_.Runner(), base::Context::Background(), r, events_.Recorder());
  }

  testsupport::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
  const std::string backupDir_ = (dir_ / "backups").string();
  sim::Board board_;
  JobEvents events_;
};

// A second-stage bootloader with two segments of the given lengths.
std::string TwoSegmentBootloader(size_t len0, size_t len1) {
  std::string b(24, '\0');
  b[0] = static_cast<char>(0xE9);
  b[1] = 2;
  b[12] = 5;
  uint8_t sum = 0xEF;
  for (size_t len : {len0, len1}) {
    std::string header(8, '\0');
    for (int i = 0; i < 4; i++) header[4 + i] = static_cast<char>(len >> (8 * i));
    b += header;
    for (size_t k = 0; k < len; k++) {
      char c = static_cast<char>(k * 31 + 7);
      b += c;
      sum ^= static_cast<uint8_t>(c);
    }
  }
  b.resize(b.size() / 16 * 16 + 15, '\0');
  b += static_cast<char>(sum);
  return b;
}

// A merged image whose first 32 KiB hold `boot`.
std::string WithBootloader(const std::string& boot) {
  std::string image = boot;
  image.resize(0x8000, '\xff');
  return image + FactoryPlay().substr(0x8000);
}

TEST(ValidateImage, Refusals) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path();
  std::string good = WithBootloader(TwoSegmentBootloader(1000, 2000));
  std::string boot = TwoSegmentBootloader(1000, 2000);
  ASSERT_TRUE(CheckBootloader(boot));
  std::string badChecksum = boot;
  badChecksum.back() ^= 0x01;
  // Segment 1 says it runs on past 32 KiB, where the file holds other data.
  std::string longSegment = boot;
  size_t seg1 = 24 + 8 + 1000;
  longSegment[seg1 + 4] = 0x00;
  longSegment[seg1 + 5] = static_cast<char>(0x80);
  std::string otherChip = good;
  otherChip[12] = 0x0D;
  otherChip[13] = 0x00;
  std::string notImage = good;
  notImage[0] = 0x00;

  struct Case {
    const char* name;
    std::string data;
    std::function<void(JobRequest&)> change;
    base::Code code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", "", nullptr, kImage, "Firmware file is empty"},
      {"too large", std::string(8388609, '\xe9'), nullptr, kImage,
       "Firmware is larger than the 8 MB Kestrel flash"},
      {"size differs", good, [](JobRequest& r) { r.size += 16; }, kChecksum,
       "Firmware size does not match the catalog"},
      {"digest differs", good, [](JobRequest& r) { r.sha256 = std::string(64, 'a'); }, kChecksum,
       "Firmware SHA-256 mismatch"},
      {"no digest", good, [](JobRequest& r) { r.sha256.clear(); }, kChecksum,
       "Firmware SHA-256 mismatch"},
      {"short", "\xe9\x01\x02", nullptr, kImage, "Not an ESP firmware image"},
      {"no magic", notImage, nullptr, kImage, "Not an ESP firmware image"},
      {"other chip", otherChip, nullptr, kImageChip,
       "Firmware is not built for ESP32-C3 (chip id 0x000d)"},
      {"bootloader checksum", WithBootloader(badChecksum), nullptr, kImage,
       "bootloader checksum mismatch"},
      {"bootloader segment too long", WithBootloader(longSegment), nullptr, kImage,
       "bootloader segment 1 is truncated"},
      {"missing file", good, [&](JobRequest& r) { r.image = (dir / "none.bin").string(); }, kImage,
       "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir / "image.bin").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    JobRequest r;
    r.image = path;
    r.sha256 = base::HexEncode(base::Sha256(c.data));
    if (c.change) c.change(r);
    auto got = ValidateImage(r);
    ASSERT_FALSE(got);
    ASSERT_FALSE(JobCodeOf(got.error()).empty());
    EXPECT_EQ(JobCodeOf(got.error()), c.code);
    EXPECT_THAT(got.error().text(), HasSubstr(c.text));
  }
  JobRequest ok;
  ok.image = (dir / "good.bin").string();
  std::ofstream(ok.image, std::ios::binary) << good;
  ok.sha256 = base::HexEncode(base::Sha256(good));
  for (auto& ch : ok.sha256) ch = static_cast<char>(toupper(ch));
  auto got = ValidateImage(ok);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, good);
}

TEST(CheckBootloader, Texts) {
  std::string boot = imagegen::Bootloader();
  EXPECT_TRUE(CheckBootloader(boot));
  EXPECT_EQ(CheckBootloader(boot.substr(0, 20)).error().text(), "bootloader image is truncated");
  EXPECT_EQ(CheckBootloader(boot.substr(0, 30)).error().text(),
            "bootloader segment 0 is truncated");
  EXPECT_EQ(CheckBootloader(boot.substr(0, boot.size() - 1)).error().text(),
            "bootloader checksum is missing");
}

TEST(CardIDStatus, Words) {
  std::string keys(0x4000, '\0');
  keys.replace(100, 10, "ProductKey");
  keys.replace(900, 9, "DeviceKey");
  keys.replace(5000, 12, "DeviceSecret");
  std::string two = std::string(0x4000, 'x').replace(0, 10, "ProductKey");
  EXPECT_EQ(CardIDStatus(std::string(0x3fff, '\xff')), "bad_length");
  EXPECT_EQ(CardIDStatus(std::string(0x4000, '\xff')), "blank_ff");
  EXPECT_EQ(CardIDStatus(std::string(0x4000, '\0')), "blank_00");
  EXPECT_EQ(CardIDStatus(keys), "keys");
  EXPECT_EQ(CardIDStatus(sim::IdentityArea()), "keys");
  EXPECT_EQ(CardIDStatus(two), "unknown");
}

TEST_F(FlashJobTest, PlainInstallBacksUpKeysOnceAndVerifies) {
  auto chip = Plug();
  std::string area = sim::IdentityArea();
  sim::PutIdentity(*chip, area);
  const std::string& image = FactoryPlay();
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

  fs::path folder = fs::path(backupDir_) / "cardid" / "58cf790a1b2c";
  fs::path file = folder / (base::HexEncode(base::Sha256(area)).substr(0, 16) + ".bin");
  EXPECT_EQ(*base::ReadFile(file), area);
  EXPECT_EQ(FileMode(file), 0600);
  EXPECT_EQ(FileMode(folder), 0700);
  EXPECT_EQ(FileMode(folder.parent_path()), 0700);
  EXPECT_THAT(events_.Logs(), Contains("cardid backed up to " + file.string()));

  // The same identity again: the earlier copy stays as it is. Only the 64 KB
  // block that holds the identity area differs from the image, so only it is
  // written, after the copy.
  auto before = fs::last_write_time(file);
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
    return l.starts_with("Writing 65536 bytes at 0x00350000 (");
  });
  ASSERT_NE(copied, logs.end());
  ASSERT_NE(written, logs.end());
  EXPECT_LT(copied, written);
  EXPECT_THAT(logs, Contains(fmt::format("Skipped {} of {} bytes already on the device",
                                         image.size() - 65536, image.size())));
  auto ops = chip->Commands();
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
  same.replace(0x356000, 0x4000, device);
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
    r.backupDir = (dir_ / "blocked" / "backups").string();
    auto st = Run(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(JobCodeOf(st.error()), kBackup) << st.error().text();
    EXPECT_FALSE(Wrote(*chip));
    EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), c.area);

    // With a usable folder the copy is made and the install goes on.
    auto ok = Run(Req(c.image));
    ASSERT_TRUE(ok) << ok.error().text();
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
    auto plan = firmware::BuildUSBPlan(c.image);
    ASSERT_TRUE(plan.has_value());

    auto st = Run(Req(c.image));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(chip->ReadFlash(0x6C0000, installer.size()), installer);
    for (const auto& s : plan->segments) {
      EXPECT_EQ(chip->ReadFlash(s.offset, s.data.size()), s.data) << s.offset;
    }
    if (!c.areaAfter.empty()) {
      EXPECT_EQ(chip->ReadFlash(0x356000, 0x4000), c.areaAfter);
    }
    EXPECT_EQ(chip->ReadFlash(0x6B4000, 0x4000), c.vaultAfter);
    EXPECT_THAT(events_.Logs(),
                Contains(fmt::format("Resident wireless installer detected — preserving "
                                     "installer while writing play ({} segments)",
                                     plan->segments.size())));
    EXPECT_TRUE(events_.Of("cardid").empty());
  }
}

TEST_F(FlashJobTest, DeviceRefusals) {
  std::string backup = Play("factory", 0x40000, 8 * MiB);
  struct Case {
    const char* name;
    sim::Options opt;
    std::string image;
    std::string expectMac;
    base::Code code;
    std::string text;
  };
  auto opts = [](auto change) {
    sim::Options o;
    change(o);
    return o;
  };
  std::vector<Case> cases = {
      {"other chip", opts([](sim::Options& o) { o.chipId = 9; }), FactoryPlay(), "", kWrongChip,
       "Kestrel uses ESP32-C3"},
      {"secure boot", opts([](sim::Options& o) { o.secureBoot = true; }), FactoryPlay(), "",
       kSecure, "Secure Boot or Flash Encryption is enabled on this device"},
      {"flash encryption", opts([](sim::Options& o) { o.flashEncryption = true; }), FactoryPlay(),
       "", kSecure, "Secure Boot or Flash Encryption is enabled on this device"},
      {"4 MB flash", opts([](sim::Options& o) { o.flashSize = 4 * MiB; }), FactoryPlay(), "",
       kFlashSize, "Flash size 4MB is smaller than the 8 MB Kestrel flash"},
      {"backup of another device",
       opts([](sim::Options& o) { o.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}; }), backup,
       "AA-BB-CC-DD-EE-FF", kWrongDevice,
       "This backup belongs to AA-BB-CC-DD-EE-FF, but the connected device is aa:bb:cc:dd:ee:01"},
      {"backup of another size", opts([](sim::Options& o) {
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
    EXPECT_FALSE(Wrote(*chip));
  }
}

TEST_F(FlashJobTest, AcceptedDevices) {
  std::string backup = Play("factory", 0x40000, 8 * MiB);
  {
    SCOPED_TRACE("16 MB flash");
    sim::Options o;
    o.flashSize = 16 * MiB;
    auto chip = Plug(o);
    auto st = Run(Req(FactoryPlay()));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(events_.Of("identified")[0].flash, "16MB");
  }
  {
    SCOPED_TRACE("backup of this device");
    sim::Options o;
    o.mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    auto chip = Plug(o);
    sim::PutInstaller(*chip);  // a backup is written whole all the same
    JobRequest r = Req(backup);
    r.expectMac = "AA-BB-CC-DD-EE-FF";
    auto st = Run(r);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(chip->ReadFlash(0, 8 * MiB), backup);
  }
}

TEST_F(FlashJobTest, FailedBlockIsRetriedAndProgressNeverRepeats) {
  sim::Options o;
  o.faults.failBlock = 1;
  o.faults.failTimes = 1;
  auto chip = Plug(o);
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
  for (size_t i = 1; i + 1 < percents.size(); i++) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_EQ(percents[percents.size() - 2], 100);
  EXPECT_EQ(percents.back(), 100);
}

TEST_F(FlashJobTest, PortProblems) {
  JobRequest r = Req(FactoryPlay());
  r.port = "";
  auto st = Run(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "No port selected");
  r.port = "/dev/ttyACM9";
  st = Run(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kNoDevice);

  // A chip that never answers.
  sim::Options o;
  o.faults.mute = true;
  Plug(o);
  st = Run(Req(FactoryPlay()));
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kConnect);
  EXPECT_EQ(events_.Stages(), std::vector<std::string>{"connecting"});
}

}  // namespace
}  // namespace device

namespace device {
namespace {

TEST_F(FlashJobTest, TimeLimitClosesTheDevice) {
  sim::Options o;
  o.rate = 100000;  // the write would take about ten seconds
  auto chip = Plug(o);
  auto limit =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  auto st = Flash(board_.Runner(), limit.ctx, Req(NoisyPlay()), events_.Recorder());
  ASSERT_FALSE(st);
  EXPECT_EQ(JobCodeOf(st.error()), kWrite) << st.error().text();
  EXPECT_THAT(st.error().text(), StartsWith("Write failed: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

}  // namespace
}  // namespace device

namespace device {
namespace {

// Whether `area` holds identity keys worth keeping.
bool HoldsKeys(const std::string& area) {
  return CardIDStatus(area) == "keys" || firmware::ReadCardID(area).has_value();
}

// A play whose primary app is the factory partition at 0x110000, with
// another valid app in an ota_1 partition at 0x10000.
const std::string& AppAwayPlay() {
  static const std::string play = [] {
    std::string p = Play(
        "nvs:data:nvs:0x9000:0x6000,other:app:ota_1:0x10000:0x100000,"
        "factory:app:factory:0x110000:0x100000",
        0x40000, 0x150000);
    std::string main =
        imagegen::App({.length = 0x40000, .hash = true, .seed = 5, .chip = 5}).value_or("");
    std::string other =
        imagegen::App({.length = 0x40000, .hash = true, .seed = 77, .chip = 5}).value_or("");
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
  enum class After { kUnchanged, kImage, kPlan, kAppAway };
  const std::string id = sim::IdentityArea("KST-A");
  const std::string erased(0x4000, '\xff');
  const std::string fullImage = Play("factory", 0x40000, 8 * MiB);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backupDir_);
    sim::Options o;
    o.faults.mute = c.mute;
    auto chip = Plug(o);
    if (c.installer) sim::PutInstaller(*chip);
    sim::PutIdentity(*chip, c.area);
    sim::PutVault(*chip, c.vault);
    chip->SetFaults([&] {
      sim::Faults f = c.faults;
      f.mute = c.mute;
      return f;
    }());
    const std::string before = chip->ReadFlash(0, 8 * MiB);

    JobRequest r = Req(c.image);
    if (c.blockedBackups) {
      std::ofstream((dir_ / "blocked").string()) << "x";
      r.backupDir = (dir_ / "blocked" / "backups").string();
    }
    Runner runner = board_.Runner();
    if (c.permissionDenied) {
      runner.connect = [](const base::Context&, const std::string& port, const std::string&, int,
                          esp::LogFunc) -> base::Result<std::unique_ptr<Device>> {
        return base::Fail(base::Error(esp::kPermissionDenied, "open " + port + ": denied"));
      };
    }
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
    chip->SetFaults({});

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
      fs::path copy = fs::path(backupDir_) / "cardid" / "58cf790a1b2c" /
                      (base::HexEncode(base::Sha256(keys)).substr(0, 16) + ".bin");
      auto saved = base::ReadFile(copy);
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
        EXPECT_TRUE(chip->ReadFlash(0x10000, 0x40000) == c.image.substr(0x110000, 0x40000))
            << "the device does not hold the primary app";
        break;
    }
    board_.Unplug(kPort);
  }
}

}  // namespace
}  // namespace device
