// The flasher stub and the flash operations built on the link.
#include <zlib.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "esp/loader.h"
#include "esp/registers.h"

namespace esp {
namespace {

using std::chrono::milliseconds;

// RAM upload chunk size. Example: a 13000-byte stub segment needs (13000 + 6143) / 6144 = 3
// blocks.
constexpr uint32_t kRamBlock = 6144;
// Compressed write block size; UncompressedPerBlock splits the compressed stream on the same
// boundaries.
constexpr uint32_t kFlashBlock = 16384;
// WriteChanged compares the flash in 64 KiB blocks by MD5 and writes only the runs that differ.
constexpr size_t kCompareBlock = 65536;
// Read requests ask for packets of this size. ReadFlash accepts a shorter packet only as the last
// one.
constexpr uint32_t kReadPacket = 4096;
constexpr uint32_t kReadInFlight = 64;

constexpr uint32_t kSpiBase = 0x60002000;
constexpr uint32_t kSpiCmd = kSpiBase + 0x00;
constexpr uint32_t kSpiUser = kSpiBase + 0x18;
constexpr uint32_t kSpiUser2 = kSpiBase + 0x20;
constexpr uint32_t kSpiMisoLen = kSpiBase + 0x28;
constexpr uint32_t kSpiW0 = kSpiBase + 0x58;
// SpiCommand sets this bit to start the user command and polls until the chip clears it.
constexpr uint32_t kSpiUsr = 1u << 18;

// Packs each word little-endian: Words({0x12345678}) gives the bytes 78 56 34 12.
std::string Words(std::initializer_list<uint32_t> ws) {
  std::string out;
  for (uint32_t w : ws) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  }
  return out;
}

// `per` seconds for each million bytes, within 3 s and 240 s.
milliseconds ScaledTimeout(double perMillion, double bytes) {
  // Example: 8 s per million with 1048576 bytes gives about 8.39 s; with 100000 bytes, 0.8 s,
  // raised to 3 s. 40 s per million for 8 MB gives about 335 s, cut to 240 s.
  double ns = perMillion * 1e9 * bytes / 1e6;
  auto d =
      std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
  return std::clamp(d, milliseconds(3000), milliseconds(240000));
}

base::Result<std::string> Deflate9(std::string_view data) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room; cap is then
  // updated to the real length.
  uLongf cap = compressBound(static_cast<uLong>(data.size()));
  std::string out(cap, '\0');
  int r =
      compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
  if (r != Z_OK) return base::Fail(base::Errorf("compress: zlib error {}", r));
  out.resize(cap);
  return out;
}

}  // namespace

// Example: 8388608 gives "8MB"; 1.5 MiB is not a whole MB and gives "1536KB"; zero or negative
// gives "".
std::string SizeName(int64_t size) {
  constexpr int64_t kMB = 1 << 20;
  if (size <= 0) return "";
  if (size >= kMB && size % kMB == 0) return fmt::format("{}MB", size / kMB);
  return fmt::format("{}KB", size / 1024);
}

// Maps the capacity byte to a size, with 0 for an unknown code. Examples: 0x17 gives 256 KiB << 5
// = 8 MiB; 0x20 gives 64 MiB; 0x22 gives 256 MiB. The range 0x32 to 0x3A gives the same sizes as
// 0x12 to 0x1C.
int64_t SizeOfCapacityCode(uint8_t code) {
  constexpr int64_t k256KB = 256 * 1024;
  constexpr int64_t kMB = 1 << 20;
  if (code >= 0x12 && code <= 0x1C) return k256KB << (code - 0x12);
  if (code >= 0x20 && code <= 0x22) return (64 * kMB) << (code - 0x20);
  if (code >= 0x32 && code <= 0x3A) return k256KB << (code - 0x32);
  return 0;
}

// For each blockSize slice of the compressed stream, it returns how many uncompressed bytes had
// come out once the decompressor read past the slice's end. WriteSegment uses this for the timeout
// and the progress of each block.
base::Result<std::vector<int64_t>> UncompressedPerBlock(std::string_view compressed,
                                                        size_t blockSize) {
  size_t blocks = (compressed.size() + blockSize - 1) / blockSize;
  std::vector<int64_t> out(blocks, -1);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return base::Fail("decompress: cannot start zlib");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  size_t next = 0;  // first block not yet assigned
  unsigned char chunk[4096];
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    int r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      inflateEnd(&z);
      return base::Fail(base::Errorf("decompress: {}", z.msg ? z.msg : "corrupt stream"));
    }
    // zlib stops consuming input once a chunk of output is full, so total_in
    // counts what the decompressor actually needed.
    while (next < blocks && (next + 1) * blockSize < z.total_in) {
      out[next++] = static_cast<int64_t>(z.total_out);
    }
    if (r == Z_STREAM_END) break;
    // Input is exhausted while output room remains and the stream has not ended, so the stream is
    // truncated.
    if (z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return base::Fail("decompress: unexpected end of stream");
    }
  }
  // Blocks never passed, including a short last block, get the final total.
  for (; next < blocks; next++) out[next] = static_cast<int64_t>(z.total_out);
  inflateEnd(&z);
  return out;
}

// Does nothing once stub_ is set. Otherwise it uploads the stub's text and data to RAM and starts
// it at its entry point, and accepts it only if the first packet is "OHAI". ReadFlash, WriteFlash
// and WriteChanged refuse to run before this succeeds. AttachFlash, ChangeBaud and FlashMD5 change
// their requests depending on stub_.
base::Status Loader::RunStub() {
  if (stub_) return {};
  ASSIGN_OR_RETURN(const Stub stub, base::WithContext("bundled flasher stub", LoadStub()));
  Logf("Uploading the flasher stub");
  for (auto [addr, bytes] : {std::pair{stub.textStart, std::string_view(stub.text)},
                             std::pair{stub.dataStart, std::string_view(stub.data)}}) {
    uint32_t size = static_cast<uint32_t>(bytes.size());
    uint32_t blocks = (size + kRamBlock - 1) / kRamBlock;
    // Each segment is announced with its size, block count, block size and load address before its
    // blocks are sent.
    RETURN_IF_FAILED(Check("enter RAM download mode", kMemBegin,
                           Words({size, blocks, kRamBlock, addr}), 0, 0, kCommandTimeout));
    for (uint32_t j = 0; j < blocks; j++) {
      std::string_view block = bytes.substr(j * kRamBlock, kRamBlock);
      // Each block's header gives its length and sequence number, followed by two zero words; the
      // checksum covers the block only.
      std::string payload = Words({static_cast<uint32_t>(block.size()), j, 0, 0});
      payload.append(block);
      RETURN_IF_FAILED(
          Check("write to RAM", kMemData, payload, Checksum(block), 0, kCommandTimeout));
    }
  }
  // The ROM may jump to the stub before it answers, so the reply is optional.
  (void)Command(kMemEnd, Words({0, stub.entry}), 0, milliseconds(200));
  ASSIGN_OR_RETURN(const std::string hello,
                   base::WithContext("flasher stub did not start", ReadPacket(kCommandTimeout)));
  if (hello != "OHAI") {
    return base::Fail(
        base::Errorf("flasher stub did not start: unexpected reply {}", base::HexEncode(hello)));
  }
  stub_ = true;
  Logf("Flasher stub running");
  return {};
}

// Saves the two user registers, programs the reply length as bits - 1, the command and a cleared
// W0, then starts the command. It polls at most 10 reads for completion, reads W0, restores the
// saved registers and masks the result to `bits`.
base::Result<uint32_t> Loader::SpiCommand(uint8_t cmd, int bits) {
  ASSIGN_OR_RETURN(auto user, ReadReg(kSpiUser));
  ASSIGN_OR_RETURN(auto user2, ReadReg(kSpiUser2));
  const std::pair<uint32_t, uint32_t> setup[] = {
      {kSpiMisoLen, static_cast<uint32_t>(bits - 1)},
      {kSpiUser, 0x90000000u},         // command phase and data-in phase
      {kSpiUser2, 0x70000000u | cmd},  // an 8-bit command
      {kSpiW0, 0},
      {kSpiCmd, kSpiUsr},
  };
  for (auto [addr, value] : setup) {
    RETURN_IF_FAILED(WriteReg(addr, value));
  }
  bool done = false;
  for (int i = 0; i < 10 && !done; i++) {
    ASSIGN_OR_RETURN(auto c, ReadReg(kSpiCmd));
    done = (c & kSpiUsr) == 0;
  }
  if (!done) return base::Fail("SPI flash command did not complete");
  ASSIGN_OR_RETURN(auto result, ReadReg(kSpiW0));
  RETURN_IF_FAILED(WriteReg(kSpiUser, user));
  RETURN_IF_FAILED(WriteReg(kSpiUser2, user2));
  // The 32-bit case is kept apart because 1u << 32 is undefined; for 24 bits the mask is 0xFFFFFF.
  uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  return result & mask;
}

base::Result<FlashInfo> Loader::FlashSize() {
  ASSIGN_OR_RETURN(auto id, SpiCommand(0x9F, 24));
  // The capacity code is bits 16 to 23 of the reply. Example: 0x174000 gives code 0x17, which is 8
  // MiB.
  return FlashInfo{SizeOfCapacityCode(static_cast<uint8_t>((id >> 16) & 0xFF)), id};
}

base::Status Loader::AttachFlash(int64_t size) {
  // The stub takes one word and the ROM takes two.
  std::string attach = stub_ ? Words({0}) : Words({0, 0});
  RETURN_IF_FAILED(Check("attach SPI flash", kSpiAttach, attach, 0, 0, kCommandTimeout));
  auto params = Words({0, static_cast<uint32_t>(size), 65536, 4096, 256, 0xFFFF});
  if (auto r = Check("set SPI flash parameters", kSpiSetParams, params, 0, 0, kCommandTimeout);
      !r) {
    return base::Fail(r.error());
  }
  // flashSize_ is set only after both commands succeed; FitsFlash skips the bound while it is 0.
  flashSize_ = size;
  return {};
}

base::Status Loader::ChangeBaud(int rate) {
  // Only the stub is told the current rate; the ROM is sent 0.
  uint32_t old = stub_ ? static_cast<uint32_t>(port_->BaudRate()) : 0;
  RETURN_IF_FAILED(base::WithContext(
      "change baud rate",
      Command(kChangeBaudrate, Words({static_cast<uint32_t>(rate), old}), 0, kCommandTimeout)));
  RETURN_IF_FAILED(port_->SetBaudRate(rate));
  // The new rate is applied locally before the pause, so the flush drops the bytes garbled in the
  // switch.
  timing.Sleep(milliseconds(50));
  (void)FlushInput();  // best effort: bytes garbled by the rate change are dropped
  return {};
}

base::Result<std::string> Loader::FlashMD5(uint32_t offset, uint32_t size) {
  // Time is scaled at 8 s per million bytes. The stub answers with 16 raw bytes, which are
  // hex-encoded; the ROM answers with 32 text characters, which are lowercased.
  auto timeout = ScaledTimeout(8, size);
  ASSIGN_OR_RETURN(auto r, Check("calculate MD5", kSpiFlashMD5, Words({offset, size, 0, 0}), 0,
                                 stub_ ? 16 : 32, timeout));
  if (stub_) return base::HexEncode(r.data);
  return base::AsciiLower(r.data);
}

// Sends one request, then takes packets until `size` bytes have arrived, acknowledging each with
// the total received so far. Then it compares the stub's 16-byte MD5 with one computed locally.
base::Result<std::string> Loader::ReadFlash(uint32_t offset, uint32_t size, Progress progress) {
  if (!stub_) return base::Fail("reading flash needs the flasher stub");
  RETURN_IF_FAILED(Check("read flash", kReadFlash,
                         Words({offset, size, kReadPacket, kReadInFlight}), 0, 0, kCommandTimeout));
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    auto p = ReadPacket(kCommandTimeout);
    if (!p) {
      return base::Fail(
          base::Error::Wrap(fmt::format("read flash at 0x{:x}", offset + out.size()), p.error()));
    }
    // Only the final packet may be short. Example: for 10000 bytes, the packets are 4096, 4096 and
    // 1808.
    if (p->size() < kReadPacket && out.size() + p->size() < size) {
      return base::Fail(
          base::Errorf("corrupt read: expected 0x{:x} bytes, got 0x{:x}", kReadPacket, p->size()));
    }
    out += *p;
    RETURN_IF_FAILED(WritePacket(Words({static_cast<uint32_t>(out.size())})));
    if (progress) progress(static_cast<int64_t>(out.size()), size);
  }
  if (out.size() > size) return base::Fail("read more than requested");
  ASSIGN_OR_RETURN(const std::string digest,
                   base::WithContext("read flash digest", ReadPacket(kCommandTimeout)));
  if (digest.size() != 16) {
    return base::Fail(base::Errorf("expected an MD5 digest, got {} bytes", digest.size()));
  }
  auto local = base::Md5(out);
  if (std::string_view(reinterpret_cast<const char*>(local.data()), local.size()) != digest) {
    return base::Fail("read flash: MD5 mismatch");
  }
  return out;
}

// Returns the total byte count used for progress. Each segment must end within flashSize_ when
// that is known. Example: with 8 MiB, a segment of 0x20000 bytes at 0x7F0000 ends at 0x810000 and
// is refused.
base::Result<int64_t> Loader::FitsFlash(const std::vector<Segment>& segments) const {
  int64_t total = 0;
  for (const Segment& s : segments) {
    if (flashSize_ > 0 &&
        static_cast<int64_t>(s.offset) + static_cast<int64_t>(s.data.size()) > flashSize_) {
      return base::Fail(base::Errorf("data at 0x{:x} does not fit in the {} flash", s.offset,
                                     SizeName(flashSize_)));
    }
    total += static_cast<int64_t>(s.data.size());
  }
  return total;
}

// Writes every segment in full. Progress is reported over the whole set by adding the bytes of
// earlier segments, and compressed mode is left once at the end.
base::Status Loader::WriteFlash(const std::vector<Segment>& segments, Progress progress) {
  if (!stub_) return base::Fail("writing flash needs the flasher stub");
  ASSIGN_OR_RETURN(auto total, FitsFlash(segments));
  int64_t before = 0;
  for (const Segment& s : segments) {
    Progress each;
    // `before` is captured by reference, so the callback sees the bytes of earlier segments as the
    // loop advances.
    if (progress) each = [&](int64_t done, int64_t) { progress(before + done, total); };
    RETURN_IF_FAILED(WriteSegment(s.offset, s.data, each));
    before += static_cast<int64_t>(s.data.size());
  }
  return LeaveFlashMode();
}

// One flag per 64 KiB block, true where the device's MD5 differs from the data's; the last block
// may be short.
base::Result<std::vector<bool>> Loader::ChangedBlocks(const Segment& s) {
  std::string_view data = s.data;
  std::vector<bool> differs((data.size() + kCompareBlock - 1) / kCompareBlock);
  for (size_t k = 0; k < differs.size(); k++) {
    std::string_view block = data.substr(k * kCompareBlock, kCompareBlock);
    uint32_t at = s.offset + static_cast<uint32_t>(k * kCompareBlock);
    ASSIGN_OR_RETURN(std::string remote,
                     base::WithContext(fmt::format("compare at 0x{:x}", at),
                                       FlashMD5(at, static_cast<uint32_t>(block.size()))));
    differs[k] = remote != base::HexEncode(base::Md5(block));
  }
  return differs;
}

// Like WriteFlash, but it writes only the runs of changed blocks and logs how many bytes were
// skipped.
base::Status Loader::WriteChanged(const std::vector<Segment>& segments, Progress progress) {
  if (!stub_) return base::Fail("writing flash needs the flasher stub");
  ASSIGN_OR_RETURN(auto total, FitsFlash(segments));
  int64_t done = 0, skipped = 0;
  bool wrote = false;
  for (const Segment& s : segments) {
    std::string_view data = s.data;
    ASSIGN_OR_RETURN(const std::vector<bool> differs, ChangedBlocks(s));
    const size_t blocks = differs.size();
    // Each run of differing blocks is written (and verified) as a segment of
    // its own; the blocks in between count as done at once.
    for (size_t k = 0; k < blocks;) {
      size_t end = k + 1;
      while (end < blocks && differs[end] == differs[k]) end++;
      // substr clamps at the end of the data, so a short last block stays short.
      std::string_view run = data.substr(k * kCompareBlock, (end - k) * kCompareBlock);
      uint32_t at = s.offset + static_cast<uint32_t>(k * kCompareBlock);
      if (differs[k]) {
        Progress each;
        if (progress) each = [&](int64_t n, int64_t) { progress(done + n, total); };
        RETURN_IF_FAILED(WriteSegment(at, run, each));
        wrote = true;
      } else {
        skipped += static_cast<int64_t>(run.size());
      }
      done += static_cast<int64_t>(run.size());
      if (progress) progress(done, total);
      k = end;
    }
  }
  Logf(fmt::format("Skipped {} of {} bytes already on the device", skipped, total));
  // The stub refuses to end a compressed write that never began.
  return wrote ? LeaveFlashMode() : base::Status{};
}

base::Status Loader::LeaveFlashMode() {
  RETURN_IF_FAILED(
      Check("leave compressed flash mode", kFlashDeflEnd, Words({1}), 0, 0, kCommandTimeout));
  return {};
}

// Compresses at level 9 and announces the uncompressed size, the block count and the offset. Each
// compressed block gets up to 3 attempts, and progress is reported in uncompressed bytes. The
// write is then checked by comparing the flash MD5 of the whole range with the local one.
base::Status Loader::WriteSegment(uint32_t offset, std::string_view data,
                                  const Progress& progress) {
  ASSIGN_OR_RETURN(auto compressed, Deflate9(data));
  ASSIGN_OR_RETURN(auto perBlock, UncompressedPerBlock(compressed, kFlashBlock));
  Logf(fmt::format("Writing {} bytes at 0x{:08x} ({} compressed)", data.size(), offset,
                   compressed.size()));
  uint32_t blocks = static_cast<uint32_t>(perBlock.size());
  RETURN_IF_FAILED(
      Check("enter compressed flash mode", kFlashDeflBegin,
            Words({static_cast<uint32_t>(data.size()), blocks, kFlashBlock, offset, 0}), 0, 0,
            kCommandTimeout));
  for (uint32_t i = 0; i < blocks; i++) {
    std::string_view block = std::string_view(compressed).substr(i * kFlashBlock, kFlashBlock);
    // The uncompressed bytes this block produces set its timeout. Example: 60000 bytes gives
    // (60000 + 4096) * 40 / 1e6 = 2.56 s, raised to 3 s.
    int64_t yields = perBlock[i] - (i > 0 ? perBlock[i - 1] : 0);
    auto timeout = ScaledTimeout(40, static_cast<double>(yields + 4096));
    std::string payload = Words({static_cast<uint32_t>(block.size()), i, 0, 0});
    payload.append(block);
    std::string what = fmt::format("write compressed block {}", i);
    // The third failure ends the write with that attempt's error.
    for (int attempt = 1;; attempt++) {
      auto r = Check(what, kFlashDeflData, payload, Checksum(block), 0, timeout);
      if (r) break;
      if (attempt == 3) return base::Fail(r.error());
      Logf(fmt::format("Retrying block {}: {}", i, r.error().text()));
    }
    if (progress) progress(perBlock[i], static_cast<int64_t>(data.size()));
  }
  std::string local = base::HexEncode(base::Md5(data));
  ASSIGN_OR_RETURN(auto remote, FlashMD5(offset, static_cast<uint32_t>(data.size())));
  if (remote != local) {
    return base::Fail(
        base::Errorf("verify at 0x{:x} failed: flash MD5 {}, expected {}", offset, remote, local));
  }
  Logf(fmt::format("Hash of data at 0x{:08x} verified", offset));
  return {};
}

// Line failures are ignored: a port without control lines cannot reset the
// chip, and the caller's next command finds that out.
void HardReset(Port& port, bool usb, const Timing& timing) {
  (void)SetRTS(port, true);  // reset asserted
  // USB ports hold the reset for 200 ms and others for 100 ms; USB also waits another 200 ms after
  // release.
  timing.Sleep(milliseconds(usb ? 200 : 100));
  (void)SetRTS(port, false);
  if (usb) timing.Sleep(milliseconds(200));
}

// Uses this loader's own port, usb flag and timing.
void Loader::HardReset() { esp::HardReset(*port_, usb, timing); }

// Unlocks the watchdog registers with the key, sets a stage 0 timeout, enables the watchdog, locks
// again, then waits 500 ms for the reset to happen.
base::Status Loader::WatchdogReset() {
  const std::pair<uint32_t, uint32_t> steps[] = {
      {kRtcWdtProtect, kRtcWdtKey},
      {kRtcWdtConfig1, 2000},        // stage 0 timeout
      {kRtcWdtConfig0, 0xD0000102},  // enabled; stage 0 resets the system
      {kRtcWdtProtect, 0},
  };
  for (auto [addr, value] : steps) {
    RETURN_IF_FAILED(WriteReg(addr, value));
  }
  timing.Sleep(milliseconds(500));
  return {};
}

}  // namespace esp
