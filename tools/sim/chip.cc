// The simulated ESP32-C3: ROM loader, flasher stub, registers and resets.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "base/crypto.h"
#include "base/file.h"
#include "esp/loader.h"
#include "sim.h"

namespace sim {
namespace {

// The flasher stubs this chip runs, known by the digests of their code and
// data and their load addresses: the ESP32-C3 stubs of the npm package
// esptool-js 0.7.0 and 0.5.7.
struct KnownStub {
  uint32_t entry;
  uint32_t textStart;
  std::string_view textSHA256;
  uint32_t dataStart;
  std::string_view dataSHA256;
};
constexpr KnownStub kKnownStubs[] = {
    {0x40380E9A, 0x40380000, "c06cc1a34a02d8f8755692cf89843b388978d19a255b0d9c26b10a0f41a90ffb",
     0x3FC96D68, "2cb1bc0835895d6818c8c2c6a32dacd248f8b78b0cd0a8dc500c7f1c300ec979"},
    {0x403806D0, 0x40380000, "9b8c66b2975c18c28464869050541b847e683fe0b5345b3163176ee55c7372f7",
     0x3FC96BB4, "d8a11ba0605663eda7b3f00331ff62d904762faf91507fdfbe25ca539b1ba214"},
};

// Status error bytes of the ROM and of the stub.
constexpr uint8_t kRomInvalidMessage = 0x05;
constexpr uint8_t kRomFailedToAct = 0x06;
constexpr uint8_t kRomInvalidCrc = 0x07;
constexpr uint8_t kRomDeflateError = 0x0B;
constexpr uint8_t kStubBadDataLen = 0xC0;
constexpr uint8_t kStubBadChecksum = 0xC1;
constexpr uint8_t kStubBadBlockSize = 0xC2;
constexpr uint8_t kStubFailedSpiOp = 0xC4;
constexpr uint8_t kStubNotInFlashMode = 0xC6;
constexpr uint8_t kStubInflateError = 0xC7;
constexpr uint8_t kStubNotEnoughData = 0xC8;
constexpr uint8_t kStubTooMuchData = 0xC9;
constexpr uint8_t kStubNotImplemented = 0xFF;

constexpr uint32_t kSyncValue = 0x20120707;
constexpr uint32_t kSector = 4096;

constexpr uint32_t kSpiCmd = 0x60002000;
constexpr uint32_t kSpiUser2 = 0x60002020;
constexpr uint32_t kSpiMisoLen = 0x60002028;
constexpr uint32_t kSpiW0 = 0x60002058;
constexpr uint32_t kRtcWdtConfig0 = 0x60008090;
constexpr uint32_t kRtcWdtConfig1 = 0x60008094;
constexpr uint32_t kRtcWdtProtect = 0x600080A8;
constexpr uint32_t kSwdConfig = 0x600080AC;
constexpr uint32_t kSwdProtect = 0x600080B0;
constexpr uint32_t kRtcWdtKey = 0x50D83AA1;
constexpr uint32_t kSwdKey = 0x8F1D312A;

// How long after the reset line is released the chip samples its boot pin.
constexpr milliseconds kBootSample{30};

uint32_t word(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

void putWord(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string slip(std::string_view packet) {
  std::string out(1, '\xC0');
  for (char c : packet) {
    if (c == '\xC0') {
      out += "\xDB\xDC";
    } else if (c == '\xDB') {
      out += "\xDB\xDD";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\xC0');
  return out;
}

uint32_t magicFor(uint32_t chipId) {
  switch (chipId) {
    case 2:
      return 0x000007C6;
    case 5:
      return 0x1B31506F;
    case 12:
      return 0x6F51306F;
    case 13:
      return 0x2CE0806F;
    case 16:
      return 0xD7B73E80;
    default:
      return 0;
  }
}

bool inRam(uint32_t addr, uint32_t size) {
  auto within = [&](uint32_t lo, uint32_t hi) {
    return addr >= lo && addr <= hi && size <= hi - addr;
  };
  return within(0x3FC80000, 0x3FCE0000) || within(0x40380000, 0x403E0000);
}

}  // namespace

struct Chip::State {
  // Flash: either a private buffer or a shared mapping of the flash file.
  std::vector<uint8_t> buffer;
  uint8_t* flash = nullptr;
  size_t flashSize = 0;
  void* mapping = nullptr;

  Mode mode = Mode::kDownload;
  int baud = 115200;
  int resets = 0;
  // Output for the host, in pieces sent at one baud rate each.
  std::vector<std::pair<int, std::string>> out;
  // Output held back until the flash is done: (release time, baud, bytes).
  struct Held {
    Clock::time_point at;
    int baud;
    std::string bytes;
  };
  std::vector<Held> held;
  Clock::time_point flashFreeAt{};    // the flash finishes its erase and writes then
  int spiBusyPolls = 0;               // reads of the command register still busy
  std::optional<uint32_t> spiResult;  // W0 once the user command completes
  bool attached = false;              // SPI_ATTACH seen (the stub attaches by itself)
  uint64_t paramSize = 0;             // flash size from SPI_SET_PARAMS; 0 the chip's
  std::vector<uint8_t> commands;

  // SLIP decoder.
  bool inFrame = false;
  bool escape = false;
  std::string frame;

  // Control lines.
  bool dtr = false, rts = false;
  bool bootLatch = false;           // the boot pin was held low since the lines were idle
  bool pendingBoot = false;         // released; the boot pin is sampled until...
  Clock::time_point sampleUntil{};  // ...this time
  Clock::time_point downloadAt{};   // firmware returns to download mode then (if set)
  Clock::time_point watchdogAt{};   // the RTC watchdog fires then (if set)

  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, std::string> ram;  // load address -> bytes written there
  struct MemLoad {
    uint32_t addr = 0, size = 0, blocks = 0, blockSize = 0, seq = 0;
  };
  std::optional<MemLoad> mem;

  struct Deflate {
    uint32_t offset = 0, size = 0, blocks = 0, blockSize = 0, seq = 0, written = 0;
    z_stream z{};
    bool done = false;
  };
  std::unique_ptr<Deflate> defl;
  std::map<uint32_t, int> blockFailures;
  int readFailures = 0;

  struct Reading {
    uint32_t offset = 0, size = 0, packet = 0, inFlight = 0, sent = 0, acked = 0;
  };
  std::optional<Reading> reading;

  int64_t linkBytes = 0;
  bool dropped = false;
  Faults faults;

  ~State() { endDeflate(); }
  void endDeflate() {
    if (defl) inflateEnd(&defl->z);
    defl.reset();
  }
};

namespace {

class Engine {
 public:
  Engine(const Options& o, Chip::State& s) : o_(o), s_(s) {}

  bool stub() const { return s_.mode == Mode::kStub; }

  void advance(Clock::time_point now) {
    if (s_.pendingBoot && now > s_.sampleUntil) {
      s_.pendingBoot = false;
      boot(false);
    }
    if (s_.watchdogAt != Clock::time_point{} && now >= s_.watchdogAt) {
      s_.watchdogAt = {};
      s_.resets++;
      boot(s_.dtr && !s_.rts);  // the boot pin is sampled again
    }
    if (s_.downloadAt != Clock::time_point{} && now >= s_.downloadAt) {
      s_.downloadAt = {};
      boot(true, /*powerOn=*/true);
    }
  }

  void lines(bool dtr, bool rts) {
    auto now = Clock::now();
    advance(now);
    bool wasReset = s_.rts && !s_.dtr;
    s_.dtr = dtr;
    s_.rts = rts;
    bool bootLow = dtr && !rts;
    if (bootLow) s_.bootLatch = true;
    bool reset = rts && !dtr;
    if (s_.pendingBoot && !reset && bootLow) {
      s_.pendingBoot = false;
      boot(true);
    }
    if (!wasReset && reset) {
      s_.mode = Mode::kHalted;
      s_.pendingBoot = false;
      s_.resets++;
    } else if (wasReset && !reset) {
      if (s_.bootLatch || bootLow) {
        boot(true);
      } else {
        s_.pendingBoot = true;
        s_.sampleUntil = now + kBootSample;
      }
    }
    if (!dtr && !rts) s_.bootLatch = false;
  }

  void receive(std::string_view bytes) {
    advance(Clock::now());
    for (char c : bytes) {
      uint8_t b = static_cast<uint8_t>(c);
      if (!s_.inFrame) {
        if (b == 0xC0) {
          s_.inFrame = true;
          s_.escape = false;
          s_.frame.clear();
        }
        continue;
      }
      if (s_.escape) {
        s_.escape = false;
        if (b == 0xDC) {
          s_.frame.push_back('\xC0');
        } else if (b == 0xDD) {
          s_.frame.push_back('\xDB');
        } else {
          s_.inFrame = false;  // a broken frame is dropped
        }
        continue;
      }
      if (b == 0xDB) {
        s_.escape = true;
      } else if (b == 0xC0) {
        if (s_.frame.empty()) continue;
        s_.inFrame = false;
        std::string packet = std::move(s_.frame);
        s_.frame.clear();
        packetIn(packet);
      } else {
        s_.frame.push_back(c);
      }
    }
  }

 private:
  // ---- Resets ----
  // A reset into the loader or the firmware; `powerOn` for a plug-in with
  // BOOT held rather than a reset of a powered chip.
  void boot(bool download, bool powerOn = false) {
    if (s_.faults.resetFails) download = true;
    s_.mem.reset();
    s_.endDeflate();
    s_.reading.reset();
    s_.ram.clear();
    s_.regs.clear();
    s_.watchdogAt = {};
    s_.flashFreeAt = {};
    s_.held.clear();
    s_.spiBusyPolls = 0;
    s_.spiResult.reset();
    s_.attached = false;
    s_.paramSize = 0;
    s_.baud = 115200;
    s_.inFrame = s_.escape = false;
    s_.frame.clear();
    if (download) {
      s_.mode = Mode::kDownload;
      if (!o_.usbJtag) emit("ESP-ROM:esp32c3\r\nboot:0x0 (DOWNLOAD)\r\nwaiting for download\r\n");
      if (o_.usbJtag && !powerOn && o_.bootWatchdog.count() > 0) {
        // The RTC watchdog survives a reset of the powered chip and keeps
        // running in this mode.
        s_.regs[kRtcWdtConfig0] = 0x80000000u;
        s_.watchdogAt = Clock::now() + o_.bootWatchdog;
      }
    } else {
      s_.mode = Mode::kFirmware;
      emit("kestrel: firmware starting\r\n");
      if (o_.returnToDownload.count() > 0) s_.downloadAt = Clock::now() + o_.returnToDownload;
    }
  }

  // ---- Replies ----
  void reply(uint8_t op, uint32_t value, std::string_view result, uint8_t status = 0,
             uint8_t error = 0) {
    std::string p;
    p.push_back(0x01);
    p.push_back(static_cast<char>(op));
    size_t len = result.size() + (stub() ? 2 : 4);
    p.push_back(static_cast<char>(len & 0xFF));
    p.push_back(static_cast<char>(len >> 8));
    putWord(p, value);
    p.append(result);
    p.push_back(static_cast<char>(status));
    p.push_back(static_cast<char>(error));
    if (!stub()) p.append(2, '\0');
    emit(slip(p));
  }
  void ok(uint8_t op, std::string_view result = {}, uint32_t value = 0) {
    reply(op, value, result);
  }
  void fail(uint8_t op, uint8_t romError, uint8_t stubError) {
    reply(op, 0, {}, 1, stub() ? stubError : romError);
  }
  void raw(std::string_view packet) { emit(slip(packet)); }
  void emit(std::string bytes) {
    auto now = Clock::now();
    if (o_.timing && (!s_.held.empty() || now < s_.flashFreeAt)) {
      // Behind a busy flash, and in order behind what is already held.
      auto at = std::max(s_.flashFreeAt, s_.held.empty() ? now : s_.held.back().at);
      s_.held.push_back({at, s_.baud, std::move(bytes)});
      return;
    }
    if (!s_.out.empty() && s_.out.back().first == s_.baud) {
      s_.out.back().second += bytes;
    } else {
      s_.out.emplace_back(s_.baud, std::move(bytes));
    }
  }

  // ---- Requests ----
  void packetIn(std::string_view p) {
    if (s_.faults.mute) return;
    if (s_.mode != Mode::kDownload && s_.mode != Mode::kStub) return;
    if (s_.reading) {
      readAck(p);
      return;
    }
    if (p.size() < 8 || p[0] != 0x00) return;
    uint8_t op = static_cast<uint8_t>(p[1]);
    size_t len =
        static_cast<uint8_t>(p[2]) | (static_cast<size_t>(static_cast<uint8_t>(p[3])) << 8);
    uint32_t checksum = word(p, 4);
    std::string_view payload = p.substr(8);
    s_.commands.push_back(op);
    if (len != payload.size()) return fail(op, kRomInvalidMessage, kStubBadDataLen);
    switch (op) {
      case esp::kSync:
        return sync(payload);
      case esp::kReadReg:
        return readReg(payload);
      case esp::kWriteReg:
        return writeReg(payload);
      case esp::kMemBegin:
        return memBegin(payload);
      case esp::kMemData:
        return memData(payload, checksum);
      case esp::kMemEnd:
        return memEnd(payload);
      case esp::kSpiAttach:
        return spiAttach(payload);
      case esp::kSpiSetParams:
        return setParams(payload);
      case esp::kSpiFlashMD5:
        return flashMD5(payload);
      case esp::kGetSecurityInfo:
        return securityInfo(payload);
      case esp::kChangeBaudrate:
        return changeBaud(payload);
      case esp::kFlashDeflBegin:
        return deflBegin(payload);
      case esp::kFlashDeflData:
        return deflData(payload, checksum);
      case esp::kFlashDeflEnd:
        return deflEnd(payload);
      case esp::kReadFlash:
        if (stub()) return readFlash(payload);
        break;
      default:
        break;
    }
    // The ROM rejects what it does not know with an "invalid message" reply
    // that does not echo the opcode; the stub answers "not implemented".
    if (stub()) return reply(op, 0, {}, 1, kStubNotImplemented);
    reply(0x00, 0, {}, 1, kRomInvalidMessage);
  }

  bool expectLength(uint8_t op, std::string_view payload, size_t n) {
    if (payload.size() == n) return true;
    fail(op, kRomInvalidMessage, kStubBadDataLen);
    return false;
  }

  void sync(std::string_view payload) {
    std::string want = "\x07\x07\x12\x20";
    want.append(32, '\x55');
    if (payload != want) return fail(esp::kSync, kRomInvalidMessage, kStubBadDataLen);
    if (stub()) return ok(esp::kSync, {}, 0);
    for (int i = 0; i < 8; i++) ok(esp::kSync, {}, kSyncValue);
  }

  uint32_t reg(uint32_t addr) {
    switch (addr) {
      case 0x40001000:
        return magicFor(o_.chipId);
      case 0x60008844:
        return (uint32_t{o_.mac[2]} << 24) | (uint32_t{o_.mac[3]} << 16) |
               (uint32_t{o_.mac[4]} << 8) | o_.mac[5];
      case 0x60008848:
        return (uint32_t{o_.mac[0]} << 8) | o_.mac[1];
      case 0x60008838:
        return o_.secureBoot ? (1u << 20) : 0;
      case 0x60008834:
        return o_.flashEncryption ? (1u << 18) : 0;
      case kSpiCmd:
        return s_.spiBusyPolls > 0 ? 1u << 18 : 0;  // bit 18: the user command runs
      case kSpiW0:
        // Until the command is seen complete, what the register held before.
        return s_.regs[kSpiW0];
      default: {
        auto it = s_.regs.find(addr);
        return it == s_.regs.end() ? 0 : it->second;
      }
    }
  }

  void finishSpi() {
    if (s_.spiResult) s_.regs[kSpiW0] = *s_.spiResult;
    s_.spiResult.reset();
  }

  uint32_t flashId() const {
    if (o_.flashId != 0) return o_.flashId;
    int log2 = std::bit_width(static_cast<uint64_t>(s_.flashSize)) - 1;
    return 0x40C8u | (static_cast<uint32_t>(0x12 + log2 - 18) << 16);
  }

  void setReg(uint32_t addr, uint32_t value) {
    if ((addr == kRtcWdtConfig0 || addr == kRtcWdtConfig1) && reg(kRtcWdtProtect) != kRtcWdtKey) {
      return;  // write-protected
    }
    if (addr == kSwdConfig && reg(kSwdProtect) != kSwdKey) return;
    s_.regs[addr] = value;
    if (addr == kSpiCmd && (value & (1u << 18))) {
      uint8_t cmd = static_cast<uint8_t>(reg(kSpiUser2) & 0xFF);
      uint32_t bits = reg(kSpiMisoLen) + 1;
      uint32_t result = cmd == 0x9F ? flashId() : 0xFFFFFFFF;
      s_.spiResult = bits >= 32 ? result : result & ((1u << bits) - 1);
      s_.regs[kSpiCmd] = 0;
      s_.spiBusyPolls = o_.timing ? 1 : 0;
      if (s_.spiBusyPolls == 0) finishSpi();
    }
    if (addr == kRtcWdtConfig0) {
      if (value & 0x80000000u) {
        // Stage 0 timeout in cycles of the 136 kHz slow clock.
        auto cycles = std::max<uint32_t>(reg(kRtcWdtConfig1), 1);
        s_.watchdogAt = Clock::now() + std::chrono::nanoseconds(uint64_t{cycles} * 7353);
      } else {
        s_.watchdogAt = {};
      }
    }
  }

  void readReg(std::string_view payload) {
    if (!expectLength(esp::kReadReg, payload, 4)) return;
    uint32_t addr = word(payload, 0);
    uint32_t value = reg(addr);
    if (addr == kSpiCmd) {
      if (s_.spiBusyPolls > 0) {
        s_.spiBusyPolls--;
      } else {
        finishSpi();
      }
    }
    ok(esp::kReadReg, {}, value);
  }

  void writeReg(std::string_view payload) {
    // The ROM takes one write; the stub any number.
    bool good = stub() ? (!payload.empty() && payload.size() % 16 == 0) : payload.size() == 16;
    if (!good) return fail(esp::kWriteReg, kRomInvalidMessage, kStubBadDataLen);
    for (size_t at = 0; at < payload.size(); at += 16) {
      uint32_t addr = word(payload, at), value = word(payload, at + 4),
               mask = word(payload, at + 8);
      setReg(addr, (reg(addr) & ~mask) | (value & mask));
    }
    ok(esp::kWriteReg);
  }

  bool knownStub(uint32_t entry) {
    auto digest = [](std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); };
    for (const KnownStub& k : kKnownStubs) {
      if (entry != k.entry) continue;
      auto text = s_.ram.find(k.textStart);
      auto data = s_.ram.find(k.dataStart);
      if (text == s_.ram.end() || data == s_.ram.end()) continue;
      if (digest(text->second) == k.textSHA256 && digest(data->second) == k.dataSHA256) {
        return true;
      }
    }
    return false;
  }

  void memBegin(std::string_view payload) {
    if (!expectLength(esp::kMemBegin, payload, 16)) return;
    Chip::State::MemLoad m{word(payload, 12), word(payload, 0), word(payload, 4), word(payload, 8),
                           0};
    if (m.blockSize == 0 || uint64_t{m.blocks} * m.blockSize < m.size || !inRam(m.addr, m.size)) {
      return fail(esp::kMemBegin, kRomFailedToAct, kStubBadBlockSize);
    }
    s_.mem = m;
    s_.ram[m.addr].clear();
    ok(esp::kMemBegin);
  }

  void memData(std::string_view payload, uint32_t checksum) {
    if (payload.size() < 16) return fail(esp::kMemData, kRomInvalidMessage, kStubBadDataLen);
    std::string_view data = payload.substr(16);
    if (!s_.mem) return fail(esp::kMemData, kRomFailedToAct, kStubNotInFlashMode);
    auto& m = *s_.mem;
    std::string& dest = s_.ram[m.addr];
    if (word(payload, 0) != data.size() || data.size() > m.blockSize || word(payload, 4) != m.seq ||
        dest.size() + data.size() > m.size) {
      return fail(esp::kMemData, kRomInvalidMessage, kStubBadDataLen);
    }
    if (esp::Checksum(data) != checksum)
      return fail(esp::kMemData, kRomInvalidCrc, kStubBadChecksum);
    dest.append(data);
    m.seq++;
    ok(esp::kMemData);
  }

  void memEnd(std::string_view payload) {
    if (!expectLength(esp::kMemEnd, payload, 8)) return;
    uint32_t flag = word(payload, 0), entry = word(payload, 4);
    s_.mem.reset();
    ok(esp::kMemEnd);
    if (flag != 0) return;
    // Only a known stub, loaded whole at its addresses, runs as the stub;
    // any other code "crashes" until the next reset.
    bool isStub = knownStub(entry);
    s_.ram.clear();
    if (!isStub) {
      s_.mode = Mode::kHalted;
      return;
    }
    s_.mode = Mode::kStub;
    s_.attached = true;
    raw("OHAI");
  }

  void spiAttach(std::string_view payload) {
    if (!expectLength(esp::kSpiAttach, payload, stub() ? 4 : 8)) return;
    s_.attached = true;
    ok(esp::kSpiAttach);
  }

  // id, total size, block size, sector size, page size, status mask: the
  // size bounds every later flash operation.
  void setParams(std::string_view payload) {
    if (!expectLength(esp::kSpiSetParams, payload, 24)) return;
    uint32_t size = word(payload, 4);
    if (size == 0) return fail(esp::kSpiSetParams, kRomInvalidMessage, kStubBadDataLen);
    s_.paramSize = size;
    ok(esp::kSpiSetParams);
  }

  // The flash as the loader sees it: the size given by SPI_SET_PARAMS, if
  // any, within the real chip.
  uint64_t flashLimit() const {
    return s_.paramSize != 0 ? std::min<uint64_t>(s_.paramSize, s_.flashSize) : s_.flashSize;
  }

  bool inFlash(uint64_t offset, uint64_t size) const {
    return offset <= flashLimit() && size <= flashLimit() - offset;
  }

  // The ROM reaches the flash only after SPI_ATTACH; the stub attaches it
  // when it starts.
  bool flashReady(uint8_t op) {
    if (stub() || s_.attached) return true;
    fail(op, kRomFailedToAct, kStubFailedSpiOp);
    return false;
  }

  // Erasing and programming `bytes` keep the flash busy: about 2.3 us a
  // byte to erase in 64 KB blocks and 0.5 ms to program each 256-byte page.
  void busyFor(uint64_t eraseBytes, uint64_t programBytes) {
    if (!o_.timing) return;
    auto cost = std::chrono::microseconds(eraseBytes * 150000 / 65536 + programBytes * 500 / 256);
    s_.flashFreeAt = std::max(s_.flashFreeAt, Clock::now()) + cost;
  }

  // Digesting `bytes` of flash keeps the chip busy: about 10 ms a 64 KB
  // block, reading the flash over dual SPI at 40 MHz and hashing it in
  // software.
  void readFor(uint64_t bytes) {
    if (!o_.timing) return;
    auto cost = std::chrono::nanoseconds(bytes * 150);
    s_.flashFreeAt = std::max(s_.flashFreeAt, Clock::now()) + cost;
  }

  void flashMD5(std::string_view payload) {
    if (!expectLength(esp::kSpiFlashMD5, payload, 16)) return;
    if (!flashReady(esp::kSpiFlashMD5)) return;
    uint32_t offset = word(payload, 0), size = word(payload, 4);
    if (!inFlash(offset, size)) return fail(esp::kSpiFlashMD5, kRomFailedToAct, kStubFailedSpiOp);
    auto digest = base::Md5(std::string_view(reinterpret_cast<char*>(s_.flash) + offset, size));
    if (s_.faults.wrongMD5) digest[15] ^= 1;
    readFor(size);
    std::string d(reinterpret_cast<const char*>(digest.data()), digest.size());
    ok(esp::kSpiFlashMD5, stub() ? d : base::HexEncode(d));
  }

  void securityInfo(std::string_view payload) {
    if (!expectLength(esp::kGetSecurityInfo, payload, 0)) return;
    std::string r;
    putWord(r, o_.secureBoot ? 1 : 0);        // flags
    r.push_back(o_.flashEncryption ? 1 : 0);  // flash encryption counter
    r.append(7, '\0');                        // key purposes
    putWord(r, o_.chipId);                    // chip id
    putWord(r, 0);                            // eco / api version
    ok(esp::kGetSecurityInfo, r);
  }

  void changeBaud(std::string_view payload) {
    if (!expectLength(esp::kChangeBaudrate, payload, 8)) return;
    uint32_t rate = word(payload, 0);
    if (rate < 300 || rate > 5000000) {
      return fail(esp::kChangeBaudrate, kRomInvalidMessage, kStubBadDataLen);
    }
    ok(esp::kChangeBaudrate);
    s_.baud = static_cast<int>(rate);
  }

  void deflBegin(std::string_view payload) {
    if (payload.size() != 16 && payload.size() != 20) {
      return fail(esp::kFlashDeflBegin, kRomInvalidMessage, kStubBadDataLen);
    }
    uint32_t size = word(payload, 0), blocks = word(payload, 4), blockSize = word(payload, 8),
             offset = word(payload, 12);
    if (blockSize == 0 || blockSize > 0x10000 || blocks == 0) {
      return fail(esp::kFlashDeflBegin, kRomInvalidMessage, kStubBadBlockSize);
    }
    if (!flashReady(esp::kFlashDeflBegin)) return;
    // Erasing works on whole sectors from a sector boundary.
    uint64_t erase = (uint64_t{size} + kSector - 1) / kSector * kSector;
    if (offset % kSector != 0 || !inFlash(offset, erase)) {
      return fail(esp::kFlashDeflBegin, kRomFailedToAct, kStubFailedSpiOp);
    }
    s_.endDeflate();
    auto d = std::make_unique<Chip::State::Deflate>();
    d->offset = offset;
    d->size = size;
    d->blocks = blocks;
    d->blockSize = blockSize;
    if (inflateInit(&d->z) != Z_OK)
      return fail(esp::kFlashDeflBegin, kRomFailedToAct, kStubFailedSpiOp);
    s_.defl = std::move(d);
    std::memset(s_.flash + offset, 0xFF, erase);
    // The ROM erases the whole region before it answers; the stub erases as
    // the data comes.
    if (!stub()) busyFor(erase, 0);
    ok(esp::kFlashDeflBegin);
  }

  void deflData(std::string_view payload, uint32_t checksum) {
    constexpr uint8_t op = esp::kFlashDeflData;
    if (payload.size() < 16) return fail(op, kRomInvalidMessage, kStubBadDataLen);
    if (!s_.defl) return fail(op, kRomFailedToAct, kStubNotInFlashMode);
    auto& d = *s_.defl;
    std::string_view data = payload.substr(16);
    uint32_t seq = word(payload, 4);
    if (word(payload, 0) != data.size() || data.size() > d.blockSize) {
      return fail(op, kRomInvalidMessage, kStubBadDataLen);
    }
    if (seq != d.seq || seq >= d.blocks) return fail(op, kRomInvalidMessage, kStubBadDataLen);
    if (esp::Checksum(data) != checksum) return fail(op, kRomInvalidCrc, kStubBadChecksum);
    if (static_cast<int>(seq) == s_.faults.failBlock &&
        s_.blockFailures[seq] < s_.faults.failTimes) {
      s_.blockFailures[seq]++;
      return fail(op, kRomInvalidCrc, kStubBadChecksum);
    }
    const uint32_t writtenBefore = d.written;
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    d.z.avail_in = static_cast<uInt>(data.size());
    unsigned char chunk[16384];
    while (!d.done) {
      d.z.next_out = chunk;
      d.z.avail_out = sizeof chunk;
      int r = inflate(&d.z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        return fail(op, kRomDeflateError, kStubInflateError);
      }
      size_t produced = sizeof chunk - d.z.avail_out;
      if (produced > d.size - d.written) return fail(op, kRomDeflateError, kStubTooMuchData);
      std::memcpy(s_.flash + d.offset + d.written, chunk, produced);
      d.written += static_cast<uint32_t>(produced);
      if (r == Z_STREAM_END) d.done = true;
      // Done with this block once the input is used up and zlib holds no
      // more output for us.
      if (r == Z_BUF_ERROR || (d.z.avail_in == 0 && d.z.avail_out != 0)) break;
    }
    d.seq++;
    uint64_t produced = d.written - writtenBefore;
    if (stub()) {
      // The stub acknowledges a block as soon as it has it and writes it
      // while the next one comes.
      ok(op);
      busyFor(produced, produced);
    } else {
      busyFor(0, produced);
      ok(op);
    }
  }

  void deflEnd(std::string_view payload) {
    constexpr uint8_t op = esp::kFlashDeflEnd;
    if (!expectLength(op, payload, 4)) return;
    if (!s_.defl) return fail(op, kRomFailedToAct, kStubNotInFlashMode);
    bool complete = s_.defl->written == s_.defl->size;
    s_.endDeflate();
    if (!complete) return fail(op, kRomFailedToAct, kStubNotEnoughData);
    ok(op);
    if (word(payload, 0) == 0) boot(false);  // 0: leave the loader and run the firmware
  }

  void readFlash(std::string_view payload) {
    constexpr uint8_t op = esp::kReadFlash;
    if (!expectLength(op, payload, 16)) return;
    Chip::State::Reading r{
        word(payload, 0), word(payload, 4), word(payload, 8), word(payload, 12), 0, 0};
    if (r.packet == 0 || r.packet > 0x4000 || r.inFlight == 0) {
      return fail(op, kRomInvalidMessage, kStubBadBlockSize);
    }
    if (!inFlash(r.offset, r.size)) return fail(op, kRomFailedToAct, kStubFailedSpiOp);
    const Faults& f = s_.faults;
    if (f.unreadableAt >= r.offset && f.unreadableAt < int64_t{r.offset} + r.size &&
        (f.unreadableTimes < 0 || s_.readFailures < f.unreadableTimes)) {
      s_.readFailures++;
      return fail(op, kRomFailedToAct, kStubFailedSpiOp);
    }
    ok(op);
    s_.reading = r;
    pumpRead();
  }

  // Sends flash packets while fewer than inFlight are unacknowledged; the
  // digest follows the acknowledgement of the last byte.
  void pumpRead() {
    auto& r = *s_.reading;
    while (r.sent < r.size && r.sent - r.acked < r.packet * r.inFlight) {
      uint32_t n = std::min(r.packet, r.size - r.sent);
      std::string packet(reinterpret_cast<char*>(s_.flash) + r.offset + r.sent, n);
      if (s_.faults.readTooLong && r.sent + n == r.size) packet.append(16, '\xff');
      raw(packet);
      r.sent += n;
    }
    if (r.acked >= r.size) {
      auto digest =
          base::Md5(std::string_view(reinterpret_cast<char*>(s_.flash) + r.offset, r.size));
      if (s_.faults.readWrongMD5) digest[15] ^= 1;
      raw(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
      s_.reading.reset();
    }
  }

  void readAck(std::string_view p) {
    auto& r = *s_.reading;
    if (p.size() != 4 || word(p, 0) > r.sent || word(p, 0) < r.acked) {
      s_.reading.reset();  // the stub gives up on a broken acknowledgement
      return;
    }
    r.acked = word(p, 0);
    pumpRead();
  }

  const Options& o_;
  Chip::State& s_;
};

}  // namespace

Chip::Chip(Options options) : options_(std::move(options)), s_(std::make_unique<State>()) {}

Chip::~Chip() {
  if (s_->mapping) ::munmap(s_->mapping, s_->flashSize);
}

base::Result<std::shared_ptr<Chip>> Chip::Create(Options options) {
  if (options.flashSize <= 0 || options.flashSize > (256 << 20) ||
      !std::has_single_bit(static_cast<uint64_t>(options.flashSize)) ||
      options.flashSize < (256 << 10)) {
    return base::Fail(
        base::Errorf("flash size {} is not a power of two from 256KB to 256MB", options.flashSize));
  }
  std::shared_ptr<Chip> chip(new Chip(std::move(options)));
  State& s = *chip->s_;
  const Options& o = chip->options_;
  s.flashSize = static_cast<size_t>(o.flashSize);
  s.faults = o.faults;
  if (o.flashFile.empty()) {
    s.buffer.assign(s.flashSize, 0xFF);
    s.flash = s.buffer.data();
  } else {
    int fd = ::open(o.flashFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::SysError("open", o.flashFile, errno));
    struct stat st;
    ::fstat(fd, &st);
    if (static_cast<size_t>(st.st_size) < s.flashSize) {
      // Grow the file with erased flash.
      std::string pad(s.flashSize - static_cast<size_t>(st.st_size), '\xFF');
      if (::pwrite(fd, pad.data(), pad.size(), st.st_size) != static_cast<ssize_t>(pad.size())) {
        int err = errno;
        ::close(fd);
        return base::Fail(base::SysError("write", o.flashFile, err));
      }
    }
    void* m = ::mmap(nullptr, s.flashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    ::close(fd);
    if (m == MAP_FAILED) return base::Fail(base::SysError("map", o.flashFile, err));
    s.mapping = m;
    s.flash = static_cast<uint8_t*>(m);
  }
  if (!o.initialImage.empty()) {
    auto image = base::ReadFile(o.initialImage);
    if (!image) return base::Fail(image.error());
    if (image->size() > s.flashSize) {
      return base::Fail(base::Errorf("{} is larger than the flash", o.initialImage));
    }
    std::memcpy(s.flash, image->data(), image->size());
  }
  return chip;
}

void Chip::Receive(std::string_view bytes) {
  std::lock_guard lock(mu_);
  Engine(options_, *s_).receive(bytes);
}

namespace {

// What a host at another rate than the sender makes of the bytes: noise of
// about the same length.
std::string garble(std::string_view bytes) {
  std::string out(bytes);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<char>((static_cast<uint8_t>(out[i]) * 37u + 11u + i) & 0xFF);
  }
  return out;
}

}  // namespace

std::string Chip::TakeOutput(int baud) {
  std::string out;
  for (auto& [rate, bytes] : takePieces()) {
    if (baud == 0 || rate == baud) out += bytes;
  }
  return out;
}

std::string Chip::TakeOutputGarbled(int baud) {
  std::string out;
  for (auto& [rate, bytes] : takePieces()) out += rate == baud ? bytes : garble(bytes);
  return out;
}

std::vector<std::pair<int, std::string>> Chip::takePieces() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  Engine(options_, *s_).advance(now);
  // Release what the flash held back until now, in order.
  size_t released = 0;
  auto& out = s_->out;
  for (auto& h : s_->held) {
    if (h.at > now) break;
    if (!out.empty() && out.back().first == h.baud) {
      out.back().second += h.bytes;
    } else {
      out.emplace_back(h.baud, std::move(h.bytes));
    }
    released++;
  }
  s_->held.erase(s_->held.begin(), s_->held.begin() + static_cast<ptrdiff_t>(released));
  return std::exchange(out, {});
}

void Chip::ReceiveAt(std::string_view bytes, int baud) {
  if (baud == Baud()) return Receive(bytes);
  Receive(garble(bytes));
}

void Chip::SetLines(bool dtr, bool rts) {
  std::lock_guard lock(mu_);
  Engine(options_, *s_).lines(dtr, rts);
}

int Chip::Baud() {
  std::lock_guard lock(mu_);
  return s_->baud;
}

bool Chip::CountLinkBytes(size_t n) {
  std::lock_guard lock(mu_);
  s_->linkBytes += static_cast<int64_t>(n);
  if (s_->faults.dropAfter >= 0 && s_->linkBytes > s_->faults.dropAfter) s_->dropped = true;
  return !s_->dropped;
}

bool Chip::LinkDropped() {
  std::lock_guard lock(mu_);
  return s_->dropped;
}

Identity Chip::identity() const {
  if (options_.usbJtag) {
    return {
        0x303A, 0x1001,
        fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", options_.mac[0], options_.mac[1],
                    options_.mac[2], options_.mac[3], options_.mac[4], options_.mac[5]),
        "USB JTAG/serial debug unit"};
  }
  return {0x10C4, 0xEA60, "0001", "CP2102N USB to UART Bridge Controller"};
}

Mode Chip::mode() {
  std::lock_guard lock(mu_);
  Engine(options_, *s_).advance(Clock::now());
  return s_->mode;
}

int Chip::resets() {
  std::lock_guard lock(mu_);
  return s_->resets;
}

std::string Chip::ReadFlash(uint32_t offset, uint32_t size) {
  std::lock_guard lock(mu_);
  if (offset >= s_->flashSize) return "";
  size = static_cast<uint32_t>(std::min<size_t>(size, s_->flashSize - offset));
  return std::string(reinterpret_cast<char*>(s_->flash) + offset, size);
}

void Chip::WriteFlash(uint32_t offset, std::string_view data) {
  std::lock_guard lock(mu_);
  if (offset >= s_->flashSize) return;
  size_t n = std::min(data.size(), s_->flashSize - offset);
  std::memcpy(s_->flash + offset, data.data(), n);
}

std::vector<uint8_t> Chip::Commands() {
  std::lock_guard lock(mu_);
  return s_->commands;
}

void Chip::ClearCommands() {
  std::lock_guard lock(mu_);
  s_->commands.clear();
}

void Chip::SetFaults(const Faults& faults) {
  std::lock_guard lock(mu_);
  s_->faults = faults;
  s_->blockFailures.clear();
  s_->readFailures = 0;
}

base::Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text) {
  std::array<uint8_t, 6> mac{};
  std::string hex;
  for (char c : text) {
    if (c != ':' && c != '-') hex.push_back(c);
  }
  auto bytes = base::HexDecode(hex);
  if (!bytes || bytes->size() != 6) return base::Fail(base::Errorf("bad MAC address {:?}", text));
  std::memcpy(mac.data(), bytes->data(), 6);
  return mac;
}

base::Result<int64_t> ParseSize(std::string_view text) {
  int64_t unit = 1;
  std::string t(text);
  if (t.ends_with("MB")) {
    unit = 1 << 20;
    t.resize(t.size() - 2);
  } else if (t.ends_with("KB")) {
    unit = 1 << 10;
    t.resize(t.size() - 2);
  }
  try {
    size_t used = 0;
    long long v = std::stoll(t, &used, 0);
    if (used != t.size() || v < 0) throw std::invalid_argument("size");
    return v * unit;
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("bad size {:?}", text));
  }
}

}  // namespace sim
