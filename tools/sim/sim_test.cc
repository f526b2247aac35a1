// The simulated chip is as demanding as the real one where a client can go
// wrong: the watchdog of USB download mode, the SPI flash's busy time and
// attachment, the flash size the loader set, and the line rate.
#include "sim.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "esp/loader.h"

namespace sim {
namespace {

using std::chrono::milliseconds;

std::string words(std::initializer_list<uint32_t> ws) {
  std::string out;
  for (uint32_t w : ws) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  }
  return out;
}

// ChipOptions with the flash timing model on or off and no boot watchdog.
ChipOptions Timed(bool timing) {
  ChipOptions o;
  o.timing = timing;
  o.bootWatchdog = milliseconds(0);
  return o;
}

struct Connected {
  std::shared_ptr<Chip> chip;
  std::unique_ptr<esp::Loader> loader;

  // `resetFirst`: the lines reset the chip into download mode first, as a
  // client's reset sequence does.
  explicit Connected(ChipOptions o, bool usb = false, bool resetFirst = false) {
    chip = *Chip::Create(o);
    loader = std::make_unique<esp::Loader>(OpenPort(chip));
    loader->timing.scale = 0;
    loader->usb = usb;
    std::vector<esp::Reset> resets;
    if (resetFirst) {
      resets.push_back([this](esp::Port&) {
        chip->SetLines(true, false);   // boot pin low
        chip->SetLines(false, true);   // into reset
        chip->SetLines(true, false);   // out of reset with the boot pin low
        chip->SetLines(false, false);  // idle
      });
    }
    auto st = loader->Connect(resets, 1);
    EXPECT_TRUE(st) << st.error().text();
  }
};

TEST(StrictChipTest, WatchdogOfUSBDownloadModeResetsUnlessDisabled) {
  struct Case {
    const char* name;
    bool usbJtag;
    bool clientDisables;
    Mode want;
  } cases[] = {
      {"USB client disables it", true, true, Mode::kDownload},
      {"client takes the USB link for a UART", true, false, Mode::kFirmware},
      {"UART bridge has no such watchdog", false, false, Mode::kDownload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOptions o = Untimed();
    o.usbJtag = c.usbJtag;
    o.bootWatchdog = milliseconds(1000);
    Connected s(o, c.clientDisables, /*resetFirst=*/true);
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_EQ(s.chip->mode(), c.want);
  }
}

TEST(StrictChipTest, SPIUserCommandIsBusyForAPoll) {
  ChipOptions o;
  o.bootWatchdog = milliseconds(0);
  Connected s(o);
  esp::Loader& l = *s.loader;
  ASSERT_TRUE(l.WriteReg(0x60002020, 0x7000009F));  // USER2: command 0x9F
  ASSERT_TRUE(l.WriteReg(0x60002028, 23));          // MISO length: 24 bits
  ASSERT_TRUE(l.WriteReg(0x60002000, 1u << 18));    // start
  // Read without waiting, the data register still holds what it had.
  EXPECT_EQ(*l.ReadReg(0x60002058), 0u);
  EXPECT_EQ(*l.ReadReg(0x60002000), 1u << 18);
  EXPECT_EQ(*l.ReadReg(0x60002000), 0u);
  EXPECT_EQ(*l.ReadReg(0x60002058), 0x1740C8u);
  // A client that polls, as the loader does, reads the identification.
  auto info = l.FlashSize();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->size, 8 << 20);
}

TEST(StrictChipTest, ROMReachesTheFlashOnlyAfterAttach) {
  Connected s(Untimed());
  esp::Loader& l = *s.loader;
  auto md5 = [&] { return l.FlashMD5(0, 4096); };
  auto begin = [&] {
    return l.Check("begin", esp::kFlashDeflBegin, words({4096, 1, 0x4000, 0x10000}), 0, 0,
                   milliseconds(500));
  };
  EXPECT_FALSE(md5());
  EXPECT_FALSE(begin());
  ASSERT_TRUE(l.Check("attach", esp::kSpiAttach, words({0, 0}), 0, 0, milliseconds(500)));
  EXPECT_TRUE(md5());
  EXPECT_TRUE(begin());
}

TEST(StrictChipTest, FlashSizeFromSetParamsBoundsTheFlash) {
  Connected s(Untimed());
  esp::Loader& l = *s.loader;
  ASSERT_TRUE(l.RunStub());
  ASSERT_TRUE(l.AttachFlash(4 << 20));
  EXPECT_TRUE(l.FlashMD5(0x3FF000, 0x1000));
  EXPECT_FALSE(l.FlashMD5(0x600000, 0x1000));
  EXPECT_FALSE(l.ReadFlash(0x600000, 0x1000));
  ASSERT_TRUE(l.AttachFlash(8 << 20));
  EXPECT_TRUE(l.FlashMD5(0x600000, 0x1000));
}

TEST(StrictChipTest, WritesTakeTheFlashChipsTime) {
  // Incompressible data, so that the link is not what takes the time.
  std::string data(256 * 1024, '\0');
  uint32_t x = 1;
  for (char& c : data) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  for (bool timing : {false, true}) {
    SCOPED_TRACE(timing ? "timed" : "untimed");
    Connected s(Timed(timing));
    ASSERT_TRUE(s.loader->RunStub());
    ASSERT_TRUE(s.loader->AttachFlash(8 << 20));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.loader->WriteFlash({{0x100000, data}}));
    auto took = std::chrono::steady_clock::now() - start;
    // 256 KB: four 64 KB erases of about 150 ms and 1024 pages of 0.5 ms.
    if (timing) {
      EXPECT_GE(took, milliseconds(1000));
    }
    EXPECT_EQ(*s.loader->FlashMD5(0x100000, data.size()), base::HexEncode(base::Md5(data)));
  }
}

TEST(StrictChipTest, DigestsTakeTheChipsTime) {
  for (bool timing : {false, true}) {
    SCOPED_TRACE(timing ? "timed" : "untimed");
    Connected s(Timed(timing));
    ASSERT_TRUE(s.loader->RunStub());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.loader->FlashMD5(0, 1 << 20));
    auto took = std::chrono::steady_clock::now() - start;
    // 1 MB: sixteen 64 KB blocks of about 10 ms.
    if (timing) {
      EXPECT_GE(took, milliseconds(150));
    } else {
      EXPECT_LT(took, milliseconds(150));
    }
  }
}

// A cable pulled part way through a write: the link fails at once, the
// region is programmed as far as the data came and erased beyond, and a
// device plugged back in holds exactly that.
TEST(StrictChipTest, PulledCableLeavesTheFlashHalfWritten) {
  std::string data(0x20000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 256);
  ChipOptions o = Untimed();
  o.faults.drop.at = DropAt::kData;
  o.faults.drop.address = 0x200000;
  o.faults.drop.bytes = 0x8100;
  Connected s(o);
  ASSERT_TRUE(s.loader->RunStub());
  ASSERT_TRUE(s.loader->AttachFlash(8 << 20));
  s.chip->WriteFlash(0x200000, std::string(data.size(), 'x'));
  EXPECT_FALSE(s.loader->WriteFlash({{0x200000, data}}));
  ASSERT_TRUE(s.chip->DroppedAt().has_value());
  std::string half = data.substr(0, 0x8100) + std::string(data.size() - 0x8100, '\xff');
  EXPECT_TRUE(s.chip->ReadFlash(0x200000, data.size()) == half);
  EXPECT_EQ(s.chip->ProgrammedBytes(), 0x8100);

  s.chip->Replug(/*holdBoot=*/true);
  EXPECT_FALSE(s.chip->DroppedAt().has_value());
  esp::Loader again(OpenPort(s.chip));
  again.timing.scale = 0;
  ASSERT_TRUE(again.Connect({}, 1));
  ASSERT_TRUE(again.RunStub());
  EXPECT_EQ(*again.FlashMD5(0x200000, static_cast<uint32_t>(data.size())),
            base::HexEncode(base::Md5(half)));
}

TEST(StrictChipTest, LineRateMismatchOverAPseudoTerminalGarbles) {
  ChipOptions o = Untimed();
  o.usbJtag = false;  // a USB-to-UART bridge: the line rate matters
  auto chip = *Chip::Create(o);
  auto server = PtyServer::Open(chip);
  ASSERT_TRUE(server) << server.error().text();
  std::atomic<bool> stop{false};
  // What this test checks is what the host reads; how the serve loop ends
  // and what a flush of stale input finds are not, so their results go.
  std::thread serve([&] { (void)(*server)->Serve(stop); });
  {
    auto port = esp::OpenSerial((*server)->path(), 115200);
    ASSERT_TRUE(port) << port.error().text();
    esp::Loader l(std::move(*port));
    l.timing.scale = 0;
    ASSERT_TRUE(l.Connect({}, 2));
    ASSERT_TRUE(l.RunStub());
    // The chip moves to 921600 while the host stays at 115200.
    ASSERT_TRUE(l.Command(esp::kChangeBaudrate, words({921600, 115200}), 0, milliseconds(500)));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(l.ReadReg(0x40001000));
    // Once the host follows, the chip is understood again.
    ASSERT_TRUE(l.port().SetBaudRate(921600));
    (void)l.FlushInput();
    EXPECT_TRUE(l.ReadReg(0x40001000));
  }
  stop = true;
  serve.join();
}

}  // namespace
}  // namespace sim
