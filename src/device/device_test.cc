/*
 * Unit tests for the device layer. The first part checks pure helpers with tables: port-name keys,
 * merging and ordering of listed ports, their JSON, extra-port specs, the Runner's port check,
 * events, requests and the exception guard, plus CloseOnDone with a counting device stub. The
 * second part runs the serial connector against a simulated chip. SimDevice builds a sim::Chip and
 * a SerialLink whose opener serves only /dev/ttyACM0 and whose lister reports the chip's USB
 * identity; it can also wrap the port in NoLines. Each case makes a fresh SimDevice, so no chip
 * state carries over between cases.
 */
#include "device/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "device/internal.h"
#include "sim.h"

namespace device {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// PortKey upper-cases a COM name only when "COM" in any case is followed by digits alone. "com7a",
// "COM+1" and an eleven-digit number keep their case, bare "COM" comes out the same, and POSIX
// paths pass unchanged.
TEST(PortsTest, PortKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"com7", "COM7"},
      {"COM7", "COM7"},
      {"Com10", "COM10"},
      {"COM", "COM"},
      {"com7a", "com7a"},
      {"com99999999999", "com99999999999"},
      {"COM+1", "COM+1"},
      {"/dev/ttyACM0", "/dev/ttyACM0"},
      {"/dev/pts/3", "/dev/pts/3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PortKey(in), want) << in;
}

// CandidatePorts merges entries whose PortKey matches. Two different serials, or two different
// vid/pid pairs, on one key mark a conflict, clear recommended and use the path as the label. An
// empty serial merged with a filled one takes the filled one and uses the description as the
// label. The 0x303A:0x1001 entry comes before the other one, and equal entries sort bytewise, so
// "COM10" precedes "COM9". An empty path or zero ids drop an entry, and an empty description makes
// the path the label.
TEST(PortsTest, CandidatePorts) {
  struct Case {
    std::string name;
    std::vector<Candidate> in;
    std::vector<std::string> paths;
    std::function<void(const std::vector<ListedPort>&)> more;
  };
  const Case cases[] = {
      {"conflicting serial numbers",
       {{"COM3", "Kestrel", 0x303A, 0x1001, "A"}, {"com3", "Kestrel", 0x303A, 0x1001, "B"}},
       {"COM3"},
       [](const std::vector<ListedPort>& p) {
         EXPECT_TRUE(p[0].conflict);
         EXPECT_FALSE(p[0].recommended);
         EXPECT_EQ(p[0].label, "COM3");
       }},
      {"serial number filled in",
       {{"COM4", "Kestrel", 0x303A, 0x1001, ""}, {"COM4", "Kestrel", 0x303A, 0x1001, "S1"}},
       {"COM4"},
       [](const std::vector<ListedPort>& p) {
         EXPECT_FALSE(p[0].conflict);
         EXPECT_TRUE(p[0].recommended);
         EXPECT_EQ(p[0].serial, "S1");
         EXPECT_EQ(p[0].label, "Kestrel");
       }},
      {"other vendor id conflicts",
       {{"COM5", "a", 0x303A, 0x1001, ""}, {"COM5", "b", 0x10C4, 0xEA60, ""}},
       {"COM5"},
       [](const std::vector<ListedPort>& p) { EXPECT_TRUE(p[0].conflict); }},
      {"Kestrel first",
       {{"COM10", "bridge", 0x10C4, 0xEA60, ""}, {"COM9", "k", 0x303A, 0x1001, ""}},
       {"COM9", "COM10"},
       nullptr},
      {"then by byte order",
       {{"COM9", "k", 0x303A, 0x1001, ""}, {"COM10", "k", 0x303A, 0x1001, ""}},
       {"COM10", "COM9"},
       nullptr},
      {"skipped entries",
       {{"", "x", 0x303A, 0x1001, ""},
        {"COM1", "x", 0, 0, ""},
        {"/dev/ttyUSB0", "", 0x1A86, 0x7523, ""}},
       {"/dev/ttyUSB0"},
       [](const std::vector<ListedPort>& p) { EXPECT_EQ(p[0].label, "/dev/ttyUSB0"); }},
  };
  for (const Case& c : cases) {
    auto ports = CandidatePorts(c.in);
    std::vector<std::string> paths;
    for (const ListedPort& p : ports) paths.push_back(p.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    // more runs only on a non-empty result, so it can index p[0].
    if (c.more && !ports.empty()) c.more(ports);
  }
}

// vid and pid are written as decimal numbers (12346 is 0x303A and 4097 is 0x1001), and conflict
// appears only when it is true.
TEST(PortsTest, PortJSON) {
  ListedPort p{"COM3", 0x303A, 0x1001, "", "COM3", false, true};
  EXPECT_EQ(
      base::EncodeJSON(ToJson(p)),
      R"({"path":"COM3","vid":12346,"pid":4097,"serial":"","label":"COM3","recommended":false,"conflict":true})");
  p.conflict = false;
  EXPECT_EQ(base::EncodeJSON(ToJson(p)).find("conflict"), std::string::npos);
}

TEST(PortsTest, Espressif) {
  auto out = EspressifCandidates({{"a", "x", 0x303A, 1, ""},
                                  {"b", "Espressif Device", 0x1234, 1, ""},
                                  {"c", "CP2102", 0x10C4, 0xEA60, ""}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].device, "a");
  EXPECT_EQ(out[1].device, "b");
}

// Specs are ';'-separated "path=vid:pid:serial:description" entries with hex ids in either case.
// Blank entries are skipped, the description keeps any further colons, and an empty description
// becomes the path. Failures come from a missing '=', an empty path, only two fields, non-hex ids,
// or ids too large for 16 bits such as 12345.
TEST(PortsTest, ParseExtraPorts) {
  auto ports = ParseExtraPorts(
      "/dev/pts/4=303a:1001:SIMKESTREL01:USB JTAG/serial debug unit; ;"
      "/tmp/x=10C4:EA60::Bridge: rev 2;/tmp/y=303a:1001:S:");
  ASSERT_TRUE(ports) << ports.error().text();
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[0].device, "/dev/pts/4");
  EXPECT_EQ((*ports)[0].vid, 0x303A);
  EXPECT_EQ((*ports)[0].pid, 0x1001);
  EXPECT_EQ((*ports)[0].serialNumber, "SIMKESTREL01");
  EXPECT_EQ((*ports)[0].description, "USB JTAG/serial debug unit");
  EXPECT_EQ((*ports)[1].vid, 0x10C4);
  EXPECT_EQ((*ports)[1].serialNumber, "");
  EXPECT_EQ((*ports)[1].description, "Bridge: rev 2");
  EXPECT_EQ((*ports)[2].description, "/tmp/y");
  EXPECT_TRUE(ParseExtraPorts("")->empty());
  for (const char* bad : {"/dev/x", "=303a:1001:s:p", "/dev/x=303a:1001", "/dev/x=zz:1001:s:p",
                          "/dev/x=12345:1001:s:p"}) {
    EXPECT_FALSE(ParseExtraPorts(bad)) << bad;
  }
}

// CheckPort matches the chosen port by its key. An empty or unlisted name gives kNoDevice, "com3"
// hits two COM3 entries with different serials and gives kPortConflict, "com7" finds COM7, and an
// extra port passes without being listed.
TEST(RunnerTest, CheckPort) {
  Runner r;
  r.list = [] {
    return base::Result<std::vector<Candidate>>(
        std::vector<Candidate>{{"COM3", "k", 0x303A, 0x1001, "A"},
                               {"com3", "k", 0x303A, 0x1001, "B"},
                               {"COM7", "k", 0x303A, 0x1001, "C"}});
  };
  r.extraPorts = *ParseExtraPorts("/dev/pts/9=303a:1001:SIM:Kestrel");
  struct Case {
    std::string port;
    base::Code code;
    std::string text;
  };
  const Case cases[] = {
      {"", kNoDevice, "No port selected"},
      {"com3", kPortConflict,
       "Multiple USB identities use COM3; reconnect the intended device and refresh"},
      {"com7", {}, ""},
      {"/dev/pts/9", {}, ""},
      {"COM8", kNoDevice,
       "No device on COM8. Plug in the Kestrel, refresh the list and choose it again."},
  };
  for (const Case& c : cases) {
    auto s = r.CheckPort(c.port);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << c.port;
      continue;
    }
    ASSERT_FALSE(s) << c.port;
    EXPECT_EQ(s.error().text(), c.text);
    ASSERT_FALSE(JobCodeOf(s.error()).empty());
    EXPECT_EQ(JobCodeOf(s.error()), c.code);
  }
  // Three ports: the two COM3 entries merge, plus COM7 and the extra port.
  auto ports = r.Ports(base::Context::Background());
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->size(), 3u);

  // A listing that fails lets the job try (and fail later, more clearly).
  r.list = [] { return base::Result<std::vector<Candidate>>(base::Fail("no udev")); };
  EXPECT_TRUE(r.CheckPort("COM8"));
  auto failed = r.Ports(base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "listing serial ports failed: no udev");
}

// IsESP32C3 ignores case and the hyphen. CompactMAC drops ':' and '-' and lower-cases the rest.
// PermissionDenied matches either esp::kPermissionDenied inside a wrapped error or the text
// "Permission denied".
TEST(HelpersTest, NamesAndFailures) {
  EXPECT_TRUE(IsESP32C3("ESP32-C3"));
  EXPECT_TRUE(IsESP32C3("esp32c3"));
  EXPECT_FALSE(IsESP32C3("ESP32-C6"));
  EXPECT_EQ(CompactMAC("58:CF:79-0A:1b:2c"), "58cf790a1b2c");
  EXPECT_TRUE(PermissionDenied(base::Error::Wrap(
      "connect", base::Error(esp::kPermissionDenied, "open /dev/ttyACM0: denied"))));
  EXPECT_TRUE(PermissionDenied(base::Error("open COM3: Permission denied")));
  EXPECT_FALSE(PermissionDenied(base::Error("open COM3: no such device")));
  auto e = PermissionError("/dev/ttyACM0");
  EXPECT_EQ(CodeOf(e), kPortPermission);
  EXPECT_THAT(e.text(), HasSubstr("No permission to open /dev/ttyACM0. Install the .deb"));
}

TEST(HelpersTest, Events) {
  JobEvent e;
  e.type = "identified";
  e.chip = "ESP32-C3";
  e.flash = "8MB";
  // Empty fields of a JobEvent are left out of its JSON.
  EXPECT_EQ(base::EncodeJSON(ToJson(e)),
            R"({"type":"identified","chip":"ESP32-C3","flash":"8MB"})");
  // After trimming, the two-byte é sits at bytes 1999 and 2000. The expected text, which ends just
  // before it, shows a 2000-byte cut that backs off rather than keep half of é.
  JobEvent log = LogEvent("  \t" + std::string(1999, 'a') + "\xC3\xA9tail \r\n");
  EXPECT_EQ(log.type, "log");
  EXPECT_EQ(log.message, std::string(1999, 'a'));  // cut before the split character
  EXPECT_EQ(LogEvent(" short \n").message, "short");

  JobRequest r;
  r.port = "COM3";
  r.size = 42;
  r.fullBackup = true;
  auto back = RequestFromJson(ToJson(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, "COM3");
  EXPECT_EQ(back->size, 42);
  EXPECT_TRUE(back->fullBackup);
  // A default request encodes only its command field.
  EXPECT_EQ(base::EncodeJSON(ToJson(JobRequest{})), R"({"command":""})");
}

TEST(HelpersTest, GuardTurnsExceptionsIntoFailures) {
  auto s = Guard([]() -> base::Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(s);
  // The exception text follows "internal error: ", and a newline then starts further text.
  // Failures that are returned pass through unchanged.
  EXPECT_TRUE(s.error().text().starts_with("internal error: boom\n"));
  EXPECT_TRUE(Guard([]() -> base::Status { return {}; }));
  auto plain = Guard([]() -> base::Status { return base::Fail("plain"); });
  EXPECT_EQ(plain.error().text(), "plain");
}

// A Device stub that only counts Close calls. The counter is atomic because CloseOnDone may close
// while the test is polling it.
struct CountingDevice : Device {
  std::atomic<int> closes{0};
  base::Result<std::string> Chip() override { return ""; }
  base::Status Close() override {
    closes++;
    return {};
  }
  base::Result<std::string> MAC() override { return ""; }
  base::Result<std::string> MD5(uint32_t, uint32_t) override { return ""; }
  base::Result<int64_t> Prepare(int) override { return 0; }
  base::Result<std::string> Read(uint32_t, uint32_t, esp::Progress) override { return ""; }
  base::Status Reset() override { return {}; }
  base::Result<esp::SecurityInfo> Security() override { return esp::SecurityInfo{}; }
  base::Status Write(const std::vector<esp::Segment>&, esp::Progress) override { return {}; }
};

// Calling stop before the context ends prevents any close. Ending the context without stop closes
// exactly once, which the loop waits for up to 200 × 5 ms = 1 s.
TEST(HelpersTest, CloseOnDone) {
  {
    CountingDevice d;
    auto c = base::Context::WithCancel(base::Context::Background());
    auto stop = CloseOnDone(c.ctx, d);
    stop();
    c.cancel();
    EXPECT_EQ(d.closes, 0);
  }
  {
    CountingDevice d;
    auto c = base::Context::WithCancel(base::Context::Background());
    auto stop = CloseOnDone(c.ctx, d);
    c.cancel();
    for (int i = 0; i < 200 && d.closes == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(d.closes, 1);
    stop();
  }
}

// ---- Against the simulated chip ----

// A port whose control lines do not pass, as on a pseudo-terminal.
class NoLines : public esp::Port {
 public:
  explicit NoLines(std::unique_ptr<esp::Port> p) : p_(std::move(p)) {}
  int BaudRate() const override { return p_->BaudRate(); }
  base::Status Close() override { return p_->Close(); }
  // Reads, writes and baud calls go through, but DTR reads false and setting DTR or RTS fails, so
  // any reset by control lines fails.
  bool DTR() const override { return false; }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return p_->Read(b); }
  base::Status ResetInputBuffer() override { return p_->ResetInputBuffer(); }
  base::Status SetBaudRate(int r) override { return p_->SetBaudRate(r); }
  base::Status SetDTR(bool) override { return base::Fail("set DTR: not supported"); }
  base::Status SetRTS(bool) override { return base::Fail("set RTS: not supported"); }
  base::Status SetReadTimeout(std::chrono::milliseconds t) override {
    return p_->SetReadTimeout(t);
  }
  base::Result<size_t> Write(std::string_view d) override { return p_->Write(d); }

 private:
  std::unique_ptr<esp::Port> p_;
};

// Test rig joining a simulated chip to a SerialLink; opens counts successful opens so portVanishes
// can refuse later ones.
struct SimDevice {
  std::shared_ptr<sim::Chip> chip;
  SerialLink link;
  std::vector<std::string> log;
  std::atomic<int> opens{0};
  bool linesPass = true;
  bool portVanishes = false;  // the port cannot be opened after the first time

  explicit SimDevice(sim::ChipOptions o = {}) {
    chip = *sim::Chip::Create(sim::Untimed(o));
    // Link timings are scaled down to 1%.
    link.timing.scale = 0.01;
    link.open = [this](const std::string& path,
                       int baud) -> base::Result<std::unique_ptr<esp::Port>> {
      // Any other path fails with the text ConnectSerialTest expects for a missing port.
      if (path != "/dev/ttyACM0") return base::Fail("open " + path + ": No such file or directory");
      if (portVanishes && opens > 0) return base::Fail("open " + path + ": No such device");
      opens++;
      auto p = sim::OpenPort(chip, baud);
      // With linesPass false, the port is wrapped so that DTR and RTS calls fail.
      if (!linesPass) return std::unique_ptr<esp::Port>(std::make_unique<NoLines>(std::move(p)));
      return p;
    };
    sim::UsbIdentity id = chip->identity();
    // The identity is captured by value, so the lister reports it as it was at construction.
    link.list = [id] {
      return base::Result<std::vector<Candidate>>(
          std::vector<Candidate>{{"/dev/ttyACM0", id.product, id.vid, id.pid, id.serial}});
    };
  }

  base::Result<std::unique_ptr<Device>> Connect(const std::string& mode, int attempts = 4) {
    return SerialConnector(link)(base::Context::Background(), "/dev/ttyACM0", mode, attempts,
                                 [this](const std::string& l) { log.push_back(l); });
  }

  // Puts the chip into its firmware, as after power-on.
  void RunFirmware() {
    chip->SetLines(false, true);
    chip->SetLines(false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(chip->mode(), sim::Mode::kFirmware);
  }
};

TEST(ConnectSerialTest, DefaultResetBringsUpTheROM) {
  // Runs once with the chip's own USB interface (usbJtag) and once without it.
  for (bool usb : {true, false}) {
    sim::ChipOptions o;
    o.usbJtag = usb;
    SimDevice s(o);
    s.RunFirmware();
    auto d = s.Connect(kDefaultReset);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(s.chip->mode(), sim::Mode::kDownload);
    EXPECT_EQ(*(*d)->Chip(), "ESP32-C3");
    EXPECT_EQ(*(*d)->MAC(), "58:cf:79:0a:1b:2c");
    // Only the chip's own USB interface gets the watchdog writes.
    auto ops = s.chip->Commands();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kWriteReg) > 0, usb);
  }
}

TEST(ConnectSerialTest, NoResetNeedsDownloadMode) {
  SimDevice s;
  s.RunFirmware();
  // kNoReset leaves a chip running its firmware untouched, so it never answers; one attempt keeps
  // the test short.
  auto d = s.Connect(kNoReset, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "failed to connect to the chip: timed out waiting for the chip");
  // The opener's failure comes back with its own text, not wrapped in a connect failure.
  auto missing = SerialConnector(s.link)(base::Context::Background(), "/dev/ttyACM7", kDefaultReset,
                                         1, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /dev/ttyACM7: No such file or directory");
}

TEST(ConnectSerialTest, UnknownPortsCountAsUSBJTAG) {
  Lister none = [] { return base::Result<std::vector<Candidate>>(std::vector<Candidate>{}); };
  Lister broken = [] { return base::Result<std::vector<Candidate>>(base::Fail("x")); };
  Lister bridge = [] {
    return base::Result<std::vector<Candidate>>(
        std::vector<Candidate>{{"/dev/TTYUSB0", "b", 0x10C4, 0xEA60, ""}});
  };
  // A listing that is empty or fails leaves the port counted as USB-JTAG; a listing that holds the
  // bridge makes it false.
  EXPECT_TRUE(IsUSBJTAG("/dev/ttyUSB0", none));
  EXPECT_TRUE(IsUSBJTAG("/dev/ttyUSB0", broken));
  EXPECT_FALSE(IsUSBJTAG("/dev/ttyUSB0", bridge));
  // DefaultResets gives no reset sequence for kNoReset, one for a USB-JTAG port and two otherwise.
  EXPECT_TRUE(DefaultResets(kNoReset, true).empty());
  EXPECT_EQ(DefaultResets(kDefaultReset, true).size(), 1u);
  EXPECT_EQ(DefaultResets(kDefaultReset, false).size(), 2u);
}

TEST(ConnectSerialTest, PrepareWriteReadAndVerify) {
  SimDevice s;
  auto d = s.Connect(kDefaultReset);
  ASSERT_TRUE(d) << d.error().text();
  auto size = (*d)->Prepare(460800);
  ASSERT_TRUE(size) << size.error().text();
  // Prepare returns the flash size in bytes, 8 << 20 = 8388608 here, and switches the chip to the
  // requested baud rate.
  EXPECT_EQ(*size, 8 << 20);
  EXPECT_EQ(s.chip->Baud(), 460800);
  EXPECT_THAT(s.log, Contains("Flash ID 1740c8, size 8MB"));
  // Already at the rate: no second baud change.
  s.chip->ClearCommands();
  ASSERT_TRUE((*d)->Prepare(460800));
  auto ops = s.chip->Commands();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kChangeBaudrate), 0);

  std::string image(300000, '\0');
  // Each byte is derived from its index, so the image is not one repeated value and a misplaced
  // block would fail the compare.
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<char>((i * 7919) >> 5);
  int64_t last = 0;
  // The last done count reported by the progress callback must reach the whole 300000 bytes.
  ASSERT_TRUE((*d)->Write({{0x10000, image}}, [&](int64_t done, int64_t) { last = done; }));
  EXPECT_EQ(last, 300000);
  EXPECT_EQ(*(*d)->MD5(0x10000, 300000), base::HexEncode(base::Md5(image)));
  auto back = (*d)->Read(0x10000, 300000, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, image);
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->Close());  // a second close does nothing
}

TEST(ConnectSerialTest, PrepareLeavesAnUnknownFlashUnattached) {
  sim::ChipOptions o;
  // A flash ID of unknown size: Prepare reports 0 and sends neither an SPI attach nor a baud
  // change.
  o.flashId = 0xFF40C8;
  SimDevice s(o);
  auto d = s.Connect(kDefaultReset);
  ASSERT_TRUE(d);
  s.chip->ClearCommands();
  auto size = (*d)->Prepare(460800);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 0);
  EXPECT_THAT(s.log, Contains("Flash ID ff40c8, size unknown"));
  auto ops = s.chip->Commands();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kSpiAttach), 0);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), esp::kChangeBaudrate), 0);
}

TEST(ResetTest, Restarts) {
  struct Case {
    std::string name;
    bool linesPass;
    bool portVanishes;
    int returnMs;  // the chip comes back in download mode after this
    bool ok;
    std::vector<std::string> logs;
  };
  // With working lines the reset restarts the chip, and a port that vanishes afterwards still
  // counts as restarted. Without lines the watchdog is used instead. A chip that keeps coming back
  // in download mode fails after two resets.
  const Case cases[] = {
      {"reset line works", true, false, 0, true, {"Device restarted"}},
      {"port vanishes", true, true, 0, true, {"Device restarted"}},
      {"no reset line",
       false,
       false,
       0,
       true,
       {"Still in download mode; restarting with the watchdog", "Device restarted"}},
      {"stays in download mode",
       false,
       false,
       1,
       false,
       {"Still in download mode; restarting with the watchdog",
        "The device is still in download mode after two resets"}},
  };
  for (const Case& c : cases) {
    sim::ChipOptions o;
    o.returnToDownload = std::chrono::milliseconds(c.returnMs);
    SimDevice s(o);
    s.link.timing.scale = 0.05;  // keeps the watchdog's 500 ms pause above its 15 ms timeout
    s.linesPass = c.linesPass;
    s.portVanishes = c.portVanishes;
    // NoLines refuses the line changes that a default reset needs, so that case connects with
    // kNoReset.
    auto d = s.Connect(c.linesPass ? kDefaultReset : kNoReset);
    ASSERT_TRUE(d) << c.name;
    // Cleared so that only the lines Reset logs are compared.
    s.log.clear();
    auto r = (*d)->Reset();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "the device did not restart by itself; unplug and replug USB");
    }
    EXPECT_EQ(s.log, c.logs) << c.name;
    if (c.ok && !c.portVanishes) {
      EXPECT_EQ(s.chip->mode(), sim::Mode::kFirmware) << c.name;
    }
    EXPECT_TRUE((*d)->Close());
  }
}

// QuickBootloaderReset takes a firmware-mode chip into download mode, and it fails for a port the
// opener refuses.
TEST(ResetTest, QuickBootloaderReset) {
  SimDevice s;
  s.RunFirmware();
  EXPECT_TRUE(QuickBootloaderReset({"/dev/ttyACM0", "k", 0x303A, 0x1001, ""}, s.link));
  EXPECT_EQ(s.chip->mode(), sim::Mode::kDownload);
  EXPECT_FALSE(QuickBootloaderReset({"/dev/ttyACM5", "k", 0x303A, 0x1001, ""}, s.link));
}

TEST(ResetTest, ClosingTheDeviceFailsThePendingOperation) {
  SimDevice s;
  auto d = s.Connect(kDefaultReset);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Prepare(0));
  // A muted chip leaves MD5 waiting. The 50 ms context and CloseOnDone then close the device,
  // which must fail MD5 within a second.
  s.chip->SetFaults({.mute = true});
  auto c = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto stop = CloseOnDone(c.ctx, **d);
  auto start = std::chrono::steady_clock::now();
  auto r = (*d)->MD5(0, 4096);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  stop();
}

}  // namespace
}  // namespace device
