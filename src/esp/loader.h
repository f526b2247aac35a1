// The client of the ESP32 serial bootloader protocol: SLIP-framed requests
// and replies, synchronisation, registers and chip identity, the flasher
// stub, and flash writing, reading and digests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "esp/port.h"
#include "esp/segment.h"

namespace esp {

// No complete packet arrived before the deadline.
inline constexpr base::Code kTimeout{"esp.timeout"};
// The chip answered a command with a non-zero status; the failure's text is
// "failed to <what> (status ss ee)" and its data a CommandStatus.
inline constexpr base::Code kCommandFailed{"esp.command_failed"};

struct CommandStatus {
  std::string what;
  std::array<uint8_t, 2> status{};
};

// Opcodes of the requests this client sends.
enum Op : uint8_t {
  kMemBegin = 0x05,
  kMemEnd = 0x06,
  kMemData = 0x07,
  kSync = 0x08,
  kWriteReg = 0x09,
  kReadReg = 0x0A,
  kSpiSetParams = 0x0B,
  kSpiAttach = 0x0D,
  kChangeBaudrate = 0x0F,
  kFlashDeflBegin = 0x10,
  kFlashDeflData = 0x11,
  kFlashDeflEnd = 0x12,
  kSpiFlashMD5 = 0x13,
  kGetSecurityInfo = 0x14,
  kReadFlash = 0xD2,
};

// 0xEF XOR every byte of `data`: the checksum word of the data-block commands.
uint32_t Checksum(std::string_view data);

struct SecurityInfo {
  bool secureBoot = false;
  bool flashEncryption = false;
};

struct FlashInfo {
  int64_t size = 0;  // bytes; 0 when the capacity code is unknown
  uint32_t id = 0;   // the 24-bit JEDEC identification
};

// (bytes done, total bytes)
using Progress = std::function<void(int64_t, int64_t)>;
using LogFunc = std::function<void(const std::string&)>;

// One connection to one chip. Driven by one task at a time; another task
// may close the port underneath it, making the pending operation fail.
class Loader {
 public:
  explicit Loader(std::unique_ptr<Port> port, LogFunc log = {});
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  LogFunc log;       // progress lines; empty means silent
  bool usb = false;  // the port is the chip's own USB-Serial/JTAG interface
  Timing timing;     // pauses between line changes and retries

  Port& port() { return *port_; }
  base::Status Close();

  // Resets the chip into download mode and synchronises, running the reset
  // strategies in turn, one per attempt.
  base::Status Connect(const std::vector<Reset>& resets, int attempts);

  base::Result<uint32_t> ReadReg(uint32_t addr);
  base::Status WriteReg(uint32_t addr, uint32_t value);
  // The chip's name; an unknown chip is named, not failed.
  base::Result<std::string> Chip();
  // The factory MAC as six lower-case hexadecimal pairs joined by colons.
  base::Result<std::string> MAC();
  base::Result<SecurityInfo> Security();

  // Uploads and starts the flasher stub unless it already runs.
  base::Status RunStub();
  base::Result<FlashInfo> FlashSize();
  base::Status AttachFlash(int64_t size);
  base::Status ChangeBaud(int rate);
  // The MD5 of a flash region as 32 lower-case hexadecimal characters.
  base::Result<std::string> FlashMD5(uint32_t offset, uint32_t size);
  base::Result<std::string> ReadFlash(uint32_t offset, uint32_t size, Progress progress = {});
  base::Status WriteFlash(const std::vector<Segment>& segments, Progress progress = {});
  // WriteFlash for what the device does not already hold: asks the stub for
  // the MD5 of every 64 KB block of each segment and writes (and verifies)
  // only the runs of blocks that differ. Logs the bytes skipped.
  base::Status WriteChanged(const std::vector<Segment>& segments, Progress progress = {});
  // Pulses the reset line; the loader is unusable afterwards.
  void HardReset();
  // Restarts the chip through its RTC watchdog (works without a reset line).
  base::Status WatchdogReset();

  bool RunsStub() const { return stub_; }
  bool StubDetected() const { return stubDetected_; }
  int64_t AttachedFlashSize() const { return flashSize_; }

  // ---- Protocol primitives ----
  struct Reply {
    uint32_t value = 0;
    std::string data;
  };
  // One decoded SLIP packet.
  base::Result<std::string> ReadPacket(std::chrono::milliseconds timeout);
  // Frames and sends one packet with a single Write.
  base::Status WritePacket(std::string_view packet);
  base::Result<Reply> Command(uint8_t op, std::string_view payload, uint32_t checksum,
                              std::chrono::milliseconds timeout);
  // Waits for the reply to `op` (0: any).
  base::Result<Reply> Response(uint8_t op, std::chrono::milliseconds timeout);
  // Command() plus status checking; the data returned stops before the
  // status bytes.
  base::Result<Reply> Check(std::string_view what, uint8_t op, std::string_view payload,
                            uint32_t checksum, size_t statusOffset,
                            std::chrono::milliseconds timeout);
  base::Status FlushInput();
  base::Status Sync();

 private:
  // The next packet among the bytes already read, nothing when they hold no
  // whole one (the buffer is then spent), or a failure for a bad escape.
  base::Result<std::optional<std::string>> NextBufferedPacket();
  // Reads what arrives before `deadline` (at most a short wait) into the buffer.
  base::Status ReadMore(std::chrono::steady_clock::time_point deadline);
  void Logf(std::string line);
  base::Status AfterConnect();
  base::Status DisableWatchdogs();
  base::Result<uint32_t> SpiCommand(uint8_t cmd, int bits);
  base::Status WriteSegment(uint32_t offset, std::string_view data, const Progress& progress);
  // The total bytes of `segments`, or why one does not fit the flash.
  base::Result<int64_t> FitsFlash(const std::vector<Segment>& segments) const;
  base::Status LeaveFlashMode();
  // Which blocks of `s` (kCompareBlock bytes each) differ from the flash,
  // asked block by block so that only digests cross the link.
  base::Result<std::vector<bool>> ChangedBlocks(const Segment& s);

  std::unique_ptr<Port> port_;
  std::string raw_;
  size_t rawPos_ = 0;
  bool inFrame_ = false;
  bool escape_ = false;
  std::string frame_;
  bool stub_ = false;
  bool stubDetected_ = false;
  int64_t flashSize_ = 0;
};

// Pulses the chip's reset line through `port` (RTS, with DTR rewritten).
void HardReset(Port& port, bool usb, const Timing& timing = {});

// The text form of a flash size: "8MB", "1500KB", or "" for 0 or less.
std::string SizeName(int64_t size);

// Flash size in bytes for a JEDEC capacity code, 0 when unknown.
int64_t SizeOfCapacityCode(uint8_t code);

// For a zlib stream cut into blocks of `blockSize` compressed bytes, the
// cumulative number of uncompressed bytes that each block yields (estimated
// at 4096-byte granularity).
base::Result<std::vector<int64_t>> UncompressedPerBlock(std::string_view compressed,
                                                        size_t blockSize);

// The built-in flasher stub.
struct Stub {
  uint32_t entry = 0;
  uint32_t textStart = 0;
  std::string text;
  uint32_t dataStart = 0;
  std::string data;
};
base::Result<Stub> LoadStub();
// Code plus data bytes of the built-in stub, or why it cannot be read.
base::Result<int64_t> StubSize();

}  // namespace esp
