// The flash as the loader commands reach it: attach and parameters, the
// timing of erases, writes and digests, compressed writes and stub reads.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "engine.h"
#include "esp/loader.h"

namespace sim {

void Engine::SpiAttach(std::string_view payload) {
  if (!ExpectLength(esp::kSpiAttach, payload, IsStub() ? 4 : 8)) return;
  s_.attached = true;
  Ok(esp::kSpiAttach);
}

// id, total size, block size, sector size, page size, status mask: the
// size bounds every later flash operation.
void Engine::SetParams(std::string_view payload) {
  if (!ExpectLength(esp::kSpiSetParams, payload, 24)) return;
  uint32_t size = Word(payload, 4);
  if (size == 0) return Fail(esp::kSpiSetParams, kRomInvalidMessage, kStubBadDataLen);
  s_.paramSize = size;
  Ok(esp::kSpiSetParams);
}

// The flash as the loader sees it: the size given by SPI_SET_PARAMS, if
// any, within the real chip.
uint64_t Engine::FlashLimit() const {
  return s_.paramSize != 0 ? std::min<uint64_t>(s_.paramSize, s_.flashSize) : s_.flashSize;
}

bool Engine::InFlash(uint64_t offset, uint64_t size) const {
  return offset <= FlashLimit() && size <= FlashLimit() - offset;
}

// The ROM reaches the flash only after SPI_ATTACH; the stub attaches it
// when it starts.
bool Engine::FlashReady(uint8_t op) {
  if (IsStub() || s_.attached) return true;
  Fail(op, kRomFailedToAct, kStubFailedSpiOp);
  return false;
}

// Erasing and programming `bytes` keep the flash busy: about 2.3 us a
// byte to erase in 64 KB blocks and 0.5 ms to program each 256-byte page.
void Engine::BusyFor(uint64_t eraseBytes, uint64_t programBytes) {
  if (!o_.timing) return;
  auto cost = std::chrono::microseconds(eraseBytes * 150000 / 65536 + programBytes * 500 / 256);
  s_.flashFreeAt = std::max(s_.flashFreeAt, Clock::now()) + cost;
}

// Digesting `bytes` of flash keeps the chip busy: about 10 ms a 64 KB
// block, reading the flash over dual SPI at 40 MHz and hashing it in
// software.
void Engine::ReadFor(uint64_t bytes) {
  if (!o_.timing) return;
  auto cost = std::chrono::nanoseconds(bytes * 150);
  s_.flashFreeAt = std::max(s_.flashFreeAt, Clock::now()) + cost;
}

void Engine::FlashMd5(std::string_view payload) {
  if (!ExpectLength(esp::kSpiFlashMD5, payload, 16)) return;
  if (!FlashReady(esp::kSpiFlashMD5)) return;
  uint32_t offset = Word(payload, 0), size = Word(payload, 4);
  if (!InFlash(offset, size)) return Fail(esp::kSpiFlashMD5, kRomFailedToAct, kStubFailedSpiOp);
  bool wrote = std::exchange(s_.writeEnded, false);
  auto read = std::exchange(s_.lastRead, std::nullopt);
  bool checks = wrote || read == std::pair{offset, size};
  if (checks && DropsHere(DropAt::kVerify, offset, size)) return DropLink();
  auto digest = base::Md5(std::string_view(reinterpret_cast<char*>(s_.flash) + offset, size));
  if (s_.faults.wrongMD5) digest[15] ^= 1;
  ReadFor(size);
  std::string d(reinterpret_cast<const char*>(digest.data()), digest.size());
  Ok(esp::kSpiFlashMD5, IsStub() ? d : base::HexEncode(d));
}

void Engine::DeflBegin(std::string_view payload) {
  if (payload.size() != 16 && payload.size() != 20) {
    return Fail(esp::kFlashDeflBegin, kRomInvalidMessage, kStubBadDataLen);
  }
  uint32_t size = Word(payload, 0), blocks = Word(payload, 4), blockSize = Word(payload, 8),
           offset = Word(payload, 12);
  if (blockSize == 0 || blockSize > 0x10000 || blocks == 0) {
    return Fail(esp::kFlashDeflBegin, kRomInvalidMessage, kStubBadBlockSize);
  }
  if (!FlashReady(esp::kFlashDeflBegin)) return;
  // Erasing works on whole sectors from a sector boundary.
  uint64_t erase = (uint64_t{size} + kSector - 1) / kSector * kSector;
  if (offset % kSector != 0 || !InFlash(offset, erase)) {
    return Fail(esp::kFlashDeflBegin, kRomFailedToAct, kStubFailedSpiOp);
  }
  s_.EndDeflate();
  auto d = std::make_unique<ChipState::Deflate>();
  d->offset = offset;
  d->size = size;
  d->blocks = blocks;
  d->blockSize = blockSize;
  if (inflateInit(&d->z) != Z_OK)
    return Fail(esp::kFlashDeflBegin, kRomFailedToAct, kStubFailedSpiOp);
  if (DropsHere(DropAt::kData, offset, size)) d->cutAt = s_.faults.drop.bytes;
  s_.defl = std::move(d);
  s_.writeEnded = false;
  s_.lastRead.reset();
  std::memset(s_.flash + offset, 0xFF, erase);
  if (DropsHere(DropAt::kBegin, offset, size)) return DropLink();
  // The ROM erases the whole region before it answers; the stub erases as
  // the data comes.
  if (!IsStub()) BusyFor(erase, 0);
  Ok(esp::kFlashDeflBegin);
}

// Inflates one block of compressed data into the flash. False, answered,
// when the data is broken or inflates past the announced size.
bool Engine::InflateBlock(ChipState::Deflate& d, std::string_view data) {
  constexpr uint8_t op = esp::kFlashDeflData;
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  unsigned char chunk[16384];
  while (!d.done) {
    d.z.next_out = chunk;
    d.z.avail_out = sizeof chunk;
    int r = inflate(&d.z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      Fail(op, kRomDeflateError, kStubInflateError);
      return false;
    }
    size_t produced = sizeof chunk - d.z.avail_out;
    if (produced > d.size - d.written) {
      Fail(op, kRomDeflateError, kStubTooMuchData);
      return false;
    }
    if (d.cutAt && d.written + produced >= *d.cutAt) {
      // The cable goes out with the region programmed this far.
      size_t kept = *d.cutAt > d.written ? *d.cutAt - d.written : 0;
      std::memcpy(s_.flash + d.offset + d.written, chunk, kept);
      s_.programmed += static_cast<int64_t>(kept);
      DropLink();
      return false;
    }
    std::memcpy(s_.flash + d.offset + d.written, chunk, produced);
    s_.programmed += static_cast<int64_t>(produced);
    d.written += static_cast<uint32_t>(produced);
    if (r == Z_STREAM_END) d.done = true;
    // Done with this block once the input is used up and zlib holds no
    // more output for us.
    if (r == Z_BUF_ERROR || (d.z.avail_in == 0 && d.z.avail_out != 0)) break;
  }
  return true;
}

void Engine::DeflData(std::string_view payload, uint32_t checksum) {
  constexpr uint8_t op = esp::kFlashDeflData;
  if (payload.size() < 16) return Fail(op, kRomInvalidMessage, kStubBadDataLen);
  if (!s_.defl) return Fail(op, kRomFailedToAct, kStubNotInFlashMode);
  auto& d = *s_.defl;
  std::string_view data = payload.substr(16);
  uint32_t seq = Word(payload, 4);
  if (Word(payload, 0) != data.size() || data.size() > d.blockSize) {
    return Fail(op, kRomInvalidMessage, kStubBadDataLen);
  }
  if (seq != d.seq || seq >= d.blocks) return Fail(op, kRomInvalidMessage, kStubBadDataLen);
  if (esp::Checksum(data) != checksum) return Fail(op, kRomInvalidCrc, kStubBadChecksum);
  if (static_cast<int>(seq) == s_.faults.failBlock && s_.blockFailures[seq] < s_.faults.failTimes) {
    s_.blockFailures[seq]++;
    return Fail(op, kRomInvalidCrc, kStubBadChecksum);
  }
  const uint32_t writtenBefore = d.written;
  if (!InflateBlock(d, data)) return;
  d.seq++;
  uint64_t produced = d.written - writtenBefore;
  if (IsStub()) {
    // The stub acknowledges a block as soon as it has it and writes it
    // while the next one comes.
    Ok(op);
    BusyFor(produced, produced);
  } else {
    BusyFor(0, produced);
    Ok(op);
  }
}

void Engine::DeflEnd(std::string_view payload) {
  constexpr uint8_t op = esp::kFlashDeflEnd;
  if (!ExpectLength(op, payload, 4)) return;
  if (!s_.defl) return Fail(op, kRomFailedToAct, kStubNotInFlashMode);
  bool complete = s_.defl->written == s_.defl->size;
  s_.EndDeflate();
  if (!complete) return Fail(op, kRomFailedToAct, kStubNotEnoughData);
  s_.writeEnded = true;
  Ok(op);
  if (Word(payload, 0) == 0) Boot(false);  // 0: leave the loader and run the firmware
}

void Engine::ReadFlash(std::string_view payload) {
  constexpr uint8_t op = esp::kReadFlash;
  if (!ExpectLength(op, payload, 16)) return;
  ChipState::Reading r{
      Word(payload, 0), Word(payload, 4), Word(payload, 8), Word(payload, 12), 0, 0, std::nullopt};
  if (r.packet == 0 || r.packet > 0x4000 || r.inFlight == 0) {
    return Fail(op, kRomInvalidMessage, kStubBadBlockSize);
  }
  if (!InFlash(r.offset, r.size)) return Fail(op, kRomFailedToAct, kStubFailedSpiOp);
  const Faults& f = s_.faults;
  if (f.unreadableAt >= r.offset && f.unreadableAt < int64_t{r.offset} + r.size &&
      (f.unreadableTimes < 0 || s_.readFailures < f.unreadableTimes)) {
    s_.readFailures++;
    return Fail(op, kRomFailedToAct, kStubFailedSpiOp);
  }
  if (DropsHere(DropAt::kRead, r.offset, r.size)) r.cutAt = f.drop.bytes;
  Ok(op);
  s_.reading = r;
  PumpRead();
}

// Sends flash packets while fewer than inFlight are unacknowledged; the
// digest follows the acknowledgement of the last byte.
void Engine::PumpRead() {
  auto& r = *s_.reading;
  while (r.sent < r.size && r.sent - r.acked < r.packet * r.inFlight) {
    if (r.cutAt && r.sent >= *r.cutAt) {
      s_.reading.reset();
      return DropLink();
    }
    uint32_t n = std::min(r.packet, r.size - r.sent);
    std::string packet(reinterpret_cast<char*>(s_.flash) + r.offset + r.sent, n);
    if (s_.faults.readTooLong && r.sent + n == r.size) packet.append(16, '\xff');
    Raw(packet);
    r.sent += n;
  }
  if (r.acked >= r.size) {
    auto digest = base::Md5(std::string_view(reinterpret_cast<char*>(s_.flash) + r.offset, r.size));
    if (s_.faults.readWrongMD5) digest[15] ^= 1;
    Raw(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    s_.lastRead = std::pair{r.offset, r.size};
    s_.reading.reset();
  }
}

void Engine::ReadAck(std::string_view p) {
  auto& r = *s_.reading;
  if (p.size() != 4 || Word(p, 0) > r.sent || Word(p, 0) < r.acked) {
    s_.reading.reset();  // the stub gives up on a broken acknowledgement
    return;
  }
  r.acked = Word(p, 0);
  PumpRead();
}

}  // namespace sim
