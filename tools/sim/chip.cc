// The simulated ESP32-C3's face: creation with its flash, the link entry
// points and inspection, each under the chip's lock. The engine behind it
// lives in engine.cc, registers.cc, ram_loader.cc and flash.cc.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/crypto.h"
#include "base/file.h"
#include "engine.h"
#include "platform/platform.h"
#include "sim.h"

namespace sim {
namespace {

// The flash as a shared mapping of `path`, created or grown with erased
// bytes to `size`.
base::Result<uint8_t*> MapFlashFile(const std::string& path, size_t size) {
  // A file longer than `size` keeps its length and only its first `size` bytes are mapped; a
  // shorter one is padded from its end with 0xFF, so a new file starts fully erased.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return base::Fail(base::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (static_cast<size_t>(st.st_size) < size) {
    // Grow the file with erased flash.
    std::string pad(size - static_cast<size_t>(st.st_size), '\xFF');
    if (::pwrite(fd.Get(), pad.data(), pad.size(), st.st_size) !=
        static_cast<ssize_t>(pad.size())) {
      return base::Fail(base::SysError("write", path, errno));
    }
  }
  // The mapping stays valid after fd closes on return, and MAP_SHARED makes every flash write land
  // in the file.
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (m == MAP_FAILED) return base::Fail(base::SysError("map", path, errno));
  return static_cast<uint8_t*>(m);
}

}  // namespace

Chip::Chip(ChipOptions options) : options_(std::move(options)), s_(std::make_unique<ChipState>()) {}

Chip::~Chip() {
  // Only file-backed flash is unmapped; the in-memory buffer goes with the state.
  if (s_->mapping) ::munmap(s_->mapping, s_->flashSize);
}

base::Result<std::shared_ptr<Chip>> Chip::Create(ChipOptions options) {
  // Accepts powers of two from 256 KiB to 256 MiB: 4 MiB passes, 3 MiB fails has_single_bit and
  // 128 KiB fails the lower bound.
  if (options.flashSize <= 0 || options.flashSize > (256 << 20) ||
      !std::has_single_bit(static_cast<uint64_t>(options.flashSize)) ||
      options.flashSize < (256 << 10)) {
    return base::Fail(
        base::Errorf("flash size {} is not a power of two from 256KB to 256MB", options.flashSize));
  }
  std::shared_ptr<Chip> chip(new Chip(std::move(options)));
  ChipState& s = *chip->s_;
  const ChipOptions& o = chip->options_;
  s.flashSize = static_cast<size_t>(o.flashSize);
  s.faults = o.faults;
  if (o.flashFile.empty()) {
    s.buffer.assign(s.flashSize, 0xFF);
    s.flash = s.buffer.data();
  } else {
    ASSIGN_OR_RETURN(s.flash, MapFlashFile(o.flashFile, s.flashSize));
    s.mapping = s.flash;
  }
  // The image is copied to offset 0 over whatever a flash file held there; bytes past its end keep
  // their contents.
  if (!o.initialImage.empty()) {
    ASSIGN_OR_RETURN(auto image, base::ReadFile(o.initialImage));
    if (image.size() > s.flashSize) {
      return base::Fail(base::Errorf("{} is larger than the flash", o.initialImage));
    }
    std::memcpy(s.flash, image.data(), image.size());
  }
  return chip;
}

void Chip::Receive(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Each entry point builds a short-lived Engine over the options and the shared ChipState, so all
  // chip state lives there and the calls below touch it only while holding mu_.
  Engine(options_, *s_).Receive(bytes);
}

namespace {

// What a host at another rate than the sender makes of the bytes: noise of
// about the same length.
std::string Garble(std::string_view bytes) {
  std::string out(bytes);
  for (size_t i = 0; i < out.size(); i++) {
    // Each byte becomes (byte * 37 + 11 + index) mod 256, so a zero byte at index 0 gives 0x0B;
    // the length is unchanged and the same input always garbles alike.
    out[i] = static_cast<char>((static_cast<uint8_t>(out[i]) * 37u + 11u + i) & 0xFF);
  }
  return out;
}

}  // namespace

std::string Chip::TakeOutput(int baud) {
  std::string out;
  for (auto& [rate, bytes] : TakePieces()) {
    // baud 0 takes every piece; any other rate drops pieces sent at other rates instead of
    // garbling them.
    if (baud == 0 || rate == baud) out += bytes;
  }
  return out;
}

std::string Chip::TakeOutputGarbled(int baud) {
  std::string out;
  for (auto& [rate, bytes] : TakePieces()) out += rate == baud ? bytes : Garble(bytes);
  return out;
}

std::vector<std::pair<int, std::string>> Chip::TakePieces() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  // Advancing first lets boots and watchdog resets that have come due emit their output before it
  // is collected.
  Engine(options_, *s_).Advance(now);
  // Release what the flash held back until now, in order.
  size_t released = 0;
  auto& out = s_->out;
  for (auto& h : s_->held) {
    // Emit queues held replies in non-decreasing time, so the first one not yet due ends the scan;
    // a released reply joins the last piece when the rates match.
    if (h.at > now) break;
    if (!out.empty() && out.back().first == h.baud) {
      out.back().second += h.bytes;
    } else {
      out.emplace_back(h.baud, std::move(h.bytes));
    }
    released++;
  }
  s_->held.erase(s_->held.begin(), s_->held.begin() + static_cast<ptrdiff_t>(released));
  // Leaves the output empty, so each byte is taken once.
  return std::exchange(out, {});
}

void Chip::ReceiveAt(std::string_view bytes, int baud) {
  // Bytes sent at another rate than the chip's current one reach the engine garbled.
  if (baud == Baud()) return Receive(bytes);
  Receive(Garble(bytes));
}

void Chip::SetLines(bool dtr, bool rts) {
  std::lock_guard lock(mu_);
  Engine(options_, *s_).SetLines(dtr, rts);
}

int Chip::Baud() {
  std::lock_guard lock(mu_);
  return s_->baud;
}

bool Chip::CountLinkBytes(size_t n) {
  std::lock_guard lock(mu_);
  if (s_->dropped) return false;
  s_->linkBytes += static_cast<int64_t>(n);
  // A negative dropAfter disables the limit; with dropAfter 100 the call that brings the total to
  // 101 drops the link and returns false.
  if (s_->faults.dropAfter >= 0 && s_->linkBytes > s_->faults.dropAfter) {
    Engine(options_, *s_).DropLink();
  }
  return !s_->dropped;
}

bool Chip::LinkDropped() {
  std::lock_guard lock(mu_);
  return s_->dropped;
}

std::optional<Clock::time_point> Chip::DroppedAt() {
  std::lock_guard lock(mu_);
  if (!s_->dropped) return std::nullopt;
  return s_->droppedAt;
}

void Chip::Replug(bool holdBoot) {
  std::lock_guard lock(mu_);
  Engine(options_, *s_).Replug(holdBoot);
}

UsbIdentity Chip::identity() const {
  if (options_.usbJtag) {
    // The USB serial unit gives its MAC in upper-case hex as the serial, e.g. "12:34:56:78:9A:BC";
    // the bridge always reports serial "0001".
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
  // Advances first so a boot or reset that has come due shows in the mode.
  Engine(options_, *s_).Advance(Clock::now());
  return s_->mode;
}

int Chip::Resets() {
  std::lock_guard lock(mu_);
  return s_->resets;
}

std::string Chip::ReadFlash(uint32_t offset, uint32_t size) {
  std::lock_guard lock(mu_);
  // Clamped to the flash: an offset past the end gives an empty string and a size running past the
  // end is cut short.
  if (offset >= s_->flashSize) return "";
  size = static_cast<uint32_t>(std::min<size_t>(size, s_->flashSize - offset));
  return std::string(reinterpret_cast<char*>(s_->flash) + offset, size);
}

void Chip::WriteFlash(uint32_t offset, std::string_view data) {
  std::lock_guard lock(mu_);
  if (offset >= s_->flashSize) return;
  // Copies bytes directly, with no erase needed and not through the engine; anything past the end
  // of the flash is dropped.
  size_t n = std::min(data.size(), s_->flashSize - offset);
  std::memcpy(s_->flash + offset, data.data(), n);
}

int64_t Chip::ProgrammedBytes() {
  std::lock_guard lock(mu_);
  return s_->programmed;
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
  // New faults also clear the block and read failure tallies, so counted faults start over.
  s_->blockFailures.clear();
  s_->readFailures = 0;
}

base::Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text) {
  std::array<uint8_t, 6> mac{};
  std::string hex;
  for (char c : text) {
    // Both separators are stripped, so "aa:bb:cc:dd:ee:ff" and "aabbccddeeff" parse alike;
    // anything but twelve hex digits fails.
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
  // Suffixes are upper-case only: "4MB" gives 4194304 and "0x100KB" gives 262144 since the number
  // may be hexadecimal. A bare "MB" leaves an empty number, which stoll rejects.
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
