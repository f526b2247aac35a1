// Readers: header and file checks, app image length, partition table,
// primary app and the identity record.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/crypto.h"
#include "base/file.h"
#include "firmware/internal.h"

namespace firmware {

// Finds the fixed message for a check code by a linear scan of the table; a code not listed gets
// its own name as text, so every code yields an error.
base::Error CheckError(base::Code code) {
  static constexpr struct {
    base::Code code;
    const char* text;
  } kTexts[] = {
      {kEmpty, "firmware file is empty"},
      {kNotImage, "not an ESP firmware image"},
      {kNotBuilt, "firmware is not built for ESP32-C3 (Kestrel)"},
      {kTooLarge, "firmware is larger than the 8 MB Kestrel flash"},
      {kSizeMismatch, "firmware size mismatch"},
      {kSHA256Mismatch, "firmware SHA-256 mismatch"},
  };
  for (const auto& t : kTexts) {
    if (t.code == code) return base::Error(code, t.text);
  }
  return base::Error(code, code.name());
}

// Reduces an error to one of the four placement codes listed here through base::CodeOf; the tests
// expect an error built by FitError(kImage, ...) to come back as kImage.
base::Code FitCodeOf(const base::Error& e) {
  static constexpr base::Code kFitCodes[] = {kImage, kFitAppTooBig, kFitNoSpace, kChecksum};
  return base::CodeOf(e, kFitCodes);
}

// Little-endian 32-bit read built from the highest byte (k = 3) down, so bytes 78 56 34 12 give
// 0x12345678; nothing is bounds-checked, so callers must already know bytes i to i+3 exist.
uint32_t Le32(std::string_view b, int64_t i) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; k--) v = (v << 8) | static_cast<uint8_t>(b[i + k]);
  return v;
}

// Little-endian 16-bit read with the same precondition: both bytes must lie inside b.
static int Le16(std::string_view b, int64_t i) {
  return static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8);
}

// Empty input is reported as kEmpty rather than kNotImage, and the 16-byte minimum guarantees that
// the chip id at bytes 12 and 13 can be read.
base::Status CheckHeader(std::string_view data) {
  if (data.empty()) return base::Fail(CheckError(kEmpty));
  if (data.size() < 16 || ByteAt(data, 0) != 0xE9) return base::Fail(CheckError(kNotImage));
  int chip = Le16(data, 12);
  // The wrapped error keeps kNotBuilt as its cause, so callers testing the code still match while
  // the text gains the chip id in four hex digits, e.g. chip 0 reads "(chip id 0x0000)".
  if (chip != 5) {
    base::Error cause = CheckError(kNotBuilt);
    return base::Fail(
        base::Error::WrapText(fmt::format("{} (chip id 0x{:04x})", cause.text(), chip), cause));
  }
  return {};
}

base::Status Verify(const std::filesystem::path& path, int64_t expectedSize,
                    std::string_view expectedSHA256) {
  // The unique_ptr closes the file on every return below.
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) return base::Fail(base::SysError("open", path, errno));
  std::error_code ec;
  // The size comes from the filesystem rather than from reading, so empty, oversized and
  // mismatched files are refused before any byte is read.
  auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return base::Fail(base::FsError("stat", path, ec));
  if (size == 0) return base::Fail(CheckError(kEmpty));
  if (size > kFlashSize) return base::Fail(CheckError(kTooLarge));
  // An expectedSize of zero or less turns the size comparison off.
  if (expectedSize > 0 && expectedSize != size) {
    base::Error cause = CheckError(kSizeMismatch);
    return base::Fail(base::Error::WrapText(
        fmt::format("{}: expected {} bytes, got {}", cause.text(), expectedSize, size), cause));
  }
  std::string head(16, '\0');
  // A file shorter than the 16-byte header is reported as not an image, as CheckHeader would for
  // short data.
  if (fread(head.data(), 1, head.size(), f.get()) != head.size()) {
    return base::Fail(CheckError(kNotImage));
  }
  RETURN_IF_FAILED(CheckHeader(head));
  // With no expected digest only size and header are checked, and the rest of the file is never
  // read.
  if (expectedSHA256.empty()) return {};
  base::Sha256Hasher h;
  // The digest covers the whole file, so the 16 header bytes already read are hashed first and
  // reading resumes after them in 64 KiB chunks.
  h.Update(head);
  std::string buf(1 << 16, '\0');
  while (size_t n = fread(buf.data(), 1, buf.size(), f.get())) h.Update({buf.data(), n});
  // fread returning 0 ends the loop both at end of file and on a read error; ferror tells the two
  // apart.
  if (ferror(f.get())) return base::Fail(base::SysError("read", path, errno));
  // The hex comparison ignores case, so an upper-case expected digest still matches.
  if (!base::HexEqualFold(base::HexEncode(h.Finish()), expectedSHA256)) {
    return base::Fail(CheckError(kSHA256Mismatch));
  }
  return {};
}

base::Result<int64_t> ImageLength(std::string_view data, int64_t pos) {
  const auto n = static_cast<int64_t>(data.size());
  // 33 bytes is the least that can hold the 24-byte header, one 8-byte segment header and one data
  // byte; empty segments are refused below.
  if (pos < 0 || n < pos + 33 || ByteAt(data, pos) != 0xE9) {
    return base::Fail(FitError(kImage, "no ESP32 app image found in the firmware"));
  }
  int segments = ByteAt(data, pos + 1);
  if (segments < 1 || segments > 16) {
    return base::Fail(FitError(kImage, "the firmware app image's segment count is invalid"));
  }
  // Segment headers follow the 24-byte image header; each is 8 bytes with the data length at its
  // offset 4, and the data comes straight after it.
  int64_t off = pos + 24;
  // The checksum is the XOR of all segment data bytes, seeded with 0xEF; segment headers are not
  // part of it.
  uint8_t checksum = 0xEF;
  for (int i = 0; i < segments; i++) {
    if (off + 8 > n) return base::Fail(FitError(kImage, "the firmware app image is incomplete"));
    int64_t len = Le32(data, off + 4);
    off += 8;
    // A zero-length segment is refused just like one that runs past the end of the data.
    if (len == 0 || len > n - off) {
      return base::Fail(FitError(kImage, "the firmware app image's data is incomplete"));
    }
    for (int64_t k = off; k < off + len; k++) checksum ^= static_cast<uint8_t>(data[k]);
    off += len;
  }
  // The checksum byte closes the next 16-byte boundary, so 1 to 16 bytes follow.
  int64_t length = ((off - pos) / 16 + 1) * 16;
  // Worked example: a segment area ending at byte 48 gives (48 / 16 + 1) * 16 = 64 with the
  // checksum at byte 63, and one ending at byte 54 gives 64 as well.
  if (n < pos + length || ByteAt(data, pos + length - 1) != checksum) {
    return base::Fail(FitError(kImage, "firmware app image check failed"));
  }
  // Byte 23 set to 1 means a SHA-256 of exactly the first length bytes follows the image; any
  // other value returns length unchanged.
  if (ByteAt(data, pos + 23) != 1) return length;
  // A digest that is cut short or does not match falls through to the same failure.
  if (n >= pos + length + 32) {
    auto digest = base::Sha256(data.substr(pos, length));
    if (data.substr(pos + length, 32) ==
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
      return length + 32;
    }
  }
  return base::Fail(FitError(kImage, "firmware app SHA-256 check failed"));
}

std::optional<std::vector<Partition>> ParseTable(std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  // Without a full first slot starting with 0xAA 0x50 at kTableOffset, no table is reported.
  if (n < kTableOffset + 32 || ByteAt(data, kTableOffset) != 0xAA ||
      ByteAt(data, kTableOffset + 1) != 0x50) {
    return std::nullopt;
  }
  std::vector<Partition> parts;
  // Slots are read in 32-byte steps across kTableSize bytes; when no terminator appears, every
  // slot in that span must hold a valid entry.
  for (int64_t slot = kTableOffset; slot < kTableOffset + kTableSize; slot += 32) {
    // A file that ends mid-table, before any terminator, counts as having no table.
    if (slot + 32 > n) return std::nullopt;
    int b0 = ByteAt(data, slot), b1 = ByteAt(data, slot + 1);
    // A slot starting with 0xFF 0xFF or 0xEB 0xEB ends the table; a slot starting with anything
    // else besides 0xAA 0x50 voids it.
    if ((b0 == 0xFF && b1 == 0xFF) || (b0 == 0xEB && b1 == 0xEB)) break;
    if (b0 != 0xAA || b1 != 0x50) return std::nullopt;
    Partition p;
    p.typ = ByteAt(data, slot + 2);
    p.subtype = ByteAt(data, slot + 3);
    p.offset = Le32(data, slot + 4);
    p.size = Le32(data, slot + 8);
    // The 16-byte label is cut at its first NUL or 0xFF, while labelHasNul looks for a NUL
    // anywhere in the field, so a full 16-character label has none.
    std::string_view label = data.substr(slot + 12, 16);
    p.labelHasNul = label.find('\0') != std::string_view::npos;
    p.label = std::string(label.substr(0, label.find_first_of(std::string_view("\0\xff", 2))));
    p.flags = Le32(data, slot + 28);
    // index records table order, and FindPrimaryApp also breaks ties by table order.
    p.index = static_cast<int>(parts.size());
    // An entry of size 0, starting below kMinPartitionOffset or ending past 0x1000000 voids the
    // table; ending exactly at 0x1000000 is allowed.
    if (p.size == 0 || p.offset < kMinPartitionOffset || p.offset + p.size > 0x1000000) {
      return std::nullopt;
    }
    parts.push_back(std::move(p));
  }
  bool hasApp = false;
  // parts is not resized after this point, so these pointers stay valid through the sort.
  std::vector<const Partition*> byOffset;
  for (const auto& p : parts) {
    hasApp = hasApp || p.typ == 0;
    byOffset.push_back(&p);
  }
  if (!hasApp) return std::nullopt;
  std::stable_sort(byOffset.begin(), byOffset.end(),
                   [](const Partition* a, const Partition* b) { return a->offset < b->offset; });
  // After sorting by offset each entry must start at or after the previous one's end; touching
  // entries pass, any overlap voids the table, and the result keeps table order.
  for (size_t i = 1; i < byOffset.size(); i++) {
    if (byOffset[i]->offset < byOffset[i - 1]->offset + byOffset[i - 1]->size) return std::nullopt;
  }
  return parts;
}

// Three passes over type-0 entries, each returning the first match in table order: an entry at
// exactly kAppOffset with subtype 0x00 or 0x10, then any aligned subtype 0x00, then any aligned
// subtype 0x10; other subtypes are never chosen.
std::optional<Partition> FindPrimaryApp(const std::vector<Partition>& parts) {
  auto first = [&](auto pred) -> std::optional<Partition> {
    for (const auto& p : parts) {
      if (p.typ == 0 && pred(p)) return p;
    }
    return std::nullopt;
  };
  // Aligned means at or after kAppOffset and on a 0x10000 boundary.
  auto aligned = [](const Partition& p) {
    return p.offset >= kAppOffset && p.offset % 0x10000 == 0;
  };
  if (auto p = first([](const Partition& p) {
        return p.offset == kAppOffset && (p.subtype == 0x00 || p.subtype == 0x10);
      })) {
    return p;
  }
  if (auto p = first([&](const Partition& p) { return p.subtype == 0x00 && aligned(p); })) return p;
  return first([&](const Partition& p) { return p.subtype == 0x10 && aligned(p); });
}

// ---- Identity area (NVS) ----

namespace {

// NVS pages are 4096 bytes, each holding 126 entries of 32 bytes starting at byte 64.
constexpr int kPageSize = 4096;
constexpr int kEntriesPerPage = 126;
constexpr int kEntrySize = 32;
constexpr int kFirstEntry = 64;
constexpr int kTypeU8 = 0x01;
// Entry types are read from byte 1 of an entry header; entries of any other type are stepped over
// by their span.
constexpr int kTypeString = 0x21;
// The two-bit state NvsEntryState returns for a written entry.
constexpr int kEntryWritten = 2;

// One decoded entry: namespace index, key, and either a U8 value or, when isStr is set, a string
// without its trailing NUL.
struct Item {
  uint8_t ns = 0;
  std::string key;
  uint8_t u8val = 0;
  std::string str;
  bool isStr = false;
};

// Reads the written entries of one accepted page into `items`; false when
// any entry is corrupt, which voids the whole area.
bool ReadPage(std::string_view page, std::vector<Item>& items) {
  // i advances by 1 over unwritten slots and by span over entries, so string data entries are
  // never parsed as headers.
  for (int i = 0; i < kEntriesPerPage;) {
    if (NvsEntryState(page, i) != kEntryWritten) {
      i++;
      continue;
    }
    std::string_view entry = page.substr(kFirstEntry + i * kEntrySize, kEntrySize);
    int span = ByteAt(entry, 2);
    // span counts the header entry plus its data entries; 0, or a run past entry 125, is
    // corruption.
    if (span == 0 || i + span > kEntriesPerPage) return false;
    if (NvsEntryCrc(entry) != Le32(entry, 4)) return false;
    std::string_view key = entry.substr(8, 16);
    // The key is 16 bytes at offset 8, cut at its first NUL.
    key = key.substr(0, key.find('\0'));
    Item it;
    it.ns = static_cast<uint8_t>(entry[0]);
    it.key = std::string(key);
    int type = ByteAt(entry, 1);
    if (type == kTypeU8) {
      it.u8val = static_cast<uint8_t>(entry[24]);
      items.push_back(std::move(it));
    } else if (type == kTypeString) {
      // The size at byte 24 includes the trailing NUL, and the data starts in the entry right
      // after the header; span 2 allows at most 32 bytes.
      int size = Le16(entry, 24);
      int64_t start = kFirstEntry + (i + 1) * kEntrySize;
      if (size < 1 || size > (span - 1) * kEntrySize || start + size > kPageSize) return false;
      std::string_view str = page.substr(start, size);
      // String data has its own CRC at byte 28 of the header and must end in NUL, which is
      // dropped, so a stored size of 1 gives an empty string.
      if (NvsCrc(str) != Le32(entry, 28) || str.back() != '\0') return false;
      it.str = std::string(str.substr(0, size - 1));
      it.isStr = true;
      items.push_back(std::move(it));
    }
    i += span;
  }
  return true;
}

}  // namespace

// zlib's CRC-32 complements the register on entry and exit, so a seed of
// 0xFFFFFFFF gives the NVS form: register from 0, complement stored.
uint32_t NvsCrc(std::string_view data) { return base::Crc32(data, 0xFFFFFFFF); }

// The CRC runs over bytes 0 to 3 and then 8 to 31, skipping the stored CRC field at bytes 4 to 7.
uint32_t NvsEntryCrc(std::string_view entry) {
  uint32_t c = base::Crc32(entry.substr(0, 4), 0xFFFFFFFF);
  return base::Crc32(entry.substr(8, 24), c);
}

// The state bitmap starts at byte 32 with two bits per entry, four entries per byte, lowest bits
// first: entry 5 is bits 2 and 3 of byte 33, and entry 125 falls in byte 63, just before the first
// entry.
int NvsEntryState(std::string_view page, int index) {
  auto bits = static_cast<uint8_t>(page[32 + index / 4]);
  return (bits >> ((index % 4) * 2)) & 3;
}

std::optional<std::map<std::string, std::string>> ReadCardID(std::string_view area) {
  // An area of any length other than kIdentitySize is refused.
  if (static_cast<int64_t>(area.size()) != kIdentitySize) return std::nullopt;
  std::vector<Item> items;
  for (int64_t off = 0; off < kIdentitySize; off += kPageSize) {
    std::string_view page = area.substr(off, kPageSize);
    // Active (0xFFFFFFFE) and full (0xFFFFFFFC) pages hold entries.
    if ((Le32(page, 0) | 2) != 0xFFFFFFFE) continue;
    // The page header CRC over bytes 4 to 27 is stored at byte 28; a page failing it is skipped,
    // while a bad entry in an accepted page voids the whole area.
    if (NvsCrc(page.substr(4, 24)) != Le32(page, 28)) continue;
    if (!ReadPage(page, items)) return std::nullopt;
  }
  // The namespace index is the value of the first U8 entry in namespace 0 with the key below, in
  // page and entry order.
  std::optional<uint8_t> ns;
  for (const auto& it : items) {
    if (!it.isStr && it.ns == 0 && it.key == "tavrin-key") {
      ns = it.u8val;
      break;
    }
  }
  if (!ns) return std::nullopt;
  std::map<std::string, std::string> id;
  for (const auto& it : items) {
    // Items are visited in page and entry order, so a later string with the same key replaces an
    // earlier one.
    if (it.isStr && it.ns == *ns) id[it.key] = it.str;
  }
  // A namespace holding no string entries counts as no identity.
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace firmware
