/*
 * Exercises Loader in two ways. ScriptPort replays fixed read chunks and records every write,
 * which pins down SLIP decoding, request framing and Check's status handling byte by byte.
 * SimLoader drives the simulated chip through Connect, chip naming, security fuses, watchdog
 * handling over USB, stub reuse and reset-strategy rotation. Each case builds its own port and
 * loader, so no state carries between tests.
 */
#include "esp/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "sim.h"

namespace esp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A port that plays back scripted input and records what was written.
class ScriptPort : public Port {
 public:
  // Each entry is one Read's worth of bytes; once all are consumed, Read keeps returning 0 bytes,
  // which the loader treats as nothing having arrived, until its deadline passes.
  std::deque<std::string> input;
  std::string written;
  bool dtr = false;

  int BaudRate() const override { return 115200; }
  base::Status Close() override { return {}; }
  bool DTR() const override { return dtr; }
  // A chunk larger than `buf` is split: with a 5-byte chunk and a 3-byte buffer, 3 bytes are
  // returned and the other 2 go back to the front for the next Read.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (input.empty()) return size_t{0};
    std::string chunk = std::move(input.front());
    input.pop_front();
    size_t n = std::min(chunk.size(), buf.size());
    std::memcpy(buf.data(), chunk.data(), n);
    if (n < chunk.size()) input.push_front(chunk.substr(n));
    return n;
  }
  // Drops every remaining scripted chunk, as a real flush discards pending input.
  base::Status ResetInputBuffer() override {
    input.clear();
    return {};
  }
  base::Status SetBaudRate(int) override { return {}; }
  // The level is remembered so that DTR() reports it; the free SetRTS writes DTR() back after
  // changing RTS.
  base::Status SetDTR(bool level) override {
    dtr = level;
    return {};
  }
  base::Status SetRTS(bool) override { return {}; }
  base::Status SetReadTimeout(std::chrono::milliseconds) override { return {}; }
  base::Result<size_t> Write(std::string_view data) override {
    written.append(data);
    return data.size();
  }
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A reply packet framed on the wire (no bytes needing escapes).
std::string replyFrame(uint8_t op, uint32_t value, std::string data) {
  // Header is direction 0x01, op, a little-endian 16-bit length with only its low byte filled (so
  // `data` must stay under 256 bytes), then `value` little-endian: 0x12345678 becomes 78 56 34 12.
  std::string p = bytes({0xC0, 0x01, op, static_cast<int>(data.size()), 0});
  for (int i = 0; i < 4; i++) p.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return p + data + "\xC0";
}

// `port` is declared before `loader` so that it is set before the Loader takes ownership; the raw
// pointer stays valid for inspection while `loader` lives.
struct Scripted {
  ScriptPort* port;
  Loader loader;
  explicit Scripted(std::deque<std::string> input)
      : port(new ScriptPort), loader(std::unique_ptr<Port>(port)) {
    port->input = std::move(input);
  }
};

TEST(SlipTest, DecodesFramesAcrossAndWithinReads) {
  // Traced: chunk 1 holds two whole frames; in chunk 2 the empty frame between adjacent delimiters
  // is skipped; the 0x55 in chunk 3 lies outside any frame and is dropped; DB DC decodes to C0,
  // and the DB cut off at the end of chunk 3 pairs with DD in chunk 4 to give DB.
  Scripted s({bytes({0xC0, 0x01, 0x02, 0xC0, 0xC0, 0x03, 0xC0}),  // two packets in one read
              bytes({0xC0, 0xC0, 0x01, 0x04, 0xC0}),              // back-to-back delimiters
              bytes({0x55, 0xC0, 0xDB, 0xDC, 0xDB}),              // noise, then escapes split
              bytes({0xDD, 0x07, 0xC0})});
  EXPECT_EQ(*s.loader.ReadPacket(std::chrono::milliseconds(50)), bytes({0x01, 0x02}));
  EXPECT_EQ(*s.loader.ReadPacket(std::chrono::milliseconds(50)), bytes({0x03}));
  EXPECT_EQ(*s.loader.ReadPacket(std::chrono::milliseconds(50)), bytes({0x01, 0x04}));
  EXPECT_EQ(*s.loader.ReadPacket(std::chrono::milliseconds(50)), bytes({0xC0, 0xDB, 0x07}));
  // The script is spent, so only the deadline ends this read.
  auto timeout = s.loader.ReadPacket(std::chrono::milliseconds(20));
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().text(), "timed out waiting for the chip");
  EXPECT_TRUE(timeout.error().Is(kTimeout));
}

TEST(SlipTest, BadEscapeFails) {
  // After 0xDB only DC or DD is valid; 00 makes the whole read fail.
  Scripted s({bytes({0xC0, 0x01, 0xDB, 0x00, 0xC0})});
  auto r = s.loader.ReadPacket(std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid SLIP escape 0xdb 0x00");
}

TEST(SlipTest, RequestIsEscapedAndCountsUnescapedBytes) {
  Scripted s({});
  // No reply is scripted: only the bytes written are checked.
  (void)s.loader.Command(0x0A, bytes({0xC0, 0xDB, 0x01}), 0, std::chrono::milliseconds(1));
  // Direction 0x00, op 0x0A, length 3 counts the payload before escaping, checksum 0, then C0
  // escaped as DB DC and DB as DB DD.
  EXPECT_EQ(s.port->written,
            bytes({0xC0, 0x00, 0x0A, 0x03, 0x00, 0, 0, 0, 0, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}));
}

TEST(CheckTest, StatusAndShortReplies) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
    bool commandError;
  };
  // "status at offset" puts the status at data bytes 2 and 3; "rejected" answers with op 0x00 and
  // is reported as unsupported, not as a kCommandFailed; "silent" scripts one empty chunk, so
  // nothing arrives before the deadline.
  const Case cases[] = {
      {"status", replyFrame(0x0A, 0, bytes({0x01, 0x05})), "failed to read register (status 01 05)",
       true},
      {"status at offset", replyFrame(0x0A, 0, bytes({0x00, 0x00, 0x01, 0x08})),
       "failed to read register (status 01 08)", true},
      {"empty", replyFrame(0x0A, 0, ""), "read register: only got a 0 byte response", false},
      {"rejected", replyFrame(0x00, 0, bytes({0x01, 0x05, 0, 0})),
       "read register: command 0x0a is not supported", false},
      {"silent", "", "read register: timed out waiting for the chip", false},
  };
  for (const Case& c : cases) {
    Scripted s({c.reply});
    size_t offset = c.name == "status at offset" ? 2 : 0;
    auto r = s.loader.Check("read register", 0x0A, bytes({0, 0, 0, 0}), 0, offset,
                            std::chrono::milliseconds(20));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(r.error().Is(kCommandFailed), c.commandError) << c.name;
  }
}

TEST(CheckTest, SkipsUnrelatedReplies) {
  // A reply to op 0x09 and a bare one-byte packet come first; Check must pass over both and take
  // the 0x0A reply. With status offset 0 the four data bytes are all status, so the data returned
  // is empty.
  Scripted s({replyFrame(0x09, 0, bytes({0, 0})) + "\xC0\x01\xC0" +
              replyFrame(0x0A, 0x12345678, bytes({0, 0, 0, 0}))});
  auto r = s.loader.Check("read register", 0x0A, bytes({0, 0, 0, 0}), 0, 0,
                          std::chrono::milliseconds(50));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value, 0x12345678u);
  EXPECT_EQ(r->data, "");
}

// ---- Against the simulated chip ----

struct SimLoader {
  std::shared_ptr<sim::Chip> chip;
  std::unique_ptr<Loader> loader;
  std::vector<std::string> log;

  // Each chip is built untimed, and timing.scale is zeroed on every Loader that Open makes.
  explicit SimLoader(sim::ChipOptions o = {}) {
    chip = *sim::Chip::Create(sim::Untimed(std::move(o)));
    Open();
  }
  // Replaces the loader with a fresh connection to the same chip, so chip state such as a running
  // stub persists; the log callback captures `this`.
  void Open() {
    loader = std::make_unique<Loader>(sim::OpenPort(chip),
                                      [this](const std::string& l) { log.push_back(l); });
    loader->timing.scale = 0;
  }
};

TEST(ConnectTest, IdentifiesTheChip) {
  sim::ChipOptions o;
  o.mac = {0x55, 0x66, 0x11, 0x22, 0x33, 0x44};
  SimLoader s(o);
  ASSERT_TRUE(s.loader->Connect({}, 1));
  EXPECT_FALSE(s.loader->RunsStub());
  EXPECT_EQ(*s.loader->Chip(), "ESP32-C3");
  EXPECT_EQ(*s.loader->MAC(), "55:66:11:22:33:44");
  auto sec = s.loader->Security();
  ASSERT_TRUE(sec);
  EXPECT_FALSE(sec->secureBoot);
  EXPECT_FALSE(sec->flashEncryption);
  // Not over USB: no watchdog writes.
  for (uint8_t op : s.chip->Commands()) EXPECT_NE(op, kWriteReg);
}

TEST(ConnectTest, ChipNames) {
  struct Case {
    uint32_t chipId;
    bool stub;
    std::string want;
  };
  const Case cases[] = {
      {5, false, "ESP32-C3"},
      {13, false, "ESP32-C6"},
      {99, false, "unknown chip id 99"},
      {5, true, "ESP32-C3"},  // from the magic word
      {13, true, "ESP32-C6"},
      {99, true, "unknown chip (magic 0x00000000)"},
  };
  for (const Case& c : cases) {
    sim::ChipOptions o;
    o.chipId = c.chipId;
    SimLoader s(o);
    ASSERT_TRUE(s.loader->Connect({}, 1));
    if (c.stub) {
      ASSERT_TRUE(s.loader->RunStub());
    }
    s.chip->ClearCommands();
    // With the stub running the name comes from a magic word read from a register; the simulator's
    // unknown id gives magic 0.
    EXPECT_EQ(*s.loader->Chip(), c.want) << c.chipId << " stub " << c.stub;
    // The ROM names itself without a register read.
    auto ops = s.chip->Commands();
    // The ROM path issues exactly one GetSecurityInfo; the stub path starts with a register read.
    EXPECT_EQ(ops.front(), c.stub ? kReadReg : kGetSecurityInfo);
    if (!c.stub) {
      EXPECT_EQ(ops.size(), 1u);
    }
  }
}

TEST(ConnectTest, SecurityFuses) {
  for (bool boot : {false, true}) {
    for (bool crypt : {false, true}) {
      sim::ChipOptions o;
      o.secureBoot = boot;
      o.flashEncryption = crypt;
      SimLoader s(o);
      ASSERT_TRUE(s.loader->Connect({}, 1));
      auto sec = s.loader->Security();
      ASSERT_TRUE(sec);
      EXPECT_EQ(sec->secureBoot, boot);
      EXPECT_EQ(sec->flashEncryption, crypt);
    }
  }
}

TEST(ConnectTest, OverUSBDisablesTheWatchdogs) {
  SimLoader s;
  s.loader->usb = true;
  ASSERT_TRUE(s.loader->Connect({}, 1));
  EXPECT_EQ(*s.loader->ReadReg(0x60008090), 0u);        // RTC watchdog off
  EXPECT_EQ(*s.loader->ReadReg(0x600080AC) >> 31, 1u);  // super watchdog feeds itself
  EXPECT_EQ(*s.loader->ReadReg(0x600080A8), 0u);        // protection back on
}

TEST(ConnectTest, ReusesARunningStub) {
  SimLoader s;
  ASSERT_TRUE(s.loader->Connect({}, 1));
  ASSERT_TRUE(s.loader->RunStub());
  // The second loader finds the stub still running; even with `usb` set, only sync commands
  // follow, so detection skips the watchdog writes.
  s.Open();
  s.loader->usb = true;
  s.chip->ClearCommands();
  s.log.clear();
  ASSERT_TRUE(s.loader->Connect({}, 1));
  EXPECT_TRUE(s.loader->StubDetected());
  EXPECT_TRUE(s.loader->RunsStub());
  EXPECT_THAT(s.log, ElementsAre("Flasher stub is already running"));
  for (uint8_t op : s.chip->Commands()) EXPECT_EQ(op, kSync);  // no watchdog writes
  // Nothing is uploaded again.
  ASSERT_TRUE(s.loader->RunStub());
  for (uint8_t op : s.chip->Commands()) EXPECT_EQ(op, kSync);
}

TEST(ConnectTest, AlternatesResetStrategiesAndReportsTheLastFailure) {
  sim::ChipOptions o;
  o.faults.mute = true;
  SimLoader s(o);
  std::vector<std::string> ran;
  std::vector<Reset> resets = {[&](Port&) { ran.push_back("first"); },
                               [&](Port&) { ran.push_back("second"); }};
  // Four attempts over two strategies run them in turn, twice each; the muted chip makes every
  // attempt time out, and the last timeout is the one reported.
  auto r = s.loader->Connect(resets, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to connect to the chip: timed out waiting for the chip");
  EXPECT_TRUE(r.error().Is(kTimeout));
  EXPECT_THAT(ran, ElementsAre("first", "second", "first", "second"));
}

TEST(ConnectTest, NoAttemptsIsATimeout) {
  SimLoader s;
  // With zero attempts nothing runs, yet the failure still reads as a timeout.
  auto r = s.loader->Connect({}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to connect to the chip: timed out waiting for the chip");
}

TEST(ConnectTest, RomRefusesStubOnlyCommands) {
  SimLoader s;
  ASSERT_TRUE(s.loader->Connect({}, 1));
  // Sixteen zero bytes make a request the ROM can parse before refusing op 0xD2.
  std::string payload(16, '\0');
  auto r = s.loader->Check("read flash", kReadFlash, payload, 0, 0, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read flash: command 0xd2 is not supported");
  // The link is still usable afterwards.
  EXPECT_TRUE(s.loader->ReadReg(0x40001000));
}

}  // namespace
}  // namespace esp
