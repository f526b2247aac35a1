// The chip's registers as the loader reaches them: identity and fuses,
// the SPI user command that reads the flash ID, and the RTC watchdog.
#include <algorithm>
#include <bit>

#include "engine.h"
#include "esp/loader.h"

namespace sim {

namespace {

// Maps a chip id to the word answered at the chip's magic register; ids not listed give 0.
uint32_t MagicFor(uint32_t chipId) {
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

}  // namespace

// Fixed addresses are computed from the options; any other address reads what SetReg last stored
// there, or 0 if never written.
uint32_t Engine::Reg(uint32_t addr) {
  switch (addr) {
    case 0x40001000:
      return MagicFor(o_.chipId);
    case 0x60008844:
      // With the default MAC 58:cf:79:0a:1b:2c, this word is 0x790A1B2C and the next is 0x58CF.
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
    // W0 only changes when FinishSpi copies a finished command's result into it, so polling it
    // early returns the old value.
    case kSpiW0:
      // Until the command is seen complete, what the register held before.
      return s_.regs[kSpiW0];
    default: {
      auto it = s_.regs.find(addr);
      return it == s_.regs.end() ? 0 : it->second;
    }
  }
}

void Engine::FinishSpi() {
  if (s_.spiResult) s_.regs[kSpiW0] = *s_.spiResult;
  s_.spiResult.reset();
}

uint32_t Engine::FlashId() const {
  if (o_.flashId != 0) return o_.flashId;
  // For 8 MB (2^23) the capacity code is 0x12 + 23 - 18 = 0x17, giving 0x1740C8. A size that is
  // not a power of two is rounded down.
  int log2 = std::bit_width(static_cast<uint64_t>(s_.flashSize)) - 1;
  return 0x40C8u | (static_cast<uint32_t>(0x12 + log2 - 18) << 16);
}

void Engine::SetReg(uint32_t addr, uint32_t value) {
  if ((addr == kRtcWdtConfig0 || addr == kRtcWdtConfig1) && Reg(kRtcWdtProtect) != kRtcWdtKey) {
    return;  // write-protected
  }
  if (addr == kSwdConfig && Reg(kSwdProtect) != kSwdKey) return;
  s_.regs[addr] = value;
  // Starting a user command computes its result at once, but with timing on the command register
  // reads busy for one poll before the result appears in W0.
  if (addr == kSpiCmd && (value & (1u << 18))) {
    uint8_t cmd = static_cast<uint8_t>(Reg(kSpiUser2) & 0xFF);
    uint32_t bits = Reg(kSpiMisoLen) + 1;
    uint32_t result = cmd == 0x9F ? FlashId() : 0xFFFFFFFF;
    // Only the MISO bit count is kept: a MisoLen of 23 gives 24 bits, so 0x1740C8 passes
    // unchanged.
    s_.spiResult = bits >= 32 ? result : result & ((1u << bits) - 1);
    s_.regs[kSpiCmd] = 0;
    s_.spiBusyPolls = o_.timing ? 1 : 0;
    if (s_.spiBusyPolls == 0) FinishSpi();
  }
  if (addr == kRtcWdtConfig0) {
    if (value & 0x80000000u) {
      // Stage 0 timeout in cycles of the 136 kHz slow clock.
      auto cycles = std::max<uint32_t>(Reg(kRtcWdtConfig1), 1);
      // Each slow-clock cycle counts as 7353 ns; a stage-0 setting of 0 counts as 1 cycle.
      s_.watchdogAt = Clock::now() + std::chrono::nanoseconds(uint64_t{cycles} * 7353);
    } else {
      s_.watchdogAt = {};
    }
  }
}

void Engine::ReadReg(std::string_view payload) {
  if (!ExpectLength(esp::kReadReg, payload, 4)) return;
  uint32_t addr = Word(payload, 0);
  uint32_t value = Reg(addr);
  // The read that finds the register busy uses up the poll; the next read sees it idle and
  // completes the command.
  if (addr == kSpiCmd) {
    if (s_.spiBusyPolls > 0) {
      s_.spiBusyPolls--;
    } else {
      FinishSpi();
    }
  }
  Ok(esp::kReadReg, {}, value);
}

void Engine::WriteReg(std::string_view payload) {
  // The ROM takes one write; the stub any number.
  bool good = IsStub() ? (!payload.empty() && payload.size() % 16 == 0) : payload.size() == 16;
  if (!good) return Fail(esp::kWriteReg, kRomInvalidMessage, kStubBadDataLen);
  for (size_t at = 0; at < payload.size(); at += 16) {
    uint32_t addr = Word(payload, at), value = Word(payload, at + 4), mask = Word(payload, at + 8);
    // Masked read-modify-write, so the write protections in SetReg apply to each entry.
    SetReg(addr, (Reg(addr) & ~mask) | (value & mask));
  }
  Ok(esp::kWriteReg);
}

void Engine::SecurityInfo(std::string_view payload) {
  if (!ExpectLength(esp::kGetSecurityInfo, payload, 0)) return;
  // 20-byte reply: 4 + 1 + 7 + 4 + 4.
  std::string r;
  PutWord(r, o_.secureBoot ? 1 : 0);        // flags
  r.push_back(o_.flashEncryption ? 1 : 0);  // flash encryption counter
  r.append(7, '\0');                        // key purposes
  PutWord(r, o_.chipId);                    // chip id
  PutWord(r, 0);                            // eco / api version
  Ok(esp::kGetSecurityInfo, r);
}

void Engine::ChangeBaud(std::string_view payload) {
  if (!ExpectLength(esp::kChangeBaudrate, payload, 8)) return;
  uint32_t rate = Word(payload, 0);
  if (rate < 300 || rate > 5000000) {
    return Fail(esp::kChangeBaudrate, kRomInvalidMessage, kStubBadDataLen);
  }
  // The reply is queued before the rate changes.
  Ok(esp::kChangeBaudrate);
  s_.baud = static_cast<int>(rate);
}

}  // namespace sim
