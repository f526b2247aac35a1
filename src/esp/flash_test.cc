/*
 * Exercises the esp Loader against a simulated chip. Each test builds a Fixture, which opens a
 * port onto a sim::Chip, connects and, unless told not to, uploads the flasher stub. It then
 * clears the chip's recorded commands and the captured log, so assertions see only the test's own
 * traffic. Faults set through sim::ChipOptions or SetFaults make the simulator fail blocks, report
 * wrong digests or drop the link, and the tests check both the error texts and the commands the
 * chip received. One test feeds exact bytes through a hand-written Port instead of the simulator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "base/crypto.h"
#include "esp/loader.h"
#include "sim.h"

namespace esp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bytes that compress like code: repeated words with some noise.
std::string codeLike(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    // Linear congruential step; the same seed always gives the same string, so a test can
    // regenerate its expected data.
    x = x * 1103515245 + 12345;
    // About one byte in seven, chosen by (x >> 16) % 7 == 0, is taken from bits 8 to 15 of the
    // state; the rest repeat the eight-letter word by position, which keeps the data compressible
    // but not trivially so.
    s[i] = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) & 0xFF : "kestrel!"[i % 8]);
  }
  return s;
}

// Shared state for one test: the simulated chip, a loader talking to it, and every line the loader
// logged. The loader's log callback captures this, so a Fixture has to stay where it was
// constructed.
struct Fixture {
  std::shared_ptr<sim::Chip> chip;
  std::unique_ptr<Loader> loader;
  std::vector<std::string> log;

  // Connects with no reset sequence and a single attempt, and uploads the stub when stub is true.
  // Options are passed through sim::Untimed before the chip is created.
  explicit Fixture(sim::ChipOptions o = {}, bool stub = true) {
    chip = *sim::Chip::Create(sim::Untimed(std::move(o)));
    loader = std::make_unique<Loader>(sim::OpenPort(chip),
                                      [this](const std::string& l) { log.push_back(l); });
    loader->timing.scale = 0;
    EXPECT_TRUE(loader->Connect({}, 1));
    if (stub) {
      auto s = loader->RunStub();
      EXPECT_TRUE(s) << s.error().text();
    }
    // Clearing after setup means Commands() and log hold only what the test body causes.
    chip->ClearCommands();
    log.clear();
  }
};

TEST(StubTest, UploadsCodeAndDataInRamBlocks) {
  auto stub = LoadStub();
  ASSERT_TRUE(stub) << stub.error().text();
  // The ESP32-C3 stub the chip is known to run: its figures are pinned so
  // that a package update that changes it is noticed.
  EXPECT_EQ(stub->entry, 0x40380E9Au);
  EXPECT_EQ(stub->textStart, 0x40380000u);
  EXPECT_EQ(stub->text.size(), 5880u);
  EXPECT_EQ(stub->dataStart, 0x3FC96D68u);
  EXPECT_EQ(stub->data.size(), 204u);
  // 5880 text bytes plus 204 data bytes gives the 6084 that StubSize reports.
  EXPECT_EQ(*StubSize(), 6084);
  Fixture f({}, false);
  ASSERT_TRUE(f.loader->RunStub());
  EXPECT_TRUE(f.loader->RunsStub());
  EXPECT_EQ(f.chip->mode(), sim::Mode::kStub);
  // Both parts fit one 6144-byte block.
  EXPECT_THAT(f.chip->Commands(), ElementsAre(kMemBegin, kMemData, kMemBegin, kMemData, kMemEnd));
  // The fixture was built without the stub, so these two lines are the whole log of the upload.
  EXPECT_THAT(f.log, ElementsAre("Uploading the flasher stub", "Flasher stub running"));
}

TEST(StubTest, OtherCodeNeverGreets) {
  Fixture f({}, false);
  auto stub = *LoadStub();
  std::string text = stub.text;
  // Flipping one bit of the text is enough for the simulator to treat the code as something other
  // than the stub.
  text[100] ^= 1;
  auto words = [](std::initializer_list<uint32_t> ws) {
    std::string out;
    for (uint32_t w : ws) out.append(reinterpret_cast<const char*>(&w), 4);
    return out;
  };
  // Uploads one part by hand: MEM_BEGIN with total size, one block, a 6144-byte block size and the
  // load address, then a single MEM_DATA with sequence 0 and the data's checksum.
  auto load = [&](uint32_t addr, const std::string& bytes) {
    ASSERT_TRUE(f.loader->Check("enter RAM download mode", kMemBegin,
                                words({static_cast<uint32_t>(bytes.size()), 1, 6144, addr}), 0, 0,
                                std::chrono::seconds(1)));
    ASSERT_TRUE(f.loader->Check("write to RAM", kMemData,
                                words({static_cast<uint32_t>(bytes.size()), 0, 0, 0}) + bytes,
                                Checksum(bytes), 0, std::chrono::seconds(1)));
  };
  load(stub.textStart, text);
  load(stub.dataStart, stub.data);
  // The halted stub never answers; what counts is the hello that follows.
  (void)f.loader->Command(kMemEnd, words({0, stub.entry}), 0, std::chrono::milliseconds(200));
  // A stub that started would greet the loader here; the read timing out is the pass condition.
  auto hello = f.loader->ReadPacket(std::chrono::milliseconds(300));
  ASSERT_FALSE(hello);
  EXPECT_EQ(f.chip->mode(), sim::Mode::kHalted);
}

TEST(StubTest, ChipRefusesBadRamBlocks) {
  Fixture f({}, false);
  auto words = [](std::initializer_list<uint32_t> ws) {
    std::string out;
    for (uint32_t w : ws) out.append(reinterpret_cast<const char*>(&w), 4);
    return out;
  };
  // Opens a download of 8 bytes in two blocks of 4, so each data block must be exactly 4 bytes
  // with sequence numbers starting at 0.
  ASSERT_TRUE(f.loader->Check("enter RAM download mode", kMemBegin, words({8, 2, 4, 0x40380000}), 0,
                              0, std::chrono::seconds(1)));
  struct Case {
    std::string name;
    std::string payload;
    uint32_t checksum;
    std::string want;
  };
  // Each case breaks one rule: a zero checksum for "abcd", sequence 1 before block 0, a size field
  // of 3 for 4 bytes, and a 5-byte block where 4 are allowed.
  const Case cases[] = {
      {"checksum", words({4, 0, 0, 0}) + "abcd", 0, "failed to write to RAM (status 01 07)"},
      {"sequence", words({4, 1, 0, 0}) + "abcd", Checksum("abcd"),
       "failed to write to RAM (status 01 05)"},
      {"size field", words({3, 0, 0, 0}) + "abcd", Checksum("abcd"),
       "failed to write to RAM (status 01 05)"},
      {"block too big", words({5, 0, 0, 0}) + "abcde", Checksum("abcde"),
       "failed to write to RAM (status 01 05)"},
  };
  for (const Case& c : cases) {
    auto r = f.loader->Check("write to RAM", kMemData, c.payload, c.checksum, 0,
                             std::chrono::seconds(1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // The refused blocks left the expected sequence at 0, so a correct block 0 is still accepted.
  EXPECT_TRUE(f.loader->Check("write to RAM", kMemData, words({4, 0, 0, 0}) + "abcd",
                              Checksum("abcd"), 0, std::chrono::seconds(1)));
}

TEST(FlashSizeTest, ReadsTheJedecId) {
  struct Case {
    uint32_t flashId;
    int64_t size;
  };
  // A zero flashId leaves the simulator's default, expected to read back as 0x1740C8 and 8 MB.
  // 0xFF40C8 still succeeds but with size 0 rather than an error.
  const Case cases[] = {{0, 8 << 20}, {0x1640C8, 4 << 20}, {0xFF40C8, 0}};
  for (const Case& c : cases) {
    sim::ChipOptions o;
    o.flashId = c.flashId;
    Fixture f(o);
    auto info = f.loader->FlashSize();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->size, c.size);
    EXPECT_EQ(info->id, c.flashId ? c.flashId : 0x1740C8u);
  }
}

TEST(FlashSizeTest, Names) {
  EXPECT_EQ(SizeName(8388608), "8MB");
  EXPECT_EQ(SizeName(1048576), "1MB");
  // 1536000 is 1500 × 1024, which is not a whole number of megabytes, so the name falls back to
  // kilobytes.
  EXPECT_EQ(SizeName(1536000), "1500KB");
  EXPECT_EQ(SizeName(262144), "256KB");
  EXPECT_EQ(SizeName(0), "");
  EXPECT_EQ(SizeName(-5), "");
  // The low codes tested here equal log2 of their sizes (0x12 is 18, and 2^18 is 256 KB), the
  // higher ones do not, and 0x1D and 0x3B give 0.
  EXPECT_EQ(SizeOfCapacityCode(0x12), 256 << 10);
  EXPECT_EQ(SizeOfCapacityCode(0x17), 8 << 20);
  EXPECT_EQ(SizeOfCapacityCode(0x1C), int64_t{256} << 20);
  EXPECT_EQ(SizeOfCapacityCode(0x20), int64_t{64} << 20);
  EXPECT_EQ(SizeOfCapacityCode(0x22), int64_t{256} << 20);
  EXPECT_EQ(SizeOfCapacityCode(0x39), int64_t{32} << 20);
  EXPECT_EQ(SizeOfCapacityCode(0x1D), 0);
  EXPECT_EQ(SizeOfCapacityCode(0x3B), 0);
}

TEST(WriteFlashTest, WritesVerifiesAndReadsBack) {
  Fixture f;
  ASSERT_TRUE(f.loader->AttachFlash(8 << 20));
  std::string app = codeLike(100000, 1);
  std::string table = codeLike(3072, 2);
  std::vector<std::pair<int64_t, int64_t>> progress;
  // The segments are given out of address order; progress totals both, 100000 + 3072 = 103072.
  auto r = f.loader->WriteFlash({{0x10000, app}, {0x8000, table}}, [&](int64_t d, int64_t t) {
    progress.push_back({d, t});
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(f.chip->ReadFlash(0x10000, 100000), app);
  EXPECT_EQ(f.chip->ReadFlash(0x8000, 3072), table);
  // The rest of the erased sector is erased flash.
  EXPECT_EQ(f.chip->ReadFlash(0x8000 + 3072, 1024), std::string(1024, '\xFF'));
  ASSERT_FALSE(progress.empty());
  for (size_t i = 1; i < progress.size(); i++) EXPECT_GE(progress[i].first, progress[i - 1].first);
  // Progress reports uncompressed bytes, so it ends at exactly the combined segment size.
  EXPECT_EQ(progress.back(), std::make_pair(int64_t{103072}, int64_t{103072}));
  EXPECT_THAT(f.log, ::testing::Contains(HasSubstr("Hash of data at 0x00010000 verified")));
  EXPECT_THAT(f.log, ::testing::Contains(HasSubstr("Writing 100000 bytes at 0x00010000 (")));
  // Deflated writes end with one FLASH_DEFL_END after the last segment.
  EXPECT_EQ(f.chip->Commands().back(), kFlashDeflEnd);

  EXPECT_EQ(*f.loader->FlashMD5(0x10000, 100000), base::HexEncode(base::Md5(app)));
  std::vector<int64_t> acks;
  auto back = f.loader->ReadFlash(0x10000, 16384, [&](int64_t d, int64_t) { acks.push_back(d); });
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, app.substr(0, 16384));
  // A 16384-byte read is acknowledged in four 4096-byte steps, and the callback sees the running
  // total.
  EXPECT_THAT(acks, ElementsAre(4096, 8192, 12288, 16384));
  // A start and length that are not sector-aligned must still return exactly the requested bytes.
  auto odd = f.loader->ReadFlash(0x10000 + 7, 5000);
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(*odd, app.substr(7, 5000));
}

TEST(WriteFlashTest, RomFormsOfAttachAndMD5) {
  Fixture f({}, false);
  f.chip->WriteFlash(0x1000, "hello flash");
  ASSERT_TRUE(f.loader->AttachFlash(8 << 20));
  EXPECT_EQ(*f.loader->FlashMD5(0x1000, 11), base::HexEncode(base::Md5("hello flash")));
  // The ROM answers attach and MD5 itself, but reading and writing need the stub and fail with
  // these texts.
  auto r = f.loader->ReadFlash(0, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading flash needs the flasher stub");
  auto w = f.loader->WriteFlash({{0, "x"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "writing flash needs the flasher stub");
}

TEST(WriteFlashTest, RefusesSegmentsBeyondTheFlashBeforeSending) {
  Fixture f;
  ASSERT_TRUE(f.loader->AttachFlash(8 << 20));
  f.chip->ClearCommands();
  // 0x7FFFC0 + 100 = 0x800024, past the 0x800000 end of 8 MB.
  auto r = f.loader->WriteFlash({{0, "ok"}, {0x7FFFC0, std::string(100, 'x')}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "data at 0x7fffc0 does not fit in the 8MB flash");
  // The size check covers every segment before any command goes out, so even the valid first
  // segment is not written.
  EXPECT_TRUE(f.chip->Commands().empty());
}

TEST(WriteFlashTest, RetriesFailedBlocks) {
  std::string data = codeLike(120000, 3);  // several compressed blocks
  struct Case {
    int failTimes;
    bool ok;
  };
  // Block 1 fails failTimes times. With 2 failures the third attempt succeeds; with 3 the write
  // gives up.
  for (Case c : {Case{2, true}, Case{3, false}}) {
    sim::ChipOptions o;
    o.faults.failBlock = 1;
    o.faults.failTimes = c.failTimes;
    Fixture f(o);
    auto r = f.loader->WriteFlash({{0x20000, data}});
    int retries = 0;
    for (const auto& l : f.log)
      retries +=
          l.starts_with("Retrying block 1: failed to write compressed block 1 (status 01 c1)");
    // Both cases log exactly two retries, so a block gets three attempts in all.
    EXPECT_EQ(retries, 2) << c.failTimes;
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(f.chip->ReadFlash(0x20000, 120000), data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "failed to write compressed block 1 (status 01 c1)");
      ASSERT_TRUE(r.error().Is(kCommandFailed));
      ASSERT_NE(r.error().Data<CommandStatus>(), nullptr);
      // The error carries the raw status pair, and its second byte is the chip's error code.
      EXPECT_EQ(r.error().Data<CommandStatus>()->status[1], 0xC1);
    }
  }
}

TEST(WriteFlashTest, VerifyCatchesAWrongDigest) {
  sim::ChipOptions o;
  o.faults.wrongMD5 = true;
  Fixture f(o);
  auto r = f.loader->WriteFlash({{0x10000, "payload"}});
  ASSERT_FALSE(r);
  std::string local = base::HexEncode(base::Md5("payload"));
  EXPECT_THAT(r.error().text(), HasSubstr("verify at 0x10000 failed: flash MD5 "));
  EXPECT_THAT(r.error().text(), HasSubstr(", expected " + local));
}

TEST(WriteFlashTest, ADroppedLinkFailsTheWrite) {
  sim::ChipOptions o;
  // The simulator drops the link partway through a 200000-byte write; the port's I/O error reaches
  // the caller.
  o.faults.dropAfter = 30000;
  Fixture f(o);
  auto r = f.loader->WriteFlash({{0, codeLike(200000, 4)}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("Input/output error"));
}

// A re-install compares the device's flash with the image 64 KB at a time
// and writes only the runs of blocks that differ.
TEST(WriteChangedTest, WritesOnlyTheRunsOfBlocksThatDiffer) {
  constexpr uint32_t kAt = 0x10000, kBlock = 0x10000;
  // 5 × 65536 + 1000 = 328680 bytes starting at 0x10000, so the image covers six comparison
  // blocks, the last of them 1000 bytes.
  const std::string old = codeLike(5 * kBlock + 1000, 5);  // five blocks and a short one
  struct Case {
    const char* name;
    bool blank;                  // the device holds nothing yet
    std::vector<size_t> change;  // blocks of the image that differ from the device
    std::vector<std::string> writes;
  };
  // Block 3 starts at 0x10000 + 3 × 0x10000 = 0x40000. Blocks 1 and 2 are adjacent, so they form
  // one 131072-byte run at 0x20000, and block 5 is the 1000-byte tail at 0x60000.
  const Case cases[] = {
      {"same image", false, {}, {}},
      {"one block", false, {3}, {"Writing 65536 bytes at 0x00040000 ("}},
      {"neighbours make one run",
       false,
       {1, 2, 5},
       {"Writing 131072 bytes at 0x00020000 (", "Writing 1000 bytes at 0x00060000 ("}},
      {"blank device", true, {}, {"Writing 328680 bytes at 0x00010000 ("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.loader->AttachFlash(8 << 20));
    if (!c.blank) f.chip->WriteFlash(kAt, old);
    std::string image = old;
    // Changing byte 10 of a block is enough to change its digest; for block 5 that is offset
    // 327690, inside the tail.
    for (size_t b : c.change) image[b * kBlock + 10] ^= 0x5A;
    f.chip->ClearCommands();
    std::vector<int64_t> progress;
    auto r =
        f.loader->WriteChanged({{kAt, image}}, [&](int64_t d, int64_t) { progress.push_back(d); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(f.chip->ReadFlash(kAt, image.size()), image);
    std::vector<std::string> writes;
    for (const auto& l : f.log) {
      if (l.starts_with("Writing ")) writes.push_back(l.substr(0, l.find('(') + 1));
    }
    EXPECT_EQ(writes, c.writes);
    int64_t written = 0;
    // "Writing " is 8 characters, so the number after it is the byte count of the run.
    for (const auto& w : writes) written += std::stoll(w.substr(8));
    // For "same image" this reads "Skipped 328680 of 328680 bytes".
    EXPECT_THAT(f.log,
                ::testing::Contains(fmt::format("Skipped {} of {} bytes already on the device",
                                                image.size() - written, image.size())));
    // One digest per block and no data for the blocks already there.
    auto ops = f.chip->Commands();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kFlashDeflBegin), std::ssize(c.writes));
    // All the runs share a single FLASH_DEFL_END, and there is none when nothing is written.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kFlashDeflEnd), c.writes.empty() ? 0 : 1);
    // Six blocks need six comparison digests, and any writes add verification digests on top.
    EXPECT_GE(std::count(ops.begin(), ops.end(), kSpiFlashMD5), 6);
    ASSERT_FALSE(progress.empty());
    // Progress counts skipped bytes as well, so it always ends at the image size.
    EXPECT_EQ(progress.back(), std::ssize(image));
  }
}

TEST(WriteChangedTest, FailuresAsWriteFlash) {
  {
    Fixture f;
    ASSERT_TRUE(f.loader->AttachFlash(8 << 20));
    f.chip->ClearCommands();
    auto r = f.loader->WriteChanged({{0, "ok"}, {0x7FFFC0, std::string(100, 'x')}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "data at 0x7fffc0 does not fit in the 8MB flash");
    EXPECT_TRUE(f.chip->Commands().empty());
  }
  {
    // Digests that never match: every block is written, and the written
    // data still fails its verification.
    sim::ChipOptions o;
    o.faults.wrongMD5 = true;
    Fixture f(o);
    auto r = f.loader->WriteChanged({{0x10000, "payload"}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("verify at 0x10000 failed: flash MD5 "));
  }
  {
    // The link dies before the first digest: nothing is written blindly.
    Fixture f;
    sim::Faults dead;
    // Faults set after the fixture is built; dropAfter 0 cuts the link at the next command.
    dead.dropAfter = 0;
    f.chip->SetFaults(dead);
    auto r = f.loader->WriteChanged({{0x10000, "payload"}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("compare at 0x10000: calculate MD5: "));
    auto ops = f.chip->Commands();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), kFlashDeflBegin), 0);
  }
}

TEST(ReadFlashTest, ShortPacketIsACorruptRead) {
  // A stub that answers READ_FLASH and then sends 904 bytes of a 5000-byte
  // read is out of step.
  struct ShortPort : Port {
    // Bytes the next Read calls hand out, in order; Read returns up to the buffer size and removes
    // what it returned.
    std::string pending;
    int BaudRate() const override { return 115200; }
    base::Status Close() override { return {}; }
    bool DTR() const override { return false; }
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      size_t n = std::min(buf.size(), pending.size());
      std::memcpy(buf.data(), pending.data(), n);
      pending.erase(0, n);
      return n;
    }
    base::Status ResetInputBuffer() override { return {}; }
    base::Status SetBaudRate(int) override { return {}; }
    base::Status SetDTR(bool) override { return {}; }
    base::Status SetRTS(bool) override { return {}; }
    base::Status SetReadTimeout(std::chrono::milliseconds) override { return {}; }
    // Writes are accepted and discarded; the replies are fed in through pending.
    base::Result<size_t> Write(std::string_view) override { return size_t{0}; }
  };
  auto* port = new ShortPort;
  // A Loader with no log function; Logf skips logging when log is empty.
  Loader l{std::unique_ptr<Port>(port)};
  // A stub-style sync reply marks the stub as running.
  port->pending = std::string("\xC0\x01\x08\x02\x00\x00\x00\x00\x00\x00\x00\xC0", 12);
  ASSERT_TRUE(l.Connect({}, 1));
  ASSERT_TRUE(l.RunsStub());
  port->pending = std::string("\xC0\x01\xD2\x02\x00\x00\x00\x00\x00\x00\x00\xC0", 12) + "\xC0" +
                  std::string(904, 'a') + "\xC0";
  // The first packet is expected to carry 0x1000 = 4096 bytes, and the 904 delivered print as
  // 0x388.
  auto r = l.ReadFlash(0, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "corrupt read: expected 0x1000 bytes, got 0x388");
}

TEST(BaudTest, ChangesTheRateOnBothEnds) {
  for (bool stub : {false, true}) {
    Fixture f({}, stub);
    // Checked from both the ROM and the stub, since either may be the one answering.
    ASSERT_TRUE(f.loader->ChangeBaud(460800));
    EXPECT_EQ(f.loader->port().BaudRate(), 460800);
    EXPECT_EQ(f.chip->Baud(), 460800);
    // A register read after the change shows both ends now talk at 460800.
    EXPECT_TRUE(f.loader->ReadReg(0x40001000));
  }
}

TEST(ResetTest, HardAndWatchdogResetsLeaveTheLoader) {
  {
    Fixture f;
    // HardReset returns nothing, so the test waits and then checks the chip's mode.
    f.loader->HardReset();
    // The boot pin is sampled shortly after the reset line is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.chip->mode(), sim::Mode::kFirmware);
  }
  {
    Fixture f;
    // After the watchdog reset the chip runs firmware, so a 100 ms ROM command gets no answer.
    ASSERT_TRUE(f.loader->WatchdogReset());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.chip->mode(), sim::Mode::kFirmware);
    // The ROM is gone.
    EXPECT_FALSE(
        f.loader->Command(kReadReg, std::string(4, '\0'), 0, std::chrono::milliseconds(100)));
  }
}

TEST(CompressTest, UncompressedPerBlock) {
  std::string data = codeLike(300000, 5);
  // compress2 needs an output buffer of at least compressBound bytes; cap is then shrunk to the
  // compressed size.
  uLongf cap = compressBound(static_cast<uLong>(data.size()));
  std::string z(cap, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &cap,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
            Z_OK);
  z.resize(cap);
  // Returns the cumulative uncompressed byte count reached after each 16384-byte block of
  // compressed data.
  auto per = UncompressedPerBlock(z, 16384);
  ASSERT_TRUE(per) << per.error().text();
  // One entry per block, rounding up: (size + 16383) / 16384.
  ASSERT_EQ(per->size(), (z.size() + 16383) / 16384);
  ASSERT_GE(per->size(), 3u);
  for (size_t i = 1; i < per->size(); i++) EXPECT_GT((*per)[i], (*per)[i - 1]);
  EXPECT_GT((*per)[0], 16384);  // a compressed block yields more than its size
  EXPECT_EQ(per->back(), 300000);
  // A truncated stream followed by junk bytes cannot be inflated, so the helper returns an error.
  EXPECT_FALSE(UncompressedPerBlock(z.substr(0, 5000) + std::string(100, '\x7f'), 16384));
}

}  // namespace
}  // namespace esp
