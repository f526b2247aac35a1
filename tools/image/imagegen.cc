/*
 * Builds synthetic firmware bytes: app images with header, segments, checksum and an optional
 * SHA-256 digest, bootloaders, partition tables (from presets or text, optionally sealed with an
 * MD5 entry), NVS areas with CRC-checked entries, identity areas, whole play images, and factory
 * file sets with JSON manifests. All content comes from seeds, never from randomness, so the same
 * options always give the same bytes. Play and FactorySet are the top-level builders. Each starts
 * from a layout, calls App or NamedApp for the app and Table for the table, and places each piece
 * at its flash offset.
 */
#include "image/imagegen.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/crypto.h"
#include "base/json.h"

namespace imagegen {

namespace {

// Writes low byte first. The string is not grown, so at + 2 must already lie inside it.
void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Writes low byte first, so 0x12345678 becomes 78 56 34 12; at + 4 must lie inside the string.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The reflected CRC-32 (0xEDB88320) in the NVS form: register from 0,
// complement stored. Written out here, apart from the reader's, so that the
// two check each other.
uint32_t NvsCrc(std::string_view data, uint32_t stored = 0xFFFFFFFF) {
  // Built once on first call; each entry is the CRC of one byte value after eight shift steps.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Passing an earlier result as `stored` chains a second span onto the first. The default
  // complements to a zero register.
  uint32_t reg = ~stored;
  for (char ch : data) reg = table[(reg ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (reg >> 8);
  return ~reg;
}

// Mostly zero content with a stamp every 4 KiB: cheap to embed, yet every
// block differs so misplaced copies show.
char ContentByte(uint32_t seed, int64_t k) {
  // Only the first 8 bytes of each 4 KiB block are nonzero. They hold the seed in the high 32 bits
  // and the block number in the low 32 bits, low byte first. For example, k = 4097 is byte 1 of
  // block 1, bits 8 to 15 of the number 1, which is 0.
  int64_t inBlock = k % 4096;
  if (inBlock >= 8) return 0;
  uint64_t stamp = (static_cast<uint64_t>(seed) << 32) | static_cast<uint32_t>(k / 4096);
  return static_cast<char>((stamp >> (8 * inBlock)) & 0xFF);
}

std::string Stamp(std::string_view label, int64_t size) {
  std::string out(size, '\0');
  // Seeded by the label's CRC so each partition's filler differs. The label tag then overwrites
  // the start and is cut short when size is smaller than the tag.
  uint32_t seed = NvsCrc(label);
  for (int64_t k = 0; k < size; k++) out[k] = ContentByte(seed, k + 1);
  std::string tag = "KESTREL-DATA " + std::string(label);
  std::copy_n(tag.begin(), std::min<int64_t>(tag.size(), size), out.begin());
  return out;
}

// Reads decimal, or hex after "0x" or "0X". The whole text must parse: empty text, a bare "0x",
// trailing characters or an out-of-range value all fail.
base::Result<int64_t> ParseNumber(std::string_view s) {
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return base::Fail(base::Errorf("invalid number {:?}", std::string(s)));
  }
  return v;
}

// Takes the names app = 0 and data = 1, or else any number, truncated to int.
base::Result<int> ParseType(std::string_view s) {
  if (s == "app") return 0;
  if (s == "data") return 1;
  ASSIGN_OR_RETURN(int64_t v, ParseNumber(s));
  return static_cast<int>(v);
}

base::Result<int> ParseSubtype(std::string_view s) {
  // Some names share a value: factory and ota are both 0x00, and test and recovery are both 0x20.
  static const std::map<std::string, int, std::less<>> names = {
      {"factory", 0x00}, {"test", 0x20},   {"ota", 0x00},      {"phy", 0x01},     {"nvs", 0x02},
      {"fat", 0x81},     {"spiffs", 0x82}, {"littlefs", 0x83}, {"recovery", 0x20}};
  if (auto it = names.find(s); it != names.end()) return it->second;
  // ota_N with N from 0 to 15 maps to 0x10 + N, so ota_1 is 0x11. Any other suffix falls through
  // to the number parse, which fails on the letters.
  if (s.starts_with("ota_")) {
    auto n = ParseNumber(s.substr(4));
    if (n && *n >= 0 && *n < 16) return static_cast<int>(0x10 + *n);
  }
  ASSIGN_OR_RETURN(int64_t v, ParseNumber(s));
  return static_cast<int>(v);
}

// Keeps empty pieces and always returns at least one: "a,,b" gives "a", "", "b", and "" gives a
// single empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

Part MakePart(std::string label, int typ, int subtype, int64_t offset, int64_t size) {
  return Part{std::move(label), typ, subtype, offset, size, 0};
}

// The factory layout; variants add or drop entries from it.
std::vector<Part> StandardLayout() {
  return {MakePart("nvs", 1, 0x02, 0x9000, 0x6000),
          MakePart("phy_init", 1, 0x01, 0xF000, 0x1000),
          MakePart("factory", 0, 0x00, 0x10000, 0x300000),
          MakePart("imgstore", 1, 0x82, 0x310000, 0x20000),
          MakePart("imgframe", 1, 0x82, 0x330000, 0x26000),
          MakePart("cardid", 1, 0x02, 0x356000, 0x4000),
          MakePart("imguser", 1, 0x82, 0x35A000, 0x20000),
          MakePart("audio", 1, 0x82, 0x37A000, 0x80000),
          MakePart("imgava", 1, 0x82, 0x3FA000, 0x100000)};
}

// Every preset starts from the standard layout. "factory" and "kestrel-default" return it
// unchanged, others drop or add entries, and the two motion presets replace it. Unknown names
// fail.
base::Result<std::vector<Part>> PresetLayout(std::string_view name) {
  std::vector<Part> l = StandardLayout();
  auto drop = [&](std::string_view label) {
    std::erase_if(l, [&](const Part& p) { return p.label == label; });
  };
  auto installer = [&] {
    // The two installer partitions adjoin, since 0x6BC000 + 0x4000 = 0x6C0000, and the recovery
    // app ends at 0x800000.
    l.push_back(MakePart("netcfg", 1, 0x02, 0x6BC000, 0x4000));
    l.push_back(MakePart("recovery", 0, 0x20, 0x6C0000, 0x140000));
  };
  if (name == "factory" || name == "kestrel-default") return l;
  if (name == "factory-noid") {
    drop("cardid");
    return l;
  }
  if (name == "builtin") {
    l.push_back(MakePart("recovery", 0, 0x20, 0x700000, 0x100000));
    return l;
  }
  if (name == "kestrel-default-intl") {
    installer();
    return l;
  }
  if (name == "vela-default") {
    drop("imguser");
    l.push_back(MakePart("recovery", 0, 0x20, 0x700000, 0x100000));
    return l;
  }
  if (name == "kestrel-motion-cn" || name == "kestrel-motion-intl") {
    l = {MakePart("nvs", 1, 0x02, 0x9000, 0x6000), MakePart("phy_init", 1, 0x01, 0xF000, 0x1000),
         MakePart("factory", 0, 0x00, 0x10000, 0x300000),
         MakePart("motion", 1, 0x82, 0x310000, 0x40000),
         MakePart("legacy_cardid", 1, 0x02, 0x356000, 0x4000)};
    installer();
    return l;
  }
  return base::Fail(base::Errorf("unknown layout {:?}", std::string(name)));
}

}  // namespace

namespace {

// Segment data in an app image: offset and length.
using Spans = std::vector<std::pair<int64_t, int64_t>>;

// The image header: magic, segment count, flash mode and size, entry
// point, chip and whether a digest follows.
void PutAppHeader(std::string& img, int segments, const AppOptions& opt) {
  img[0] = static_cast<char>(0xE9);
  img[1] = static_cast<char>(segments);
  img[2] = 2;     // DIO
  img[3] = 0x3F;  // 8 MB, 80 MHz
  Put32(img, 4, 0x42000020);
  img[8] = static_cast<char>(0xEE);
  Put16(img, 12, opt.chip);
  img[23] = opt.hash ? 1 : 0;
}

// The segments after the header, sharing `data` bytes of content made from
// `seed`; where their data lies.
Spans PutSegments(std::string& img, int segments, int64_t data, uint32_t seed) {
  // Load addresses for up to three segments, so `segments` must not exceed 3.
  const uint32_t loads[] = {0x3C000020, 0x3FC88000, 0x42000020};
  // Segment headers begin after the 24-byte image header. Each has an 8-byte load address and
  // length ahead of its data.
  int64_t off = 24, written = 0;
  Spans spans;
  for (int s = 0; s < segments; s++) {
    // Every segment but the last gets an equal share, rounded down to a multiple of 4, and the
    // last takes the rest: 100 bytes over 3 segments gives 32, 32 and 36.
    int64_t len = s + 1 < segments ? data / segments / 4 * 4 : data - written;
    Put32(img, off, loads[s]);
    Put32(img, off + 4, static_cast<uint32_t>(len));
    off += 8;
    // The content index runs on across segments, so the data reads as one stream.
    for (int64_t k = 0; k < len; k++) img[off + k] = ContentByte(seed, written + k);
    spans.emplace_back(off, len);
    off += len;
    written += len;
  }
  return spans;
}

// The app description: magic word, then the project name at byte 48, where
// the first segment has room for it.
void PutProjectName(std::string& img, const Spans& spans, std::string_view projectName) {
  constexpr int64_t kDescMagicAt = 32, kProjectAt = 32 + 48, kProjectLen = 32;
  // Skipped when there is no name, or when the first segment holds fewer than 80 data bytes,
  // because the 32-byte name field starts 48 bytes into that data.
  if (projectName.empty() || spans[0].second < 48 + kProjectLen) return;
  Put32(img, kDescMagicAt, 0xABCD5432);
  // At most 31 characters, so the field's last byte stays zero as a terminator.
  std::string name(projectName.substr(0, kProjectLen - 1));
  std::fill(img.begin() + kProjectAt, img.begin() + kProjectAt + kProjectLen, '\0');
  std::copy(name.begin(), name.end(), img.begin() + kProjectAt);
}

// The checksum byte over the segment data, at the end of the image.
void PutChecksum(std::string& img, const Spans& spans) {
  // Starts from 0xEF and XORs every data byte of every segment; headers are left out.
  uint8_t checksum = 0xEF;
  for (const auto& [at, len] : spans) {
    for (int64_t k = 0; k < len; k++) checksum ^= static_cast<uint8_t>(img[at + k]);
  }
  // The last byte falls inside the 16 tail bytes that NamedApp leaves after the segment data.
  img[img.size() - 1] = static_cast<char>(checksum);
}

}  // namespace

base::Result<std::string> NamedApp(const AppOptions& opt, std::string_view projectName) {
  // opt.length includes the digest, so hashing makes the image 32 bytes shorter: 0x1020 with a
  // hash gives a 0x1000 image.
  const int64_t imgLen = opt.length - (opt.hash ? 32 : 0);
  if (imgLen < 64 || imgLen % 16 != 0) {
    return base::Fail(base::Errorf(
        "app length {} is not a valid image length (a multiple of 16 of at least 64{})", opt.length,
        opt.hash ? ", plus 32 for the digest" : ""));
  }
  // Images of 64 KiB or more get three segments, smaller ones get one.
  const int segments = imgLen >= 0x10000 ? 3 : 1;
  std::string img(imgLen, '\0');
  PutAppHeader(img, segments, opt);
  // Data is what remains after the 24-byte header, 8 bytes per segment header and 16 tail bytes: a
  // 64-byte image with one segment has 64 - 16 - 24 - 8 = 16 data bytes.
  Spans spans = PutSegments(img, segments, imgLen - 16 - 24 - 8 * segments, opt.seed);
  PutProjectName(img, spans, projectName);
  PutChecksum(img, spans);
  if (opt.hash) {
    // The digest covers the whole image, checksum byte included, and is appended after it.
    auto d = base::Sha256(img);
    img.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return img;
}

base::Result<std::string> App(const AppOptions& opt) { return NamedApp(opt, ""); }

std::string Bootloader(int64_t length) {
  // The result is used without a check, so `length` must be a valid image length: a multiple of 16
  // and at least 64.
  return *App({.length = length, .hash = false, .seed = 0xB0071, .chip = 5});
}

base::Result<std::vector<Part>> ParseLayout(std::string_view text) {
  // Text without ':' is taken as a preset name.
  if (text.find(':') == std::string_view::npos) return PresetLayout(text);
  std::vector<Part> out;
  // All five or six fields are parsed before any failure is reported. The first failure, in field
  // order, is then wrapped with the whole entry text.
  for (auto entry : Split(text, ',')) {
    auto f = Split(entry, ':');
    if (f.size() != 5 && f.size() != 6) {
      return base::Fail(base::Errorf("partition {:?}: want label:type:subtype:offset:size[:flags]",
                                     std::string(entry)));
    }
    auto typ = ParseType(f[1]);
    auto sub = ParseSubtype(f[2]);
    auto off = ParseNumber(f[3]);
    auto size = ParseNumber(f[4]);
    auto flags = f.size() == 6 ? ParseNumber(f[5]) : base::Result<int64_t>(0);
    const base::Error* bad = !typ     ? &typ.error()
                             : !sub   ? &sub.error()
                             : !off   ? &off.error()
                             : !size  ? &size.error()
                             : !flags ? &flags.error()
                                      : nullptr;
    if (bad) return base::Fail(base::Error::Wrap(std::string(entry), *bad));
    out.push_back(Part{std::string(f[0]), *typ, *sub, *off, *size, static_cast<uint32_t>(*flags)});
  }
  return out;
}

std::string Table(const std::vector<Part>& parts, Seal seal) {
  // 3072 erased bytes. An entry is written only if 64 bytes are still free, so at most 95 fit and
  // the seal entry below always has room.
  std::string t(3072, '\xff');
  size_t at = 0;
  for (const auto& p : parts) {
    if (at + 64 > t.size()) break;
    t[at] = '\xaa';
    t[at + 1] = 0x50;
    t[at + 2] = static_cast<char>(p.typ);
    t[at + 3] = static_cast<char>(p.subtype);
    Put32(t, at + 4, static_cast<uint32_t>(p.offset));
    Put32(t, at + 8, static_cast<uint32_t>(p.size));
    // Labels longer than 16 bytes are cut to 16, with no terminator.
    std::fill_n(t.begin() + at + 12, 16, '\0');
    std::copy_n(p.label.begin(), std::min<size_t>(p.label.size(), 16), t.begin() + at + 12);
    Put32(t, at + 28, p.flags);
    at += 32;
  }
  // The seal follows the last partition: two 0xEB bytes, then at +16 the MD5 of every entry before
  // it. kBadMD5 flips one bit of that MD5.
  if (seal != Seal::kUnsealed) {
    t[at] = '\xeb';
    t[at + 1] = '\xeb';
    auto md5 = base::Md5(std::string_view(t).substr(0, at));
    if (seal == Seal::kBadMD5) md5[0] ^= 0x01;
    std::copy(md5.begin(), md5.end(), t.begin() + at + 16);
  }
  return t;
}

std::string NvsArea(const std::vector<NvsPage>& pages) {
  // Four 4 KiB pages of erased bytes; any pages past the fourth are ignored.
  std::string area(0x4000, '\xff');
  for (size_t pi = 0; pi < pages.size() && pi < 4; pi++) {
    const NvsPage& pg = pages[pi];
    std::string page(4096, '\xff');
    // The page header is a state word and the page index as sequence number, with a CRC of bytes 4
    // to 27 stored at 28.
    Put32(page, 0, pg.state);
    Put32(page, 4, static_cast<uint32_t>(pi));
    page[8] = static_cast<char>(0xFE);
    Put32(page, 28, NvsCrc(std::string_view(page).substr(4, 24)));
    int index = 0;
    for (const auto& e : pg.entries) {
      std::string payload = e.isStr ? e.str + '\0' : "";
      // The span counts the entry slot plus 32-byte blocks of payload with its NUL: "abc" has a
      // 4-byte payload and spans 2, and a u8 entry spans 1. An entry that would pass slot 126 ends
      // the page's entries.
      int span = 1 + static_cast<int>((payload.size() + 31) / 32);
      if (index + span > 126) break;
      std::string entry(32, '\xff');
      entry[0] = static_cast<char>(e.ns);
      entry[1] = e.isStr ? 0x21 : 0x01;
      entry[2] = static_cast<char>(span);
      std::fill_n(entry.begin() + 8, 16, '\0');
      std::copy_n(e.key.begin(), std::min<size_t>(e.key.size(), 15), entry.begin() + 8);
      if (e.isStr) {
        Put16(entry, 24, static_cast<uint32_t>(payload.size()));
        Put32(entry, 28, NvsCrc(payload));
      } else {
        entry[24] = static_cast<char>(e.u8);
      }
      // The entry CRC covers bytes 0 to 3, chained with bytes 8 to 31, skipping its own field at 4
      // to 7.
      uint32_t crc = NvsCrc(std::string_view(entry).substr(0, 4));
      Put32(entry, 4, NvsCrc(std::string_view(entry).substr(8, 24), crc));
      std::copy(entry.begin(), entry.end(), page.begin() + 64 + index * 32);
      std::copy(payload.begin(), payload.end(), page.begin() + 64 + (index + 1) * 32);
      // Each slot has a 2-bit field in the bitmap at byte 32, and the low bit is cleared for every
      // slot used: slot 5 clears bit 2 of byte 33.
      for (int k = index; k < index + span; k++) {
        page[32 + k / 4] = static_cast<char>(page[32 + k / 4] & ~(1 << (2 * (k % 4))));
      }
      index += span;
    }
    std::copy(page.begin(), page.end(), area.begin() + pi * 4096);
  }
  return area;
}

namespace {

NvsPage IdentityPage(const std::map<std::string, std::string>& id) {
  NvsPage pg;
  // A u8 entry with value 1 in namespace 0 comes first. The identity strings follow in namespace
  // 1, in key order because std::map keeps its keys sorted.
  pg.entries.push_back({.ns = 0, .key = "tavrin-key", .isStr = false, .str = "", .u8 = 1});
  for (const auto& [k, v] : id)
    pg.entries.push_back({.ns = 1, .key = k, .isStr = true, .str = v, .u8 = 0});
  return pg;
}

}  // namespace

std::string IdentityArea(const std::map<std::string, std::string>& id) {
  return NvsArea({IdentityPage(id)});
}

std::string CorruptIdentityArea(const std::map<std::string, std::string>& id) {
  NvsPage pg = IdentityPage(id);
  // The spoiled entry is last, and its value byte is flipped after its CRC was written, so only
  // that entry fails its check.
  pg.entries.push_back({.ns = 0, .key = "spoiled", .isStr = false, .str = "", .u8 = 7});
  std::string area = NvsArea({pg});
  int index = 0;
  for (size_t i = 0; i + 1 < pg.entries.size(); i++) {
    // Finds that entry's slot by adding up the spans before it. The payload is size + 1 with its
    // NUL, so (size + 1 + 31) / 32 equals (size + 32) / 32, matching NvsArea.
    index += pg.entries[i].isStr ? 1 + static_cast<int>((pg.entries[i].str.size() + 32) / 32) : 1;
  }
  // Byte 24 of a u8 entry holds its value.
  area[64 + index * 32 + 24] ^= 0x5A;  // the value byte, covered by the entry CRC
  return area;
}

base::Result<std::string> Play(const PlayOptions& opt) {
  // Takes the first app partition, unless a later one sits at 0x10000 and the current pick does
  // not.
  const Part* app = nullptr;
  for (const auto& p : opt.layout) {
    if (p.typ == 0 && (!app || (p.offset == 0x10000 && app->offset != 0x10000))) app = &p;
  }
  if (!app) return base::Fail("the layout has no app partition");
  ASSIGN_OR_RETURN(
      std::string image,
      App({.length = opt.appLength, .hash = opt.appHash, .seed = opt.appSeed, .chip = 5}));

  struct Write {
    int64_t at;
    std::string bytes;
  };
  std::vector<Write> writes = {{0, Bootloader()}, {0x8000, Table(opt.layout, opt.seal)}};
  for (const auto& p : opt.layout) {
    // App partitions, those named in opt.empty and offsets from 16 MiB up get no filler; every
    // other partition gets at most 4 KiB of stamped data.
    if (p.typ == 0 || opt.empty.contains(p.label) || p.offset >= 0x1000000) continue;
    writes.push_back({p.offset, Stamp(p.label, std::min<int64_t>(p.size, 0x1000))});
  }
  // The app is written last, so it wins over any piece that overlaps it.
  writes.push_back({app->offset, std::move(image)});
  // The output ends at the furthest write but is never shorter than minSize, and gaps stay 0xFF.
  int64_t size = opt.minSize;
  for (const auto& w : writes) size = std::max<int64_t>(size, w.at + w.bytes.size());
  std::string out(size, '\xff');
  for (const auto& w : writes) std::copy(w.bytes.begin(), w.bytes.end(), out.begin() + w.at);
  return out;
}

base::Result<std::vector<FactoryFile>> FactorySet(std::string_view variant,
                                                  const FactoryOptions& opt) {
  // "factory" and "factory-noid" are layouts but not factory variants, so they are refused along
  // with unknown names.
  auto layout = PresetLayout(variant);
  if (!layout || variant == "factory" || variant == "factory-noid") {
    return base::Fail(base::Errorf("unknown factory variant {:?}", std::string(variant)));
  }
  auto app = [&](int64_t length, uint32_t seed) {
    return App({.length = length, .hash = true, .seed = seed, .chip = 5});
  };
  // Motion variants get a differently seeded main app named KESTREL-Offline.bin and no imgava
  // file.
  const bool motion = variant.starts_with("kestrel-motion");
  std::vector<FactoryFile> files = {{"bootloader.bin", 0x0, Bootloader()},
                                    {"partition-table.bin", 0x8000, Table(*layout)}};
  ASSIGN_OR_RETURN(std::string main, app(opt.appLength, motion ? 0x0FF1 : 0xCA4D));
  files.push_back({motion ? "KESTREL-Offline.bin" : "vela_card.bin", 0x10000, std::move(main)});
  if (!motion) {
    // 1 MiB, the size of the imgava partition at 0x3FA000, starting with "AVA1".
    std::string ava(0x100000, '\0');
    std::string head = "AVA1";
    std::copy(head.begin(), head.end(), ava.begin());
    for (int64_t k = 4; k < static_cast<int64_t>(ava.size()); k++) ava[k] = ContentByte(0xA4A1, k);
    files.push_back({"imgava.bin", 0x3FA000, std::move(ava)});
  }
  // vela-default adds a recovery app at 0x700000. builtin and kestrel-default add nothing, and
  // every other variant gets the installer at 0x6C0000.
  if (variant == "vela-default" || variant == "builtin") {
    if (variant == "vela-default")
      files.push_back({"recovery.bin", 0x700000, *app(0x40000, 0x5EC0)});
  } else if (variant != "kestrel-default") {
    // 0xC0000, less 32 or not, is a multiple of 16 far above 64, so the unchecked dereference
    // below holds whatever hash defaults to.
    imagegen::AppOptions installer;
    installer.length = 0xC0000;
    installer.seed = 0x1457;
    files.push_back(
        {"Kestrel-Play-Installer.bin", 0x6C0000, *NamedApp(installer, "Kestrel-Play-Installer")});
  }
  return files;
}

std::string Manifest(std::string_view variant, const std::vector<FactoryFile>& files,
                     const FactoryOptions& opt) {
  // Each file entry gives name, flash address, byte size and the hex SHA-256 of its data, so a
  // reader can check both the file count and each file's bytes.
  base::Json doc = {{"version", opt.version},
                    {"firmwareCommit", "0000000standin"},
                    {"productKey", std::string(variant)},
                    {"hardwareVersion", "1.0"},
                    {"files", base::Json::array()}};
  for (const auto& f : files) {
    doc["files"].push_back({{"name", f.name},
                            {"address", f.address},
                            {"size", f.data.size()},
                            {"sha256", base::HexEncode(base::Sha256(f.data))}});
  }
  // Indented by 2 spaces and ended with a newline.
  return base::EncodeJSON(doc, 2) + "\n";
}

}  // namespace imagegen
