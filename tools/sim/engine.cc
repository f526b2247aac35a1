// The chip's link and resets: control lines, boot mode, SLIP framing,
// replies held behind a busy flash, and the dispatch of commands.
#include "engine.h"

#include <algorithm>

#include "esp/loader.h"

namespace sim {

// Little-endian: bytes 01 02 03 04 at `at` give 0x04030201. Four bytes must be available from
// `at`.
uint32_t Word(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

void PutWord(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Delimits with C0 at both ends and escapes C0 and DB inside as DB DC and DB DD, so the packet 01
// C0 becomes C0 01 DB DC C0.
std::string Slip(std::string_view packet) {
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

base::Result<DropAt> ParseDropAt(std::string_view name) {
  static constexpr std::pair<std::string_view, DropAt> kNames[] = {
      {"stub", DropAt::kStub},     {"begin", DropAt::kBegin}, {"data", DropAt::kData},
      {"verify", DropAt::kVerify}, {"read", DropAt::kRead},   {"reset", DropAt::kReset},
  };
  for (auto [n, at] : kNames) {
    if (n == name) return at;
  }
  return base::Fail(base::Errorf("unknown drop point {:?}", name));
}

// A negative address matches any range; otherwise it must fall in [offset, offset + size). Each
// match first uses up one skip, so skip 2 drops on the third match, and the drop then disarms
// itself.
bool Engine::DropsHere(DropAt at, uint64_t offset, uint64_t size) {
  Drop& d = s_.faults.drop;
  if (d.at != at) return false;
  if (d.address >= 0 && (static_cast<uint64_t>(d.address) < offset ||
                         static_cast<uint64_t>(d.address) >= offset + size)) {
    return false;
  }
  if (d.skip > 0) {
    d.skip--;
    return false;
  }
  d.at = DropAt::kNever;  // one cable pull
  return true;
}

void Engine::DropLink() {
  // Pending and held output are discarded, so nothing sent before the drop reaches the host.
  s_.dropped = true;
  s_.droppedAt = Clock::now();
  s_.out.clear();
  s_.held.clear();
}

void Engine::Replug(bool holdBoot) {
  s_.dropped = false;
  s_.linkBytes = 0;
  // The drop faults are disarmed so a replugged chip does not drop again, and the lines and boot
  // latch start released.
  s_.faults.dropAfter = -1;
  s_.faults.drop = {};
  s_.dtr = s_.rts = false;
  s_.bootLatch = s_.pendingBoot = false;
  s_.downloadAt = {};
  s_.writeEnded = false;
  s_.lastRead.reset();
  Boot(holdBoot, /*powerOn=*/true);
}

void Engine::Advance(Clock::time_point now) {
  if (s_.dropped) return;
  // A reset released without the boot pin low waits kBootSample for it; once that window passes
  // the chip boots the firmware.
  if (s_.pendingBoot && now > s_.sampleUntil) {
    s_.pendingBoot = false;
    Boot(false);
  }
  if (s_.watchdogAt != Clock::time_point{} && now >= s_.watchdogAt) {
    s_.watchdogAt = {};
    s_.resets++;
    // A USB device that resets leaves the bus for a moment.
    if (IsStub() && DropsHere(DropAt::kReset)) return DropLink();
    Boot(s_.dtr && !s_.rts);  // the boot pin is sampled again
  }
  if (s_.downloadAt != Clock::time_point{} && now >= s_.downloadAt) {
    // Firmware that later re-enters download mode is booted as a power-on, so the RTC watchdog is
    // not armed.
    s_.downloadAt = {};
    Boot(true, /*powerOn=*/true);
  }
}

void Engine::SetLines(bool dtr, bool rts) {
  if (s_.dropped) return;
  auto now = Clock::now();
  Advance(now);
  // RTS high with DTR low holds the chip in reset; DTR high with RTS low pulls the boot pin low.
  // Trace: (dtr 0, rts 1) halts the chip and counts a reset; then (1, 0) releases it with boot low
  // into download mode, while (0, 0) instead opens the sampling window.
  bool wasReset = s_.rts && !s_.dtr;
  s_.dtr = dtr;
  s_.rts = rts;
  bool bootLow = dtr && !rts;
  // The latch remembers a low boot pin until both lines are released, and is cleared only after
  // the checks below, so boot low seen before or during the reset still selects download.
  if (bootLow) s_.bootLatch = true;
  bool reset = rts && !dtr;
  if (s_.pendingBoot && !reset && bootLow) {
    s_.pendingBoot = false;
    Boot(true);
  }
  if (!wasReset && reset) {
    if (IsStub() && DropsHere(DropAt::kReset)) return DropLink();
    s_.mode = Mode::kHalted;
    s_.pendingBoot = false;
    s_.resets++;
  } else if (wasReset && !reset) {
    if (s_.bootLatch || bootLow) {
      Boot(true);
    } else {
      s_.pendingBoot = true;
      s_.sampleUntil = now + kBootSample;
    }
  }
  if (!dtr && !rts) s_.bootLatch = false;
}

// The decoder keeps its state in ChipState, so a frame may arrive split over several calls; bytes
// outside a frame are ignored until a C0.
void Engine::Receive(std::string_view bytes) {
  Advance(Clock::now());
  for (char c : bytes) {
    if (s_.dropped) return;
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
      // Back-to-back delimiters leave the frame open, so the second C0 starts the next frame and
      // "C0 C0 packet C0" still decodes.
      if (s_.frame.empty()) continue;
      s_.inFrame = false;
      std::string packet = std::move(s_.frame);
      s_.frame.clear();
      PacketIn(packet);
    } else {
      s_.frame.push_back(c);
    }
  }
}

// A reset into the loader or the firmware; `powerOn` for a plug-in with
// BOOT held rather than a reset of a powered chip.
void Engine::Boot(bool download, bool powerOn) {
  // With resetFails set, every boot lands in the loader, even one meant for the firmware.
  if (s_.faults.resetFails) download = true;
  // A boot ends every session: memory and register writes, deflate and read transfers, held
  // replies, the SPI attachment and a raised baud rate, which returns to 115200.
  s_.mem.reset();
  s_.EndDeflate();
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
    if (!o_.usbJtag) Emit("ESP-ROM:esp32c3\r\nboot:0x0 (DOWNLOAD)\r\nwaiting for download\r\n");
    if (o_.usbJtag && !powerOn && o_.bootWatchdog.count() > 0) {
      // The RTC watchdog survives a reset of the powered chip and keeps
      // running in this mode.
      s_.regs[kRtcWdtConfig0] = 0x80000000u;
      s_.watchdogAt = Clock::now() + o_.bootWatchdog;
    }
  } else {
    s_.mode = Mode::kFirmware;
    Emit("kestrel: firmware starting\r\n");
    if (o_.returnToDownload.count() > 0) s_.downloadAt = Clock::now() + o_.returnToDownload;
  }
}

void Engine::Reply(uint8_t op, uint32_t value, std::string_view result, uint8_t status,
                   uint8_t error) {
  std::string p;
  p.push_back(0x01);
  p.push_back(static_cast<char>(op));
  // The length counts the result plus the status bytes: two for the stub, four for the ROM, whose
  // last two are zeros. A ROM reply with no result thus has length 4 and is 12 bytes before
  // framing.
  size_t len = result.size() + (IsStub() ? 2 : 4);
  p.push_back(static_cast<char>(len & 0xFF));
  p.push_back(static_cast<char>(len >> 8));
  PutWord(p, value);
  p.append(result);
  p.push_back(static_cast<char>(status));
  p.push_back(static_cast<char>(error));
  if (!IsStub()) p.append(2, '\0');
  Emit(Slip(p));
}

void Engine::Ok(uint8_t op, std::string_view result, uint32_t value) { Reply(op, value, result); }

void Engine::Fail(uint8_t op, uint8_t romError, uint8_t stubError) {
  Reply(op, 0, {}, 1, IsStub() ? stubError : romError);
}

void Engine::Raw(std::string_view packet) { Emit(Slip(packet)); }

void Engine::Emit(std::string bytes) {
  if (s_.dropped) return;
  auto now = Clock::now();
  // With timing on, a reply waits for the flash to be free and never overtakes an earlier held
  // one; it keeps the rate in force when emitted, so a later baud change does not alter it.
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

void Engine::PacketIn(std::string_view p) {
  if (s_.faults.mute) return;
  // Packets are ignored while the firmware runs or the chip is halted.
  if (s_.mode != Mode::kDownload && s_.mode != Mode::kStub) return;
  if (s_.reading) {
    ReadAck(p);
    return;
  }
  // A request has direction 0x00 and an 8-byte header: opcode, 16-bit little-endian length and a
  // checksum word. Shorter packets or other directions get no answer.
  if (p.size() < 8 || p[0] != 0x00) return;
  uint8_t op = static_cast<uint8_t>(p[1]);
  size_t len = static_cast<uint8_t>(p[2]) | (static_cast<size_t>(static_cast<uint8_t>(p[3])) << 8);
  uint32_t checksum = Word(p, 4);
  std::string_view payload = p.substr(8);
  // Logged before the length check, so Commands also lists rejected requests.
  s_.commands.push_back(op);
  if (len != payload.size()) return Fail(op, kRomInvalidMessage, kStubBadDataLen);
  Command(op, payload, checksum);
}

void Engine::Command(uint8_t op, std::string_view payload, uint32_t checksum) {
  switch (op) {
    case esp::kSync:
      return Sync(payload);
    case esp::kReadReg:
      return ReadReg(payload);
    case esp::kWriteReg:
      return WriteReg(payload);
    case esp::kMemBegin:
      return MemBegin(payload);
    case esp::kMemData:
      return MemData(payload, checksum);
    case esp::kMemEnd:
      return MemEnd(payload);
    case esp::kSpiAttach:
      return SpiAttach(payload);
    case esp::kSpiSetParams:
      return SetParams(payload);
    case esp::kSpiFlashMD5:
      return FlashMd5(payload);
    case esp::kGetSecurityInfo:
      return SecurityInfo(payload);
    case esp::kChangeBaudrate:
      return ChangeBaud(payload);
    case esp::kFlashDeflBegin:
      return DeflBegin(payload);
    case esp::kFlashDeflData:
      return DeflData(payload, checksum);
    case esp::kFlashDeflEnd:
      return DeflEnd(payload);
    case esp::kReadFlash:
      // Outside the stub a flash read falls through to the invalid-message reply.
      if (IsStub()) return ReadFlash(payload);
      break;
    default:
      break;
  }
  // The ROM rejects what it does not know with an "invalid message" reply
  // that does not echo the opcode; the stub answers "not implemented".
  if (IsStub()) return Reply(op, 0, {}, 1, kStubNotImplemented);
  Reply(0x00, 0, {}, 1, kRomInvalidMessage);
}

bool Engine::ExpectLength(uint8_t op, std::string_view payload, size_t n) {
  // On a mismatch the failure reply is already sent; callers only need to return.
  if (payload.size() == n) return true;
  Fail(op, kRomInvalidMessage, kStubBadDataLen);
  return false;
}

void Engine::Sync(std::string_view payload) {
  // The expected payload is 36 bytes: 07 07 12 20 then 32 bytes of 0x55. The ROM answers it eight
  // times with kSyncValue, the stub once with value 0.
  std::string want = "\x07\x07\x12\x20";
  want.append(32, '\x55');
  if (payload != want) return Fail(esp::kSync, kRomInvalidMessage, kStubBadDataLen);
  if (IsStub()) return Ok(esp::kSync, {}, 0);
  for (int i = 0; i < 8; i++) Ok(esp::kSync, {}, kSyncValue);
}

}  // namespace sim
