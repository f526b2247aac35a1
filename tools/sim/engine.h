// The engine behind sim::Chip, shared by the files that model the chip:
// the chip's state, and the protocol machine that the Chip's entry points
// run under the chip's lock. Not part of the package's face.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim.h"

namespace sim {

// Status error bytes of the ROM and of the stub.
inline constexpr uint8_t kRomInvalidMessage = 0x05;
inline constexpr uint8_t kRomFailedToAct = 0x06;
inline constexpr uint8_t kRomInvalidCrc = 0x07;
inline constexpr uint8_t kRomDeflateError = 0x0B;
inline constexpr uint8_t kStubBadDataLen = 0xC0;
inline constexpr uint8_t kStubBadChecksum = 0xC1;
inline constexpr uint8_t kStubBadBlockSize = 0xC2;
inline constexpr uint8_t kStubFailedSpiOp = 0xC4;
inline constexpr uint8_t kStubNotInFlashMode = 0xC6;
inline constexpr uint8_t kStubInflateError = 0xC7;
inline constexpr uint8_t kStubNotEnoughData = 0xC8;
inline constexpr uint8_t kStubTooMuchData = 0xC9;
inline constexpr uint8_t kStubNotImplemented = 0xFF;

inline constexpr uint32_t kSyncValue = 0x20120707;
inline constexpr uint32_t kSector = 4096;

inline constexpr uint32_t kSpiCmd = 0x60002000;
inline constexpr uint32_t kSpiUser2 = 0x60002020;
inline constexpr uint32_t kSpiMisoLen = 0x60002028;
inline constexpr uint32_t kSpiW0 = 0x60002058;
inline constexpr uint32_t kRtcWdtConfig0 = 0x60008090;
inline constexpr uint32_t kRtcWdtConfig1 = 0x60008094;
inline constexpr uint32_t kRtcWdtProtect = 0x600080A8;
inline constexpr uint32_t kSwdConfig = 0x600080AC;
inline constexpr uint32_t kSwdProtect = 0x600080B0;
inline constexpr uint32_t kRtcWdtKey = 0x50D83AA1;
inline constexpr uint32_t kSwdKey = 0x8F1D312A;

// How long after the reset line is released the chip samples its boot pin.
inline constexpr milliseconds kBootSample{30};

// Little-endian words on the wire.
uint32_t Word(std::string_view s, size_t at);
void PutWord(std::string& out, uint32_t v);
// `packet` framed and escaped for the link.
std::string Slip(std::string_view packet);

struct ChipState {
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
    std::optional<uint32_t> cutAt;  // the link drops once this much is programmed
  };
  std::unique_ptr<Deflate> defl;
  std::map<uint32_t, int> blockFailures;
  int readFailures = 0;

  struct Reading {
    uint32_t offset = 0, size = 0, packet = 0, inFlight = 0, sent = 0, acked = 0;
    std::optional<uint32_t> cutAt;  // the link drops once this much is sent
  };
  std::optional<Reading> reading;

  int64_t linkBytes = 0;
  bool dropped = false;
  Clock::time_point droppedAt{};
  // What the next digest would check: a compressed write ended, or a read
  // of this region finished, and no digest has been asked since.
  bool writeEnded = false;
  std::optional<std::pair<uint32_t, uint32_t>> lastRead;
  int64_t programmed = 0;  // bytes programmed by compressed writes
  Faults faults;

  ~ChipState() { EndDeflate(); }
  void EndDeflate() {
    if (defl) inflateEnd(&defl->z);
    defl.reset();
  }
};

// The protocol machine over a chip's state: the control lines and resets,
// the SLIP link, and the commands of the ROM loader and of the stub. Made
// for each call, under the chip's lock.
class Engine {
 public:
  Engine(const ChipOptions& o, ChipState& s) : o_(o), s_(s) {}

  // Runs the timers (boot pin sampling, the watchdog, the return to
  // download mode) up to `now`.
  void Advance(Clock::time_point now);
  void SetLines(bool dtr, bool rts);
  void Receive(std::string_view bytes);
  // The device vanishes from the link: nothing more goes either way.
  void DropLink();
  // Back on the link after a drop, started as on power-up.
  void Replug(bool holdBoot);

 private:
  bool IsStub() const { return s_.mode == Mode::kStub; }
  // Whether the drop fault is set for `at` and an operation on the region
  // (offset, size); counts the operation against the fault's skips.
  bool DropsHere(DropAt at, uint64_t offset = 0, uint64_t size = 0);

  // Resets and link (engine.cc).
  void Boot(bool download, bool powerOn = false);
  void Reply(uint8_t op, uint32_t value, std::string_view result, uint8_t status = 0,
             uint8_t error = 0);
  void Ok(uint8_t op, std::string_view result = {}, uint32_t value = 0);
  void Fail(uint8_t op, uint8_t romError, uint8_t stubError);
  void Raw(std::string_view packet);
  void Emit(std::string bytes);
  // A request packet: its header checked, then its command run.
  void PacketIn(std::string_view p);
  void Command(uint8_t op, std::string_view payload, uint32_t checksum);
  bool ExpectLength(uint8_t op, std::string_view payload, size_t n);
  void Sync(std::string_view payload);

  // Registers, the SPI user command and the watchdog (registers.cc).
  uint32_t Reg(uint32_t addr);
  void FinishSpi();
  uint32_t FlashId() const;
  void SetReg(uint32_t addr, uint32_t value);
  void ReadReg(std::string_view payload);
  void WriteReg(std::string_view payload);
  void SecurityInfo(std::string_view payload);
  void ChangeBaud(std::string_view payload);

  // Code uploaded to RAM, and the stub (ram_loader.cc).
  bool IsKnownStub(uint32_t entry);
  void MemBegin(std::string_view payload);
  void MemData(std::string_view payload, uint32_t checksum);
  void MemEnd(std::string_view payload);

  // The flash: parameters, timing, digests, writes and reads (flash.cc).
  void SpiAttach(std::string_view payload);
  void SetParams(std::string_view payload);
  uint64_t FlashLimit() const;
  bool InFlash(uint64_t offset, uint64_t size) const;
  bool FlashReady(uint8_t op);
  void BusyFor(uint64_t eraseBytes, uint64_t programBytes);
  void ReadFor(uint64_t bytes);
  void FlashMd5(std::string_view payload);
  void DeflBegin(std::string_view payload);
  void DeflData(std::string_view payload, uint32_t checksum);
  bool InflateBlock(ChipState::Deflate& d, std::string_view data);
  void DeflEnd(std::string_view payload);
  void ReadFlash(std::string_view payload);
  void PumpRead();
  void ReadAck(std::string_view p);

  const ChipOptions& o_;
  ChipState& s_;
};

}  // namespace sim
