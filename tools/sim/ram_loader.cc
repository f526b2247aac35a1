// Code uploaded to RAM (MEM_BEGIN, MEM_DATA, MEM_END): only a known flasher
// stub, loaded whole at its addresses, runs.
#include "base/crypto.h"
#include "engine.h"
#include "esp/loader.h"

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

bool InRam(uint32_t addr, uint32_t size) {
  auto within = [&](uint32_t lo, uint32_t hi) {
    return addr >= lo && addr <= hi && size <= hi - addr;
  };
  return within(0x3FC80000, 0x3FCE0000) || within(0x40380000, 0x403E0000);
}

}  // namespace

bool Engine::IsKnownStub(uint32_t entry) {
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

void Engine::MemBegin(std::string_view payload) {
  if (!ExpectLength(esp::kMemBegin, payload, 16)) return;
  ChipState::MemLoad m{Word(payload, 12), Word(payload, 0), Word(payload, 4), Word(payload, 8), 0};
  if (m.blockSize == 0 || uint64_t{m.blocks} * m.blockSize < m.size || !InRam(m.addr, m.size)) {
    return Fail(esp::kMemBegin, kRomFailedToAct, kStubBadBlockSize);
  }
  s_.mem = m;
  s_.ram[m.addr].clear();
  Ok(esp::kMemBegin);
}

void Engine::MemData(std::string_view payload, uint32_t checksum) {
  if (payload.size() < 16) return Fail(esp::kMemData, kRomInvalidMessage, kStubBadDataLen);
  std::string_view data = payload.substr(16);
  if (!s_.mem) return Fail(esp::kMemData, kRomFailedToAct, kStubNotInFlashMode);
  auto& m = *s_.mem;
  std::string& dest = s_.ram[m.addr];
  if (Word(payload, 0) != data.size() || data.size() > m.blockSize || Word(payload, 4) != m.seq ||
      dest.size() + data.size() > m.size) {
    return Fail(esp::kMemData, kRomInvalidMessage, kStubBadDataLen);
  }
  if (esp::Checksum(data) != checksum) return Fail(esp::kMemData, kRomInvalidCrc, kStubBadChecksum);
  if (DropsHere(DropAt::kStub)) return DropLink();
  dest.append(data);
  m.seq++;
  Ok(esp::kMemData);
}

void Engine::MemEnd(std::string_view payload) {
  if (!ExpectLength(esp::kMemEnd, payload, 8)) return;
  uint32_t flag = Word(payload, 0), entry = Word(payload, 4);
  s_.mem.reset();
  Ok(esp::kMemEnd);
  if (flag != 0) return;
  // Only a known stub, loaded whole at its addresses, runs as the stub;
  // any other code "crashes" until the next reset.
  bool isStub = IsKnownStub(entry);
  s_.ram.clear();
  if (!isStub) {
    s_.mode = Mode::kHalted;
    return;
  }
  s_.mode = Mode::kStub;
  s_.attached = true;
  Raw("OHAI");
}

}  // namespace sim
