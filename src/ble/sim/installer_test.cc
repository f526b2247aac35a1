/*
 * Tests the simulated installer protocol over a simulated BLE link. Each test builds a radio from
 * SimOptions, connects to one device address, subscribes to the status and list characteristics,
 * and drives the device by writing command bytes. It then checks the notified or read records, the
 * device's JSON results, its flash and the files saved in the temporary folder. Transfer frames a
 * payload as begin, chunks and commit, and WaitForState collects every parsed status into seen_.
 * InstallTest adds a loopback HTTP site that serves a generated image and a junk file for install
 * orders.
 */
#include <httplib.h>

#include <map>

#include "base/crypto.h"
#include "base/file.h"
#include "ble/sim/kestrel.h"
#include "ble/sim/sim_test_util.h"
#include "firmware/firmware.h"
#include "image/imagegen.h"

namespace ble::sim {
namespace {

using namespace testutil;
using testsupport::TempDir;
using testsupport::WaitFor;

// The one device address that Reconnect connects to and that the reboot test listens for.
const std::string kAddress = "5A:1E:00:00:00:01";
const std::string kService = Uuid16(0xfff0);
const std::string kControl = Uuid16(0xfff1);
const std::string kStatus = Uuid16(0xfff3);
const std::string kInfo = Uuid16(0xfff4);
const std::string kList = Uuid16(0xfff5);
const std::string kCommand = Uuid16(0xfff6);

// Writes the low `bytes` bytes of v, least significant first, so LE(0x1234, 2) is "\x34\x12".
// Higher bits are dropped: LE(0x10000, 2) gives two zero bytes.
std::string LE(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Reads four bytes at `at`, least significant first. The caller must keep at + 4 within the
// string; ParseStatus checks for 12 bytes before reading at 4 and 8.
uint32_t GetLE(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// The -1 defaults never match a state the device sends, so a missing or short record is
// distinguishable from any real status.
struct Status {
  int state = -1, error = -1;
  uint32_t received = 0, total = 0;
};

// Record layout: byte 0 is the state, byte 1 the error, bytes 4..7 the received count and bytes
// 8..11 the total. Anything shorter than 12 bytes yields the default Status.
Status ParseStatus(const std::string& s) {
  Status st;
  if (s.size() < 12) return st;
  st.state = static_cast<uint8_t>(s[0]);
  st.error = static_cast<uint8_t>(s[1]);
  st.received = GetLE(s, 4);
  st.total = GetLE(s, 8);
  return st;
}

// Two one-byte lengths followed by both strings; Credentials("ab", "xyz") is "\x02\x03abxyz".
std::string Credentials(const std::string& ssid, const std::string& password) {
  return std::string(1, char(ssid.size())) + char(password.size()) + ssid + password;
}

// A 4-byte app offset, a 4-byte size and a 32-byte digest, then the URL with no length prefix. If
// sha256 does not hex-decode, 32 zero bytes take the digest's place.
std::string Order(uint32_t appOffset, uint32_t size, const std::string& sha256,
                  const std::string& url) {
  auto digest = base::HexDecode(sha256);
  return LE(appOffset, 4) + LE(size, 4) + (digest ? *digest : std::string(32, '\0')) + url;
}

// A site serving plays over plain http on a free loopback port.
class Site {
 public:
  // The port is chosen by the OS, and the server listens on its own thread. The constructor spins
  // until the server runs, so the first request cannot race the listener.
  Site() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop must come before join, since listen_after_bind only returns once the server is stopped.
  ~Site() {
    server_.stop();
    thread_.join();
  }
  void Put(const std::string& path, std::string body) {
    // The body is captured by value, so each GET for this path returns the same bytes. Paths never
    // Put, such as "/none.bin", get no handler here.
    server_.Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class InstallerTest : public ::testing::Test {
 protected:
  // Every call builds a new radio, which replaces and destroys the previous one. Plain http is
  // allowed by default because Site serves http; adjust runs afterwards so a test can turn it off
  // again.
  void Start(const std::function<void(SimOptions&)>& adjust = nullptr) {
    SimOptions o = FastOptions(dir_.path());
    o.installer.allowHttp = true;
    if (adjust) adjust(o);
    radio_ = NewSimRadio(o);
    Reconnect();
  }

  // The inboxes are cleared before subscribing so notifications from an earlier link or radio are
  // not read as this link's.
  void Reconnect() {
    auto l = Connect(*radio_, kAddress);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    link_ = std::move(*l);
    status_.Clear();
    list_.Clear();
    ASSERT_TRUE(link_.p->Subscribe(kService, kStatus, status_.Fn()));
    ASSERT_TRUE(link_.p->Subscribe(kService, kList, list_.Fn()));
  }

  void Command(const std::string& bytes) {
    auto st = link_.p->Write(kService, kCommand, bytes);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // begin, chunks of up to 45 bytes, commit.
  void Transfer(int type, const std::string& payload) {
    // Begin is 0x0a, the type and a 2-byte length. Lab credentials are 2 + 11 + 11 = 24 bytes, so
    // the begin write is "\x0a\x01\x18\x00", followed by one chunk at offset 0.
    Command(std::string{'\x0a', char(type)} + LE(uint32_t(payload.size()), 2));
    // Each chunk is 0x0b, a 2-byte offset and at most 45 bytes, so no write exceeds 48 bytes. A
    // 50-byte payload goes as chunks at 0 (45 bytes) and 45 (5 bytes).
    for (size_t at = 0; at < payload.size(); at += 45) {
      Command('\x0b' + LE(uint32_t(at), 2) + payload.substr(at, 45));
    }
    Command("\x0c");
  }

  // Notified statuses until one in `state`; the last one seen otherwise.
  Status WaitForState(int state, std::chrono::milliseconds within = 5000ms) {
    // Polls in 10 ms slices until the deadline and appends every parsed status to seen_, so tests
    // can inspect the whole sequence afterwards. Returns state -1 if nothing arrived.
    Status last;
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto n = status_.Next(10ms);
      if (!n) continue;
      last = ParseStatus(*n);
      seen_.push_back(last);
      if (last.state == state) return last;
    }
    return last;
  }

  Status ReadStatus() {
    // A read rather than a notification, so it works even when notifications are suppressed. A
    // failed read gives the default Status.
    auto r = link_.p->Read(kService, kStatus);
    return r ? ParseStatus(*r) : Status{};
  }

  void Join() {
    // Sends the lab credentials as type 1 and requires state 6; install tests call this before
    // sending an order.
    Transfer(1, Credentials("Kestrel Lab", "kestrel-lab"));
    ASSERT_EQ(WaitForState(6).state, 6);
  }

  // The inboxes outlive the radio whose threads fill them.
  Inbox status_, list_;
  TempDir dir_;
  std::unique_ptr<SimRadio> radio_;
  TestLink link_;
  // Grows across Start calls; tests that read it per case clear it themselves.
  std::vector<Status> seen_;
};

// Checks the 40-byte info record: the magic at 0, protocol and flag bytes at 4 and 5, minor then
// major at 6 and 7, three 4-byte values from 8 and a NUL-terminated string from 24. It then checks
// that the status starts at 0.
TEST_F(InstallerTest, InfoRecord) {
  Start();
  auto info = link_.p->Read(kService, kInfo);
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->size(), 40u);
  EXPECT_EQ(info->substr(0, 4), "KRCV");
  EXPECT_EQ((*info)[4], 4);
  EXPECT_EQ(static_cast<uint8_t>((*info)[5]), 0x3B);
  EXPECT_EQ((*info)[7], 1);  // major
  EXPECT_EQ((*info)[6], 2);  // minor
  EXPECT_EQ(GetLE(*info, 8), 0x800000u);
  EXPECT_EQ(GetLE(*info, 12), 0x6BC000u);
  EXPECT_EQ(GetLE(*info, 16), 0x6C0000u);
  EXPECT_EQ(std::string(info->c_str() + 24), "A1B2C3D4E5F6");
  EXPECT_EQ(ReadStatus().state, 0);
}

TEST_F(InstallerTest, InfoFaults) {
  struct Case {
    const char* name;
    std::function<void(InstallerOptions&)> set;
    size_t size;
    std::string magic;
    int protocol, flags;
  };
  const Case cases[] = {
      {"short", [](auto& o) { o.shortInfo = true; }, 32, "KRCV", 4, 0x3B},
      {"magic", [](auto& o) { o.badMagic = true; }, 40, "XRCV", 4, 0x3B},
      {"old",
       [](auto& o) {
         o.protocol = 3;
         o.flags = 0x08;
       },
       40, "KRCV", 3, 0x08},
  };
  // Each case restarts the radio with one installer fault set and checks only the fields that
  // fault changes.
  for (const auto& c : cases) {
    Start([&](SimOptions& o) { c.set(o.installer); });
    auto info = link_.p->Read(kService, kInfo);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->size(), c.size) << c.name;
    EXPECT_EQ(info->substr(0, 4), c.magic) << c.name;
    EXPECT_EQ((*info)[4], c.protocol) << c.name;
    EXPECT_EQ(static_cast<uint8_t>((*info)[5]), c.flags) << c.name;
  }
}

TEST_F(InstallerTest, WifiScanListsEveryNetworkThenEnds) {
  Start();
  // 0x09 starts a scan. List records carry a signed signal byte at 1, a name length at 2 and the
  // name from 3, and a record whose first byte is 0xFF ends the list.
  Command("\x09");
  // A multimap, because the same network name can be listed more than once.
  std::multimap<std::string, int> seen;
  for (;;) {
    auto n = list_.Next();
    ASSERT_TRUE(n.has_value()) << "no end marker";
    if (static_cast<uint8_t>((*n)[0]) == 0xFF) break;
    ASSERT_GE(n->size(), 3u);
    size_t len = static_cast<uint8_t>((*n)[2]);
    ASSERT_EQ(n->size(), 3 + len);
    seen.emplace(n->substr(3), static_cast<int8_t>((*n)[1]));
  }
  EXPECT_EQ(seen.count("Kestrel Lab"), 2u);
  EXPECT_EQ(seen.count("客厅的无线网络"), 1u);
  EXPECT_EQ(seen.find("Corner Café")->second, -77);
}

TEST_F(InstallerTest, WifiScanFaults) {
  Start([](SimOptions& o) { o.installer.scanNoEnd = true; });
  Command("\x09");
  int records = 0;
  // Counts records until 200 ms of silence, since with scanNoEnd no end marker arrives.
  while (auto n = list_.Next(200ms)) {
    EXPECT_NE(static_cast<uint8_t>((*n)[0]), 0xFF);
    records++;
  }
  EXPECT_EQ(records, 6);

  // With `silent`, neither list nor status notifications arrive, yet a read still shows the join
  // reaching 6.
  Start([](SimOptions& o) { o.installer.silent = true; });
  Command("\x09");
  Transfer(1, Credentials("Kestrel Lab", "kestrel-lab"));
  EXPECT_FALSE(list_.Next(200ms).has_value());
  EXPECT_FALSE(status_.Next(200ms).has_value());
  EXPECT_TRUE(WaitFor([&] { return ReadStatus().state == 6; }, 5s));
}

// All cases run in order on one link, and each must end in error state 4 with its code. For
// example, "past the end" declares 10 bytes but sends 11, and "credentials that do not add up"
// claims a 5-byte SSID with only 2 bytes left.
TEST_F(InstallerTest, TransferRulesAndTheirErrorCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    int error;
  };
  std::string begin10 = std::string{'\x0a', 1} + LE(10, 2);
  const Case cases[] = {
      {"empty payload", {std::string{'\x0a', 1} + LE(0, 2)}, 2},
      {"payload over 552", {std::string{'\x0a', 1} + LE(553, 2)}, 2},
      {"unknown type", {std::string{'\x0a', 3} + LE(10, 2)}, 1},
      {"chunk before begin", {"\x0b" + LE(0, 2) + "abc"}, 1},
      {"commit before begin", {"\x0c"}, 1},
      {"wrong offset", {begin10, "\x0b" + LE(1, 2) + "abc"}, 3},
      {"past the end", {begin10, "\x0b" + LE(0, 2) + std::string(11, 'x')}, 2},
      {"write over 48 bytes",
       {std::string{'\x0a', 1} + LE(100, 2), "\x0b" + LE(0, 2) + std::string(46, 'x')},
       2},
      {"short commit", {begin10, "\x0b" + LE(0, 2) + "abc", "\x0c"}, 2},
      {"unknown command", {"\x42"}, 1},
      {"credentials that do not add up",
       {std::string{'\x0a', 1} + LE(4, 2), "\x0b" + LE(0, 2) + "\x05\x00ab", "\x0c"},
       2},
      {"install before Wi-Fi",
       {std::string{'\x0a', 2} + LE(50, 2), "\x0b" + LE(0, 2) + std::string(45, 'x'),
        "\x0b" + LE(45, 2) + "xxxxx", "\x0c"},
       1},
  };
  Start();
  for (const auto& c : cases) {
    for (const auto& w : c.writes) Command(w);
    Status st = WaitForState(4, 1000ms);
    EXPECT_EQ(st.state, 4) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
  }
}

TEST_F(InstallerTest, InstallOrderChecks) {
  struct Case {
    const char* name;
    std::string order;
    int error;
  };
  std::string sha(64, 'a');
  const Case cases[] = {
      {"offset not on 64 KiB", Order(0x18000, 100, sha, "http://127.0.0.1:1/a"), 3},
      {"offset below the app", Order(0x8000, 100, sha, "http://127.0.0.1:1/a"), 3},
      {"ftp", Order(0x10000, 100, sha, "ftp://127.0.0.1/a"), 1},
      {"empty file", Order(0x10000, 0, sha, "http://127.0.0.1:1/a"), 2},
  };
  // The device must have joined before any order, or every case would fail as "install before
  // Wi-Fi" does.
  Start();
  Join();
  for (const auto& c : cases) {
    Transfer(2, c.order);
    Status st = WaitForState(4, 1000ms);
    EXPECT_EQ(st.error, c.error) << c.name;
  }
  // Plain http only with the test switch.
  Start([](SimOptions& o) { o.installer.allowHttp = false; });
  Join();
  Transfer(2, Order(0, 100, sha, "http://127.0.0.1:1/a"));
  EXPECT_EQ(WaitForState(4, 1000ms).error, 1);
}

TEST_F(InstallerTest, JoinsByTheNetworkTable) {
  struct Case {
    std::string ssid, password;
    int state, error;
  };
  const Case cases[] = {
      {"Kestrel Lab", "kestrel-lab", 6, 0},
      {"Kestrel Lab", "wrong", 4, 1},
      {"Nowhere", "kestrel-lab", 4, 1},
      {"客厅的无线网络", "一二三四五六七八", 6, 0},  // 21 and 24 bytes
      {"Corner Café", "", 6, 0},
  };
  Start();
  // The cases run in sequence on one link, and each must pass through state 5 before its outcome.
  // The results are read back under the device key "installer", with joined true only when state 6
  // was reached.
  for (const auto& c : cases) {
    Transfer(1, Credentials(c.ssid, c.password));
    ASSERT_EQ(WaitForState(5).state, 5) << c.ssid;
    Status st = WaitForState(c.state);
    EXPECT_EQ(st.state, c.state) << c.ssid;
    EXPECT_EQ(st.error, c.error) << c.ssid;
    auto wifi = radio_->Results("installer")["installer"]["wifi"];
    EXPECT_EQ(wifi["ssid"], c.ssid);
    EXPECT_EQ(wifi["password"], c.password);
    EXPECT_EQ(wifi["joined"], c.state == 6);
  }
  // The result file says the same.
  auto file = base::ReadFile(dir_ / "installer.json");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*base::DecodeJSON(*file))["installer"]["wifi"]["ssid"], "Corner Café");
}

TEST_F(InstallerTest, JoinFaults) {
  Start([](SimOptions& o) { o.installer.join = "stuck"; });
  Transfer(1, Credentials("Kestrel Lab", "kestrel-lab"));
  EXPECT_EQ(WaitForState(5).state, 5);
  // A stuck join reaches 5 but not 6 within 300 ms, and a read then still shows 5.
  EXPECT_NE(WaitForState(6, 300ms).state, 6);
  EXPECT_EQ(ReadStatus().state, 5);

  // An earlier join still reads as ready while new credentials are ignored.
  Start([](SimOptions& o) {
    o.installer.join = "ignore";
    o.installer.wifiReady = true;
  });
  EXPECT_EQ(ReadStatus().state, 6);
  Transfer(1, Credentials("Kestrel Lab", "wrong"));
  // Returns the last status seen or -1; neither may be 5, because ignored credentials start no
  // join.
  Status last = WaitForState(5, 300ms);
  EXPECT_NE(last.state, 5);
  EXPECT_EQ(ReadStatus().state, 6);
}

class InstallTest : public InstallerTest {
 protected:
  // Site is a member, so it is already listening when SetUp runs. The image uses the factory
  // layout with a 0x20000-byte app; its digest and a same-size junk file back the install orders.
  void SetUp() override {
    imagegen::PlayOptions po;
    auto layout = imagegen::ParseLayout("factory");
    ASSERT_TRUE(layout.has_value());
    po.layout = *layout;
    po.appLength = 0x20000;
    auto play = imagegen::Play(po);
    ASSERT_TRUE(play.has_value()) << play.error().text();
    play_ = *play;
    sha_ = base::HexEncode(base::Sha256(play_));
    site_.Put("/play.bin", play_);
    site_.Put("/junk.bin", std::string(play_.size(), 'j'));
  }

  std::string PlayOrder(uint32_t appOffset = 0x10000, std::string path = "/play.bin") {
    // The default order places the app at 0x10000 with the image's true size and digest.
    return Order(appOffset, uint32_t(play_.size()), sha_, site_.URL(path));
  }

  Site site_;
  std::string play_, sha_;
};

TEST_F(InstallTest, DownloadsChecksWritesAndReboots) {
  Start();
  std::string before = radio_->Flash("installer");
  Join();
  Transfer(2, PlayOrder());
  // Waits up to 10 s for state 3. The state-7 records in seen_ must then number at least two,
  // their received counts may never decrease and each total must equal the image size.
  Status st = WaitForState(3, 10000ms);
  ASSERT_EQ(st.state, 3) << "last state " << st.state << " error " << st.error;
  int downloading = 0;
  uint32_t lastReceived = 0;
  for (const auto& s : seen_) {
    if (s.state != 7) continue;
    downloading++;
    EXPECT_GE(s.received, lastReceived);
    EXPECT_EQ(s.total, play_.size());
    lastReceived = s.received;
  }
  EXPECT_GE(downloading, 2);
  EXPECT_TRUE(
      std::any_of(seen_.begin(), seen_.end(), [](const Status& s) { return s.state == 2; }));

  // The play's app and a table naming the installer sit in the flash.
  std::string flash = radio_->Flash("installer");
  // The 0x20000 bytes at 0x10000 must match the image's app. The region at 0x8000 must name
  // "recovery", and everything from 0x6C0000 to the end must be left untouched.
  EXPECT_EQ(flash.substr(0x10000, 0x20000), play_.substr(0x10000, 0x20000));
  EXPECT_NE(flash.substr(0x8000, 3072).find("recovery"), std::string::npos);
  EXPECT_EQ(flash.substr(0x6C0000), before.substr(0x6C0000));
  // "installer-flash.bin" is the device key plus SaveFlash's name; it must hold the same bytes as
  // the live flash.
  auto file = base::ReadFile(dir_ / "installer-flash.bin");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(*file == flash);
  auto rec = radio_->Results("installer")["installer"]["installs"][0];
  EXPECT_EQ(rec["result"], "installed");
  EXPECT_EQ(rec["sha256"], sha_);

  // It reboots, drops the link and comes back in install mode. How long it
  // stays off is the simulation's timing, so only the reboot itself is checked.
  EXPECT_TRUE(WaitFor([&] { return link_.gone->load(); }, 5s));
  EXPECT_TRUE(WaitFor([&] { return radio_->CurrentMode("installer") == Mode::kInstaller; }, 5s));
  EXPECT_EQ(radio_->Results("installer")["installer"]["reboots"], 1);

  // The device starts again with the flash it kept.
  radio_ = NewSimRadio(FastOptions(dir_.path()));
  EXPECT_TRUE(radio_->Flash("installer") == flash);
}

// Each order fails a different check: an all-zero digest, a size one byte short, junk bytes whose
// digest is correct, a path the site does not serve, and an app offset of 0x20000. The flash must
// stay as it was and the link must remain up.
TEST_F(InstallTest, RefusesWhatFailsItsChecks) {
  struct Case {
    const char* name;
    std::function<std::string()> order;
    int error;
  };
  const Case cases[] = {
      {"digest",
       [this] {
         return Order(0x10000, play_.size(), std::string(64, '0'), site_.URL("/play.bin"));
       },
       5},
      {"size", [this] { return Order(0x10000, play_.size() - 1, sha_, site_.URL("/play.bin")); },
       2},
      {"not an image",
       [this] {
         std::string junk(play_.size(), 'j');
         return Order(0x10000, junk.size(), base::HexEncode(base::Sha256(junk)),
                      site_.URL("/junk.bin"));
       },
       6},
      {"missing", [this] { return PlayOrder(0x10000, "/none.bin"); }, 4},
      {"app elsewhere", [this] { return PlayOrder(0x20000); }, 3},
  };
  Start();
  Join();
  std::string before = radio_->Flash("installer");
  for (const auto& c : cases) {
    Transfer(2, c.order());
    Status st = WaitForState(4, 10000ms);
    EXPECT_EQ(st.state, 4) << c.name;
    EXPECT_EQ(st.error, c.error) << c.name;
  }
  EXPECT_TRUE(radio_->Flash("installer") == before);
  EXPECT_FALSE(link_.gone->load());
}

TEST_F(InstallTest, ForcedInstallError) {
  // installError forces the install to end with code 4 whatever the order holds.
  Start([](SimOptions& o) { o.installer.installError = 4; });
  Join();
  Transfer(2, PlayOrder());
  Status st = WaitForState(4, 10000ms);
  EXPECT_EQ(st.error, 4);
}

TEST_F(InstallTest, LinkDropsDuringTheInstallWhichCarriesOn) {
  struct Case {
    std::string at;
    int lastState;  // the last state the central heard
  };
  // Each case drops the link in a named stage at 1 percent and pairs it with the last state the
  // central should have heard.
  for (const Case& c : {Case{"download", 7}, Case{"verify", 2}, Case{"ready", 3}}) {
    Start([&](SimOptions& o) {
      o.installer.dropAt = c.at;
      o.installer.dropPercent = 1;
    });
    seen_.clear();
    Join();
    Transfer(2, PlayOrder());
    ASSERT_TRUE(WaitFor([&] { return link_.gone->load(); }, 5s)) << c.at;
    // Drains the remaining notifications: WaitForState(-1) returns -1 only after a 50 ms window in
    // which nothing arrived.
    while (WaitForState(-1, 50ms).state != -1) {
    }
    EXPECT_EQ(seen_.back().state, c.lastState) << c.at;
    // The install must still finish after the link is gone.
    EXPECT_TRUE(WaitFor(
        [&] {
          return radio_->Results("installer")["installer"]["installs"][0]["result"] == "installed";
        },
        10000ms))
        << c.at;
  }
}

TEST_F(InstallerTest, LinkDropsMidTransfer) {
  Start([](SimOptions& o) { o.installer.dropAt = "transfer"; });
  std::string creds = Credentials("Kestrel Lab", "kestrel-lab");
  // The drop happens on the first chunk, so gone is already set when that write returns. The
  // commit write then fails, and no Wi-Fi section is recorded.
  Command(std::string{'\x0a', 1} + LE(uint32_t(creds.size()), 2));
  Command('\x0b' + LE(0, 2) + creds.substr(0, 5));
  EXPECT_TRUE(link_.gone->load());
  EXPECT_FALSE(link_.p->Write(kService, kCommand, "\x0c").has_value());
  EXPECT_FALSE(radio_->Results("installer")["installer"].contains("wifi"));
}

TEST_F(InstallTest, StuckInstallNeverSettlesUntilAborted) {
  Start([](SimOptions& o) { o.installer.install = "stuck"; });
  Join();
  Transfer(2, PlayOrder());
  Status st = WaitForState(7);
  EXPECT_EQ(st.state, 7);
  EXPECT_EQ(WaitForState(2, 500ms).state, 7);
  Status now = ReadStatus();
  EXPECT_EQ(now.state, 7);
  EXPECT_LT(now.received, now.total);
  // 0x03 aborts the stuck download, and the device goes back to state 6.
  Command("\x03");
  EXPECT_EQ(WaitForState(6).state, 6);
}

TEST_F(InstallerTest, RebootDropsTheLinkAndComesBack) {
  Start();
  // Writing 0x04 to the control characteristic reboots the device. Reads then fail until it is
  // heard again, and the reboot counter reaches 1.
  ASSERT_TRUE(link_.p->Write(kService, kControl, "\x04"));
  EXPECT_TRUE(WaitFor([&] { return link_.gone->load(); }, 5s));
  EXPECT_FALSE(link_.p->Read(kService, kInfo).has_value());
  EXPECT_TRUE(WaitFor([&] { return Heard(*radio_, kAddress).has_value(); }, 5s));
  EXPECT_EQ(radio_->Results("installer")["installer"]["reboots"], 1);
}

TEST_F(InstallerTest, ShortStatusRecords) {
  // With shortStatus, both the read record and the notification sent after command 0x05 are 8
  // bytes, which ParseStatus would turn into the default Status.
  Start([](SimOptions& o) { o.installer.shortStatus = true; });
  auto r = link_.p->Read(kService, kStatus);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 8u);
  Command("\x05");
  auto n = status_.Next();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->size(), 8u);
}

}  // namespace
}  // namespace ble::sim
