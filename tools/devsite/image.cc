/*
 * Builds a merged flash file for an ESP32-C3: a small app image at offset 0, a partition table at
 * 0x8000 and the main app image at 0x10000, with the gaps filled with 0xFF. All content bytes come
 * from one linear congruential generator started from the caller's seed, so the same seed and size
 * always give the same file. AppImage lays out the header, segments, checksum and digest, and
 * PartitionTable writes the entries and their MD5 seal.
 */
#include "devsite/image.h"

#include <vector>

#include "base/crypto.h"

namespace devsite {
namespace {

// Little-endian, low byte first, as both the image and the partition table store values.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

struct Segment {
  uint32_t load;
  std::string data;  // length a multiple of 4
};

// An ESP app image for the ESP32-C3 with a SHA-256 appended.
std::string AppImage(uint32_t entry, const std::vector<Segment>& segments) {
  std::string out;
  out += '\xE9';
  out += static_cast<char>(segments.size());
  out += '\x02';  // SPI mode DIO
  out += '\x3F';  // 8 MB flash, 80 MHz
  Put32(out, entry);
  out += '\xEE';  // write-protect pin unused
  out += std::string(3, '\0');
  Put16(out, 0x0005);  // chip id: ESP32-C3
  out += '\0';
  Put16(out, 0);    // min chip revision
  Put16(out, 199);  // max chip revision
  out += std::string(4, '\0');
  out += '\x01';  // hash appended
  // The checksum starts from a fixed value and XORs every data byte, not the headers.
  uint8_t checksum = 0xEF;
  for (const auto& s : segments) {
    Put32(out, s.load);
    Put32(out, static_cast<uint32_t>(s.data.size()));
    out += s.data;
    for (unsigned char c : s.data) checksum ^= c;
  }
  // Pads to the next multiple of 16 with at least one byte to spare, which the checksum fills: the
  // 2600 bytes of the first image become 2608.
  size_t len = (out.size() / 16 + 1) * 16;
  out.resize(len - 1, '\0');
  out += static_cast<char>(checksum);
  // The digest covers the padded image including its checksum byte, and is appended after it.
  auto digest = base::Sha256(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

std::string Bytes(uint64_t& state, size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) {
    // Each byte advances the shared state one step and takes its top 8 bits, so later calls
    // continue the same sequence.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

// Each entry is 32 bytes: the marker, type, subtype, offset, size, a 16-byte label and 4 flag
// bytes.
std::string PartitionEntry(uint8_t type, uint8_t subtype, uint32_t offset, uint32_t size,
                           const std::string& label) {
  std::string e = "\xAA\x50";
  e += static_cast<char>(type);
  e += static_cast<char>(subtype);
  Put32(e, offset);
  Put32(e, size);
  // Labels are cut to 15 characters, so a NUL always ends them.
  std::string l = label.substr(0, 15);
  l.resize(16, '\0');
  e += l;
  Put32(e, 0);
  return e;
}

std::string PartitionTable() {
  std::string t;
  t += PartitionEntry(0x01, 0x02, 0x9000, 0x6000, "nvs");
  t += PartitionEntry(0x01, 0x01, 0xF000, 0x1000, "phy_init");
  t += PartitionEntry(0x00, 0x00, 0x10000, 0x300000, "factory");
  t += PartitionEntry(0x01, 0x82, 0x310000, 0x40000, "storage");
  // The MD5 covers the entries only. The seal row holds it at its offset 16, and the table is then
  // filled out to 0xC00 bytes.
  auto md5 = base::Md5(t);
  t += "\xEB\xEB";
  t += std::string(14, '\xFF');
  t.append(reinterpret_cast<const char*>(md5.data()), md5.size());
  t.resize(0xC00, '\xFF');
  return t;
}

}  // namespace

std::string MakeMergedImage(uint64_t seed, size_t appBytes) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::string file =
      AppImage(0x403CE710, {{0x403CE000, Bytes(state, 2048)}, {0x3FCD6000, Bytes(state, 512)}});
  // The first image, 2640 bytes with its digest, is filled out to 0x8000 where the table starts.
  // The table is then filled out to 0x10000, where the app image starts.
  file.resize(0x8000, '\xFF');
  file += PartitionTable();
  file.resize(0x10000, '\xFF');
  // Splits appBytes in two halves, each rounded up to a multiple of 4 as segments need: 5001 gives
  // 2500 bytes of code and 2504 of data.
  size_t code = (appBytes / 2 + 3) / 4 * 4;
  size_t data = (appBytes - appBytes / 2 + 3) / 4 * 4;
  file += AppImage(0x42000020, {{0x3C000020, Bytes(state, data)},
                                {0x42000020, Bytes(state, code)},
                                {0x40380000, Bytes(state, 256)}});
  return file;
}

}  // namespace devsite
