/*
 * Implements the serial side of the loader. WritePacket frames each request with 0xC0 delimiters
 * and 0xDB escapes, and NextBufferedPacket parses replies out of raw_, which ReadMore fills in
 * bounded waits. Command builds the request header, Response picks out the matching reply, and
 * Check turns the reply's status bytes into errors; every register and chip query goes through
 * Check. Connect flushes and syncs until the chip answers, Sync records whether a stub or the ROM
 * replied, and AfterConnect then either marks the stub running or, over USB, disables the
 * watchdogs. The framing state persists across calls and only FlushInput resets it.
 */
#include "esp/loader.h"

#include <bit>
#include <map>

#include "esp/registers.h"

namespace esp {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSyncTimeout{100};
// Upper bound on one port read, so ReadPacket checks its deadline at least this often.
constexpr milliseconds kMaxReadWait{100};
constexpr size_t kReadChunk = 8192;

constexpr uint32_t kMagicAddr = 0x40001000;
constexpr uint32_t kMacLow = 0x60008844;
constexpr uint32_t kMacHigh = 0x60008848;
constexpr uint32_t kSecureBootWord = 0x60008838;
constexpr uint32_t kCryptCountWord = 0x60008834;

// An id that is not in the table gives a descriptive name, not an error.
std::string ChipById(uint32_t id) {
  static const std::map<uint32_t, const char*> kNames = {
      {2, "ESP32-S2"},  {5, "ESP32-C3"},  {9, "ESP32-S3"},   {12, "ESP32-C2"}, {13, "ESP32-C6"},
      {16, "ESP32-H2"}, {18, "ESP32-P4"}, {20, "ESP32-C61"}, {23, "ESP32-C5"},
  };
  auto it = kNames.find(id);
  if (it == kNames.end()) return fmt::format("unknown chip id {}", id);
  return it->second;
}

// Several magic values map to the same chip name.
std::string ChipByMagic(uint32_t magic) {
  static const std::map<uint32_t, const char*> kNames = {
      {0x00F01D83, "ESP32"},    {0x000007C6, "ESP32-S2"}, {0xFFF0C101, "ESP8266"},
      {0x6921506F, "ESP32-C3"}, {0x1B31506F, "ESP32-C3"}, {0x4881606F, "ESP32-C3"},
      {0x4361606F, "ESP32-C3"}, {0x6F51306F, "ESP32-C2"}, {0x7C41A06F, "ESP32-C2"},
      {0x2CE0806F, "ESP32-C6"}, {0xD7B73E80, "ESP32-H2"},
  };
  auto it = kNames.find(magic);
  if (it == kNames.end()) return fmt::format("unknown chip (magic 0x{:08x})", magic);
  return it->second;
}

// Appends v little-endian: the low byte goes first.
void PutWord(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Little-endian read of s[at..at+3]; callers must ensure at + 4 <= s.size().
uint32_t GetWord(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::string Words(std::initializer_list<uint32_t> ws) {
  std::string out;
  for (uint32_t w : ws) PutWord(out, w);
  return out;
}

// Builds the text "failed to <what> (status ss ee)" and attaches both bytes as CommandStatus so
// callers can inspect them.
base::Error CommandError(std::string_view what, uint8_t status, uint8_t err) {
  return base::Error(kCommandFailed,
                     fmt::format("failed to {} (status {:02x} {:02x})", what, status, err))
      .WithData(CommandStatus{std::string(what), {status, err}});
}

}  // namespace

// Starts at 0xEF and XORs in every byte: "" gives 0xEF and "\x01" gives 0xEE.
uint32_t Checksum(std::string_view data) {
  uint32_t c = 0xEF;
  for (char b : data) c ^= static_cast<uint8_t>(b);
  return c;
}

Loader::Loader(std::unique_ptr<Port> port, LogFunc log)
    : log(std::move(log)), port_(std::move(port)) {}

Loader::~Loader() = default;

base::Status Loader::Close() { return port_->Close(); }

void Loader::Logf(std::string line) {
  if (log) log(line);
}

// Drains already-buffered bytes first and reads the port only when they hold no complete frame,
// until the deadline passes.
base::Result<std::string> Loader::ReadPacket(milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::string> packet, NextBufferedPacket());
    if (packet) return std::move(*packet);
    RETURN_IF_FAILED(ReadMore(deadline));
  }
}

// State machine over raw_. inFrame_, escape_ and frame_ survive between calls, so a frame split
// across two port reads is completed by the next call. Bytes outside a frame, such as boot text,
// are dropped.
base::Result<std::optional<std::string>> Loader::NextBufferedPacket() {
  while (rawPos_ < raw_.size()) {
    uint8_t b = static_cast<uint8_t>(raw_[rawPos_++]);
    if (!inFrame_) {
      if (b == 0xC0) {
        inFrame_ = true;
        escape_ = false;
        frame_.clear();
      }
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (b == 0xDC) {
        frame_.push_back(static_cast<char>(0xC0));
      } else if (b == 0xDD) {
        frame_.push_back(static_cast<char>(0xDB));
      } else {
        // A bad escape discards the partial frame and leaves the parser outside a frame, so the
        // next 0xC0 starts fresh.
        inFrame_ = false;
        frame_.clear();
        return base::Fail(base::Errorf("invalid SLIP escape 0xdb 0x{:02x}", b));
      }
      continue;
    }
    if (b == 0xDB) {
      escape_ = true;
    } else if (b == 0xC0) {
      // An empty frame at 0xC0 is not returned; the parser stays in frame, so "C0 C0 data C0"
      // yields the data.
      if (frame_.empty()) continue;  // back-to-back delimiters
      // The closing delimiter; the frame ends here and stays out of a frame
      // until the next 0xC0 opens one.
      inFrame_ = false;
      std::string packet = std::move(frame_);
      frame_.clear();
      return packet;
    } else {
      frame_.push_back(static_cast<char>(b));
    }
  }
  // Everything was consumed, so the buffer is emptied instead of growing; the partial frame stays
  // in frame_.
  raw_.clear();
  rawPos_ = 0;
  return std::nullopt;
}

base::Status Loader::ReadMore(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds(0)) {
    return base::Fail(base::Error(kTimeout, "timed out waiting for the chip"));
  }
  // For example, with 350 ms left this waits 100 ms. A read that returns 0 bytes simply loops back
  // to ReadPacket.
  auto wait = std::min(std::chrono::duration_cast<milliseconds>(left), kMaxReadWait);
  RETURN_IF_FAILED(port_->SetReadTimeout(wait));
  uint8_t buf[kReadChunk];
  ASSIGN_OR_RETURN(size_t n, port_->Read(std::span<uint8_t>(buf, sizeof buf)));
  raw_.append(reinterpret_cast<const char*>(buf), n);
  return {};
}

base::Status Loader::WritePacket(std::string_view packet) {
  std::string out;
  // Room for the two delimiters and some escapes; longer output just reallocates.
  out.reserve(packet.size() + packet.size() / 16 + 2);
  out.push_back(static_cast<char>(0xC0));
  for (char c : packet) {
    uint8_t b = static_cast<uint8_t>(c);
    if (b == 0xC0) {
      out += "\xDB\xDC";
    } else if (b == 0xDB) {
      out += "\xDB\xDD";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(static_cast<char>(0xC0));
  RETURN_IF_FAILED(port_->Write(out));
  return {};
}

// Packet layout: direction byte 0x00, op, payload length as 16 bits little-endian, a 32-bit
// checksum, then the payload.
base::Result<Loader::Reply> Loader::Command(uint8_t op, std::string_view payload, uint32_t checksum,
                                            milliseconds timeout) {
  std::string packet;
  packet.reserve(8 + payload.size());
  packet.push_back(0x00);
  packet.push_back(static_cast<char>(op));
  packet.push_back(static_cast<char>(payload.size() & 0xFF));
  packet.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  PutWord(packet, checksum);
  packet.append(payload);
  RETURN_IF_FAILED(WritePacket(packet));
  return Response(op, timeout);
}

// Reads up to 100 packets. Replies start 0x01, the value word sits at bytes 4 to 7 and the data
// follows from byte 8. Op 0 accepts a reply to any command.
base::Result<Loader::Reply> Loader::Response(uint8_t op, milliseconds timeout) {
  for (int i = 0; i < 100; i++) {
    ASSIGN_OR_RETURN(const std::string pkt, ReadPacket(timeout));
    // Short or non-reply packets are skipped, not treated as errors.
    if (pkt.size() < 8 || static_cast<uint8_t>(pkt[0]) != 0x01) continue;
    Reply r{GetWord(pkt, 4), pkt.substr(8)};
    if (op == 0 || static_cast<uint8_t>(pkt[1]) == op) return r;
    // A failed reply carrying a different op with error byte 0x05 is reported as this command
    // being unsupported.
    if (r.data.size() >= 2 && r.data[0] != 0 && static_cast<uint8_t>(r.data[1]) == 0x05) {
      (void)FlushInput();  // best effort: the failure below is what the caller needs
      return base::Fail(base::Errorf("command 0x{:02x} is not supported", op));
    }
  }
  return base::Fail(base::Errorf("no response to command 0x{:02x}", op));
}

// The status is the two bytes at statusOffset in the reply data: a non-zero first byte is a
// failure and the second gives its code. On success the data is cut to statusOffset bytes, so with
// offset 0 only the value word is left.
base::Result<Loader::Reply> Loader::Check(std::string_view what, uint8_t op,
                                          std::string_view payload, uint32_t checksum,
                                          size_t statusOffset, milliseconds timeout) {
  ASSIGN_OR_RETURN(Reply r, base::WithContext(what, Command(op, payload, checksum, timeout)));
  std::string& d = r.data;
  if (d.size() < statusOffset + 2) {
    // When the reply is too short for the expected offset, a non-zero first byte is still read as
    // a status pair; otherwise only the length is reported.
    if (d.size() < 2 || d[0] == 0) {
      return base::Fail(base::Errorf("{}: only got a {} byte response", what, d.size()));
    }
    return base::Fail(CommandError(what, static_cast<uint8_t>(d[0]), static_cast<uint8_t>(d[1])));
  }
  if (d[statusOffset] != 0) {
    return base::Fail(CommandError(what, static_cast<uint8_t>(d[statusOffset]),
                                   static_cast<uint8_t>(d[statusOffset + 1])));
  }
  d.resize(statusOffset);
  return r;
}

// Drops the port's pending input and every parsing state together, so leftover bytes cannot merge
// into the next reply.
base::Status Loader::FlushInput() {
  auto s = port_->ResetInputBuffer();
  raw_.clear();
  rawPos_ = 0;
  frame_.clear();
  inFrame_ = false;
  escape_ = false;
  return s;
}

base::Status Loader::Sync() {
  std::string payload = "\x07\x07\x12\x20";
  payload.append(32, '\x55');
  ASSIGN_OR_RETURN(auto r, Command(kSync, payload, 0, kSyncTimeout));
  // The ROM answers with non-zero value words, a running stub with zero.
  bool stub = r.value == 0;
  // Up to seven further replies are drained; any non-zero value marks the ROM, and a timeout ends
  // the loop early.
  for (int i = 0; i < 7; i++) {
    auto more = Response(0, kSyncTimeout);
    if (!more) break;
    if (more->value != 0) stub = false;
  }
  stubDetected_ = stub;
  return {};
}

// Each attempt applies the next reset in turn, cycling through resets, then tries up to five syncs
// 50 ms apart. Only the last error is wrapped into the failure.
base::Status Loader::Connect(const std::vector<Reset>& resets, int attempts) {
  base::Error last = base::Error(kTimeout, "timed out waiting for the chip");
  for (int attempt = 0; attempt < attempts; attempt++) {
    if (!resets.empty()) resets[static_cast<size_t>(attempt) % resets.size()](*port_);
    // Boot messages are dropped as well as they can be; a failed flush
    // shows up as a failed sync.
    (void)FlushInput();
    for (int i = 0; i < 5; i++) {
      (void)FlushInput();
      auto s = Sync();
      if (s) return AfterConnect();
      last = s.error();
      timing.Sleep(milliseconds(50));
    }
  }
  return base::Fail(base::Error::Wrap("failed to connect to the chip", last));
}

// Once a running stub was seen, no upload is needed; otherwise the ROM answered.
base::Status Loader::AfterConnect() {
  if (stubDetected_) {
    stub_ = true;
    Logf("Flasher stub is already running");
    return {};
  }
  if (usb) return DisableWatchdogs();
  return {};
}

// Each watchdog's config write sits between writing its key to the protect register and clearing
// it again. The second watchdog's config is read first so that only its top bit is set.
base::Status Loader::DisableWatchdogs() {
  RETURN_IF_FAILED(WriteReg(kRtcWdtProtect, kRtcWdtKey));
  RETURN_IF_FAILED(WriteReg(kRtcWdtConfig0, 0));
  RETURN_IF_FAILED(WriteReg(kRtcWdtProtect, 0));
  RETURN_IF_FAILED(WriteReg(kSwdProtect, kSwdKey));
  ASSIGN_OR_RETURN(auto conf, ReadReg(kSwdConfig));
  RETURN_IF_FAILED(WriteReg(kSwdConfig, conf | 0x80000000u));
  return WriteReg(kSwdProtect, 0);
}

base::Result<uint32_t> Loader::ReadReg(uint32_t addr) {
  // The register contents come back in the reply's value word, not in its data.
  ASSIGN_OR_RETURN(auto r, Check("read register", kReadReg, Words({addr}), 0, 0, kCommandTimeout));
  return r.value;
}

base::Status Loader::WriteReg(uint32_t addr, uint32_t value) {
  // The address and value are followed by 0xFFFFFFFF and 0.
  RETURN_IF_FAILED(Check("write register", kWriteReg, Words({addr, value, 0xFFFFFFFF, 0}), 0, 0,
                         kCommandTimeout));
  return {};
}

// The ROM reports the chip id at word 12 of a 20-byte security info block. If the stub is running
// or that command fails, the magic register is read instead.
base::Result<std::string> Loader::Chip() {
  if (!stub_) {
    auto r = Check("get security info", kGetSecurityInfo, "", 0, 20, kCommandTimeout);
    if (r) return ChipById(GetWord(r->data, 12));
  }
  ASSIGN_OR_RETURN(auto magic, ReadReg(kMagicAddr));
  return ChipByMagic(magic);
}

base::Result<std::string> Loader::MAC() {
  ASSIGN_OR_RETURN(auto lo, ReadReg(kMacLow));
  ASSIGN_OR_RETURN(auto hi, ReadReg(kMacHigh));
  // Two bytes come from hi and four from lo, high byte first: hi 0x0000ABCD and lo 0x12345678 give
  // "ab:cd:12:34:56:78".
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (hi >> 8) & 0xFF, hi & 0xFF,
                     (lo >> 24) & 0xFF, (lo >> 16) & 0xFF, (lo >> 8) & 0xFF, lo & 0xFF);
}

base::Result<SecurityInfo> Loader::Security() {
  ASSIGN_OR_RETURN(auto boot, ReadReg(kSecureBootWord));
  ASSIGN_OR_RETURN(auto crypt, ReadReg(kCryptCountWord));
  SecurityInfo info;
  info.secureBoot = (boot & (1u << 20)) != 0;
  // Three bits of the word are counted; an odd count means flash encryption is on.
  info.flashEncryption = std::popcount(crypt & 0x1C0000u) % 2 == 1;
  return info;
}

}  // namespace esp
