// A simulated Kestrel: an ESP32-C3 whose ROM serial bootloader and flasher
// stub speak the protocol as strictly as the chip, with an in-memory flash
// (optionally mapped to a file), fuses, reset lines and fault switches.
//
// The chip is driven in-process through an esp::Port (OpenPort) or over a
// pseudo-terminal (PtyServer). It is thread-safe: every entry point takes
// the chip's lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "esp/port.h"
#include "platform/platform.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Points of a job at which the link can drop, as when the USB cable is
// pulled: the device vanishes and its flash keeps what was programmed up to
// that moment.
enum class DropAt {
  kNever,
  kStub,    // while the flasher stub is uploaded
  kBegin,   // when a compressed write begins: its region is erased, nothing written yet
  kData,    // in the middle of a compressed write, `bytes` into its region
  kVerify,  // at the digest that checks a write just ended or a region just read
  kRead,    // in the middle of a flash read, after `bytes` of it were sent
  kReset,   // when the chip is reset out of the stub at the end of a job
};

// Parses a drop point's name: "stub", "begin", "data", "verify", "read" or
// "reset".
base::Result<DropAt> ParseDropAt(std::string_view name);

// A one-shot drop of the link.
struct Drop {
  DropAt at = DropAt::kNever;
  int64_t address = -1;  // only an operation whose region covers this address; <0 any
  int skip = 0;          // matching operations that pass before the one that drops
  uint32_t bytes = 0;    // kData, kRead: how far into the region
};

struct Faults {
  int failBlock = -1;      // compressed data block to refuse (checksum error)...
  int failTimes = 0;       // ...this many times before accepting it
  bool wrongMD5 = false;   // flash MD5 replies are off by one bit
  int64_t dropAfter = -1;  // the link dies after this many bytes (both ways); <0 never
  bool mute = false;       // never answer anything
  // Flash reads (READ_FLASH) whose range covers this address fail, this
  // many times (<0: every time).
  int64_t unreadableAt = -1;
  int unreadableTimes = -1;
  bool readWrongMD5 = false;  // flash read digests are off by one bit
  bool readTooLong = false;   // the last packet of a flash read has extra bytes
  bool resetFails = false;    // a reset leaves the chip in download mode
  Drop drop = {};
};

struct ChipOptions {
  int64_t flashSize = 8 << 20;
  // When set, the flash is this file mapped into memory: its contents are the
  // initial flash and every write lands in it. The file is created or grown
  // (with 0xFF) to flashSize.
  std::string flashFile;
  // Optional image copied to flash offset 0 at start.
  std::string initialImage;
  std::array<uint8_t, 6> mac{0x58, 0xcf, 0x79, 0x0a, 0x1b, 0x2c};
  uint32_t chipId = 5;
  // JEDEC identification answered by the flash; 0 derives it from flashSize
  // (maker 0xC8, type 0x40, capacity code log2 of the size).
  uint32_t flashId = 0;
  bool secureBoot = false;
  bool flashEncryption = false;
  // The chip's own USB-Serial/JTAG interface (vendor 0x303A, product 0x1001)
  // rather than a USB-to-UART bridge (vendor 0x10C4, product 0xEA60), which
  // also prints the ROM banner on the UART after a reset.
  bool usbJtag = true;
  // Link rate limit in bytes per second per direction; 0 is unlimited.
  int64_t rate = 0;
  // The flash takes its time as a real one does: a SPI user command keeps
  // the command register busy for a poll, and erasing and writing hold the
  // replies that follow for as long as the flash chip would, as does an MD5
  // of a flash region (about 10 ms a 64 KB block). Unit tests turn this off
  // to run fast.
  bool timing = true;
  // After a reset into USB-Serial/JTAG download mode the RTC watchdog runs,
  // as on the chip, and resets it this long after unless the client
  // disables it (a plug-in with BOOT held does not arm it). Zero never arms
  // it.
  milliseconds bootWatchdog{5000};
  // After a reset into the firmware, come back in download mode after this
  // pause (as if replugged with BOOT held); 0 stays in the firmware. Used
  // where the control lines do not pass, as over a pseudo-terminal.
  milliseconds returnToDownload{0};
  Faults faults;
};

enum class Mode {
  kDownload,  // the ROM serial bootloader
  kStub,      // the flasher stub
  kFirmware,  // the installed firmware: the loader is gone
  kHalted,    // held in reset, or crashed in uploaded code
};

// USB identity of the port the chip shows up as.
struct UsbIdentity {
  int vid = 0;
  int pid = 0;
  std::string serial;
  std::string product;
};

struct ChipState;  // the engine's state (engine.h)

class Chip {
 public:
  static base::Result<std::shared_ptr<Chip>> Create(ChipOptions options);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // ---- The link side ----
  // Bytes from the host.
  void Receive(std::string_view bytes);
  // Bytes for the host produced since the last call; with a baud rate, only
  // those sent at that rate (the rest is noise to the host). Replies the
  // flash still holds back (see ChipOptions::timing) come in a later call.
  std::string TakeOutput(int baud = 0);
  // The same, with the bytes sent at another rate garbled rather than
  // dropped, as a host set to `baud` receives them.
  std::string TakeOutputGarbled(int baud);
  // Bytes from a host whose line runs at `baud`: at a rate other than the
  // chip's they arrive garbled.
  void ReceiveAt(std::string_view bytes, int baud);
  // The control lines as the host set them (DTR drives the boot pin, RTS
  // the reset line, as on the USB-Serial/JTAG interface and the classic
  // two-transistor circuit).
  void SetLines(bool dtr, bool rts);
  // The baud rate the chip's UART runs at.
  int Baud();
  // Counts link bytes against the drop fault; false once the link is dead.
  bool CountLinkBytes(size_t n);
  bool LinkDropped();
  // When the link dropped, if it has.
  std::optional<Clock::time_point> DroppedAt();
  // Plugs the device back in after a drop: the link works again, the flash
  // is as the drop left it, and the chip starts as on power-up, in download
  // mode when `holdBoot` (BOOT held while plugging in) or else in its
  // firmware. The drop faults are spent.
  void Replug(bool holdBoot);

  // ---- Inspection for tests and tools ----
  const ChipOptions& options() const { return options_; }
  UsbIdentity identity() const;
  Mode mode();
  int Resets();
  std::string ReadFlash(uint32_t offset, uint32_t size);
  void WriteFlash(uint32_t offset, std::string_view data);
  // Bytes programmed into the flash by compressed writes since creation.
  int64_t ProgrammedBytes();
  // Opcodes received, in order (both ROM and stub), for tests.
  std::vector<uint8_t> Commands();
  void ClearCommands();
  // Changes the faults while running.
  void SetFaults(const Faults& faults);

 private:
  explicit Chip(ChipOptions options);
  std::vector<std::pair<int, std::string>> TakePieces();
  const ChipOptions options_;
  std::mutex mu_;
  std::unique_ptr<ChipState> s_;  // guarded by mu_
};

// An esp::Port wired straight to the chip, at `baud`. Bytes the host sends
// at a baud rate other than the chip's are lost, as on a real line.
std::unique_ptr<esp::Port> OpenPort(std::shared_ptr<Chip> chip, int baud = 115200);

// Serves a chip on a new pseudo-terminal, whose control lines do not pass.
class PtyServer {
 public:
  static base::Result<std::unique_ptr<PtyServer>> Open(std::shared_ptr<Chip> chip);
  ~PtyServer();
  const std::string& path() const { return path_; }
  // Serves until `stop` is set or the link drops.
  base::Status Serve(const std::atomic<bool>& stop);

 private:
  PtyServer(std::shared_ptr<Chip> chip, platform::UniqueFd master, platform::UniqueFd slave,
            std::string path);
  // The line rate the chip hears the host at; 0 for the chip's own USB
  // interface, which has none.
  int LineBaud();
  std::shared_ptr<Chip> chip_;
  platform::UniqueFd master_;
  platform::UniqueFd slave_;
  std::string path_;
};

// `o` with the flash timing model off, for fast unit tests.
inline ChipOptions Untimed(ChipOptions o = {}) {
  o.timing = false;
  return o;
}

// Parses "aa:bb:cc:dd:ee:ff" (or with "-").
base::Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text);
// Parses a size: bytes, or with a KB or MB suffix.
base::Result<int64_t> ParseSize(std::string_view text);

}  // namespace sim
