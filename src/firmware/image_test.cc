/*
 * Table-driven tests pin down each reader's results and exact error texts: CheckHeader and Verify
 * on header, size and digest cases, ImageLength on generated and hand-built images with worked
 * boundary sizes, ParseTable and FindPrimaryApp on layouts from imagegen, ByteAt outside its
 * slice, and ReadCardID on NVS areas with chosen corruptions. Every case carries a name that is
 * streamed into the failure message, so a failing row can be found. A fixed generator seed and
 * hand-set bytes keep every expected length and offset reproducible.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/strings.h"
#include "firmware/internal.h"
#include "image/imagegen.h"
#include "support/process.h"

namespace firmware {
namespace {

// Generates through imagegen with a fixed seed; if generation fails, the test is marked failed and
// an empty string comes back instead.
std::string appImage(int64_t length, bool hash = true, uint16_t chip = 5) {
  auto img = imagegen::App({.length = length, .hash = hash, .seed = 7, .chip = chip});
  EXPECT_TRUE(img.has_value());
  return img.value_or("");
}

// A hand-built image with the given segment data lengths, so that the
// boundary arithmetic is checked against numbers worked out here.
std::string rawImage(std::vector<uint32_t> lens, bool hash) {
  // Byte 1 holds the segment count, bytes 12 and 13 the chip id 5, and byte 23 the hash flag that
  // ImageLength reads.
  std::string img(24, '\0');
  img[0] = '\xe9';
  img[1] = static_cast<char>(lens.size());
  img[12] = 5;
  img[23] = hash ? 1 : 0;
  // Seeded and accumulated the same way ImageLength computes its checksum, over data bytes only.
  uint8_t cs = 0xEF;
  for (uint32_t len : lens) {
    // Each segment header is four zero bytes and then the little-endian length at its offset 4.
    for (int k = 0; k < 4; k++) img += '\0';
    for (int k = 0; k < 4; k++) img += static_cast<char>((len >> (8 * k)) & 0xFF);
    for (uint32_t i = 0; i < len; i++) {
      img += static_cast<char>(i * 7 + 1);
      cs ^= static_cast<uint8_t>(i * 7 + 1);
    }
  }
  // The same boundary arithmetic as ImageLength: for {5, 9} the data ends at 24 + 8 + 5 + 8 + 9 =
  // 54, so the image is 64 bytes, and with the digest 96.
  size_t total = (img.size() / 16 + 1) * 16;
  img.resize(total, '\0');
  img[total - 1] = static_cast<char>(cs);
  if (hash) {
    // The digest covers the padded image including the checksum byte, matching what ImageLength
    // compares.
    auto d = base::Sha256(img);
    img.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return img;
}

TEST(CheckHeader, RecognisesEachFailure) {
  // Only the 16-byte header is needed; chip0 and badMagic each change a single byte of it.
  std::string good = appImage(0x100).substr(0, 16);
  std::string chip0 = good;
  chip0[12] = 0;
  std::string badMagic = good;
  badMagic[0] = '\xea';
  struct Case {
    std::string name;
    std::string data;
    base::Code want;  // empty: success
    std::string text;
  } cases[] = {
      {"empty", "", kEmpty, "firmware file is empty"},
      {"15 bytes", good.substr(0, 15), kNotImage, "not an ESP firmware image"},
      {"bad magic", badMagic, kNotImage, "not an ESP firmware image"},
      {"chip 0", chip0, kNotBuilt, "firmware is not built for ESP32-C3 (Kestrel) (chip id 0x0000)"},
      {"good", good, base::Code(), ""},
  };
  for (const auto& c : cases) {
    auto st = CheckHeader(c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), c.text) << c.name;
    // Wrapping the error in another one must still report the original code.
    EXPECT_TRUE(base::Error::Wrap("flash", st.error()).Is(c.want)) << c.name;
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // Every case writes to the same f.bin, and ofstream truncates it, so each case sees only its own
  // data.
  std::filesystem::path dir_{tmp_.path()};
  std::filesystem::path write(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

TEST_F(VerifyTest, ChecksSizeDigestAndHeader) {
  std::string img = appImage(0x1000);
  std::string sha = base::HexEncode(base::Sha256(img));
  std::string upper = base::AsciiUpper(sha);
  // An 8 MiB file whose header comes from img and whose remaining bytes are zero; together with
  // the case one byte longer it pins the size limit at 0x800000.
  std::string whole(0x800000, '\0');
  std::copy(img.begin(), img.end(), whole.begin());
  struct Case {
    std::string name;
    std::string data;
    int64_t size;
    std::string sha;
    base::Code want;
    std::string text;
  } cases[] = {
      {"no expectations", img, 0, "", base::Code(), ""},
      {"both match, digest in upper case", img, 0x1000, upper, base::Code(), ""},
      {"empty", "", 0, "", kEmpty, "firmware file is empty"},
      {"size mismatch", img, 10, "", kSizeMismatch,
       "firmware size mismatch: expected 10 bytes, got 4096"},
      {"digest mismatch", img, 0, std::string(64, '0'), kSHA256Mismatch,
       "firmware SHA-256 mismatch"},
      {"short header", img.substr(0, 15), 0, "", kNotImage, "not an ESP firmware image"},
      {"exactly 8 MiB", whole, 0, "", base::Code(), ""},
      {"one byte over 8 MiB", whole + "x", 0, "", kTooLarge,
       "firmware is larger than the 8 MB Kestrel flash"},
  };
  for (const auto& c : cases) {
    auto st = Verify(write("f.bin", c.data), c.size, c.sha);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().text());
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), c.text) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name;
  }
  // A missing file fails at open with a system error, not with kEmpty.
  auto missing = Verify(dir_ / "missing.bin", 0, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(kEmpty));
}

TEST(ImageLength, MeasuresImagesAndRefusesBrokenOnes) {
  // 24 + 8 + 16 = 48: the segment area ends on a boundary and still gets a
  // full 16 bytes of padding and checksum.
  std::string boundary = rawImage({16}, false);
  ASSERT_EQ(boundary.size(), 64u);
  std::string hashed = rawImage({5, 9}, true);
  // ImageLength must report exactly the 0x20020 bytes asked of the generator.
  std::string generated = appImage(0x20020);

  auto spoil = [](std::string s, size_t at, char v) {
    s[at] = v;
    return s;
  };
  // The image starts at offset 100, and the 50 trailing 0xFF bytes must not be counted in its
  // length.
  std::string inFile = std::string(100, '\xff') + generated + std::string(50, '\xff');
  struct Case {
    std::string name;
    std::string data;
    int64_t pos;
    int64_t want;  // -1: failure
    std::string text;
  } cases[] = {
      {"boundary", boundary, 0, 64, ""},
      {"hashed", hashed, 0, static_cast<int64_t>(hashed.size()), ""},
      {"generated", generated, 0, 0x20020, ""},
      {"inside a file", inFile, 100, 0x20020, ""},
      {"negative position", generated, -1, -1, "no ESP32 app image found in the firmware"},
      {"too short", generated.substr(0, 32), 0, -1, "no ESP32 app image found in the firmware"},
      {"no magic", spoil(generated, 0, 0), 0, -1, "no ESP32 app image found in the firmware"},
      {"no segments", spoil(boundary, 1, 0), 0, -1,
       "the firmware app image's segment count is invalid"},
      {"17 segments", spoil(boundary, 1, 17), 0, -1,
       "the firmware app image's segment count is invalid"},
      {"second header missing", spoil(boundary, 1, 2).substr(0, 50), 0, -1,
       "the firmware app image is incomplete"},
      {"zero length", spoil(boundary, 28, 0), 0, -1, "the firmware app image's data is incomplete"},
      {"data past the end", spoil(boundary, 28, 100), 0, -1,
       "the firmware app image's data is incomplete"},
      {"bad checksum", spoil(boundary, 63, 0), 0, -1, "firmware app image check failed"},
      {"padding cut", boundary.substr(0, 63), 0, -1, "firmware app image check failed"},
      {"digest 31 bytes", hashed.substr(0, hashed.size() - 1), 0, -1,
       "firmware app SHA-256 check failed"},
      {"wrong digest", spoil(hashed, hashed.size() - 1, 0), 0, -1,
       "firmware app SHA-256 check failed"},
  };
  for (const auto& c : cases) {
    auto got = ImageLength(c.data, c.pos);
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
    EXPECT_EQ(FitCodeOf(got.error()), kImage) << c.name;
  }
}

// Fills the file with 0xFF, puts the table at 0x8000 and trims to size; the default 0x9000 ends
// with the 0xC00 table area whole.
std::string withTable(const std::string& table, size_t size = 0x9000) {
  std::string f(std::max(size, 0x8000 + table.size()), '\xff');
  std::copy(table.begin(), table.end(), f.begin() + 0x8000);
  return f.substr(0, size);
}

// Turns the layout text into partitions and encodes them as a table, sealed unless told otherwise.
std::string tableOf(const std::string& layoutText, imagegen::Seal seal = imagegen::Seal::kSealed) {
  auto layout = imagegen::ParseLayout(layoutText);
  EXPECT_TRUE(layout.has_value()) << layoutText;
  return withTable(imagegen::Table(layout.value_or(std::vector<imagegen::Part>{}), seal));
}

TEST(ParseTable, ReadsValidTablesOnly) {
  const std::string app = "factory:app:factory:0x10000:0x100000";
  // A first slot of all 0xFF ends the table at once, leaving no app entry.
  std::string erased = withTable(std::string(3072, '\xff'));
  std::string midBad = tableOf("nvs:data:nvs:0x9000:0x6000," + app);
  // Byte 0x8020 is the first byte of the second slot, which is then neither the entry magic nor a
  // terminator.
  midBad[0x8020] = 0x12;
  struct Case {
    std::string name;
    std::string data;
    int entries;  // -1: no table
  } cases[] = {
      {"factory layout", tableOf("factory"), 9},
      {"unsealed still parses", tableOf(app, imagegen::Seal::kUnsealed), 1},
      {"first slot erased", erased, -1},
      {"data partitions only", tableOf("nvs:data:nvs:0x9000:0x6000"), -1},
      {"overlap", tableOf(app + ",x:data:spiffs:0x100000:0x20000"), -1},
      {"size 0", tableOf(app + ",x:data:spiffs:0x200000:0"), -1},
      {"below 0x9000", tableOf(app + ",x:data:spiffs:0x8000:0x1000"), -1},
      {"past 16 MiB", tableOf(app + ",x:data:spiffs:0xFFF000:0x2000"), -1},
      {"up to 16 MiB", tableOf(app + ",x:data:spiffs:0xFFE000:0x2000"), 2},
      {"bad magic inside", midBad, -1},
      {"file ends inside the table", tableOf(app).substr(0, 0x8030), -1},
      {"file shorter than one slot", tableOf(app).substr(0, 0x801F), -1},
  };
  for (const auto& c : cases) {
    auto t = ParseTable(c.data);
    if (c.entries < 0) {
      EXPECT_FALSE(t.has_value()) << c.name;
    } else {
      ASSERT_TRUE(t.has_value()) << c.name;
      EXPECT_EQ(static_cast<int>(t->size()), c.entries) << c.name;
    }
  }
}

TEST(ParseTable, ReadsEntryFields) {
  auto t = ParseTable(
      tableOf("sixteen_chars_ab:app:ota_0:0x10000:0x100000:2,short:data:0x99:0x110000:0x1000"));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 2u);
  const Partition& a = (*t)[0];
  EXPECT_EQ(a.label, "sixteen_chars_ab");
  EXPECT_FALSE(a.labelHasNul);
  EXPECT_EQ(a.typ, 0);
  EXPECT_EQ(a.subtype, 0x10);
  EXPECT_EQ(a.offset, 0x10000);
  EXPECT_EQ(a.size, 0x100000);
  EXPECT_EQ(a.flags, 2u);
  const Partition& b = (*t)[1];
  EXPECT_EQ(b.label, "short");
  EXPECT_TRUE(b.labelHasNul);
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(b.subtype, 0x99);

  // A label cut short by 0xFF ends there and carries no NUL.
  std::string f = tableOf("abc:app:factory:0x10000:0x1000");
  // Overwrites label bytes 3 to 15 (slot offset 12 + 3, 13 bytes) with 0xFF.
  std::fill_n(f.begin() + 0x8000 + 12 + 3, 13, '\xff');
  auto ff = ParseTable(f);
  ASSERT_TRUE(ff.has_value());
  EXPECT_EQ((*ff)[0].label, "abc");
  EXPECT_FALSE((*ff)[0].labelHasNul);
}

TEST(FindPrimaryApp, FollowsThePreferenceOrder) {
  struct Case {
    std::string name;
    std::string layout;
    std::string want;  // label, "" for none
  } cases[] = {
      {"ota_0 at 0x10000 beats factory at 0x20000",
       "f:app:factory:0x20000:0x10000,o:app:ota_0:0x10000:0x10000", "o"},
      {"factory anywhere aligned beats ota_0",
       "o:app:ota_0:0x20000:0x10000,f:app:factory:0x30000:0x10000", "f"},
      {"ota_0 aligned", "o:app:ota_0:0x20000:0x10000", "o"},
      {"ota_1 alone", "o:app:ota_1:0x10000:0x10000", ""},
      {"test app", "t:app:test:0x10000:0x10000", ""},
      {"factory not aligned", "f:app:factory:0x18000:0x10000", ""},
      {"earliest in table order wins",
       "a:app:factory:0x30000:0x10000,b:app:factory:0x20000:0x10000", "a"},
  };
  for (const auto& c : cases) {
    auto t = ParseTable(tableOf(c.layout));
    ASSERT_TRUE(t.has_value()) << c.name;
    auto p = FindPrimaryApp(*t);
    // An unset result is compared as "", the label expected when no entry qualifies.
    EXPECT_EQ(p ? p->label : "", c.want) << c.name;
  }
}

// ByteAt returns -1 outside the slice, so magic tests such as != 0xE9 fail cleanly on short data.
TEST(U8, BytesOutsideTheSliceAreMinusOne) {
  EXPECT_EQ(ByteAt("\xff", 0), 255);
  EXPECT_EQ(ByteAt("\xff", 1), -1);
  EXPECT_EQ(ByteAt("\xff", -1), -1);
}

using Id = std::map<std::string, std::string>;

imagegen::NvsEntry str(uint8_t ns, std::string key, std::string v) {
  return {.ns = ns, .key = std::move(key), .isStr = true, .str = std::move(v), .u8 = 0};
}
imagegen::NvsEntry u8e(uint8_t ns, std::string key, uint8_t v) {
  return {.ns = ns, .key = std::move(key), .isStr = false, .str = "", .u8 = v};
}

TEST(ReadCardID, ReadsTheIdentityNamespace) {
  const Id id = {{"sn", "aabbccddeeff"}, {"secret", std::string(70, 's')}};
  // Maps namespace 3 to the identity, so only the strings in namespace 3 are read.
  const auto nsEntry = u8e(0, "tavrin-key", 3);
  std::string badString = imagegen::NvsArea({{.entries = {nsEntry, str(3, "sn", "x")}}});
  badString[64 + 32 + 32] ^= 1;  // first string byte, covered by the string CRC only
  std::string badHeader = imagegen::NvsArea({{.entries = {nsEntry, str(3, "sn", "x")}}});
  // Byte 28 holds the page header CRC, so its page is skipped and no identity remains.
  badHeader[28] ^= 1;
  struct Case {
    std::string name;
    std::string area;
    std::optional<Id> want;
  } cases[] = {
      {"generated", imagegen::IdentityArea(id), id},
      {"blank", std::string(0x4000, '\xff'), std::nullopt},
      {"corrupt entry elsewhere", imagegen::CorruptIdentityArea(id), std::nullopt},
      {"wrong length", imagegen::IdentityArea(id).substr(0, 0x3FFF), std::nullopt},
      {"namespace with U8 entries only",
       imagegen::NvsArea({{.entries = {nsEntry, u8e(3, "a", 1)}}}), std::nullopt},
      {"no namespace entry", imagegen::NvsArea({{.entries = {str(3, "sn", "x")}}}), std::nullopt},
      {"other namespaces ignored",
       imagegen::NvsArea(
           {{.entries = {u8e(0, "misc", 2), nsEntry, str(2, "a", "no"), str(3, "b", "yes")}}}),
       Id{{"b", "yes"}}},
      {"full and active pages both count",
       imagegen::NvsArea({{.state = 0xFFFFFFFC, .entries = {nsEntry, str(3, "a", "1")}},
                          {.state = 0xFFFFFFFE, .entries = {str(3, "b", "2")}}}),
       Id{{"a", "1"}, {"b", "2"}}},
      {"erased page ignored",
       imagegen::NvsArea({{.entries = {nsEntry, str(3, "a", "1")}},
                          {.state = 0xFFFFFFFF, .entries = {str(3, "b", "2")}}}),
       Id{{"a", "1"}}},
      {"later duplicate wins",
       imagegen::NvsArea({{.entries = {nsEntry, str(3, "a", "1"), str(3, "a", "2")}}}),
       Id{{"a", "2"}}},
      {"empty string kept", imagegen::NvsArea({{.entries = {nsEntry, str(3, "a", "")}}}),
       Id{{"a", ""}}},
      {"bad string CRC", badString, std::nullopt},
      {"page with bad header CRC skipped", badHeader, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadCardID(c.area), c.want) << c.name;
  }
}

TEST(ReadCardID, RefusesBrokenSpans) {
  std::string area = imagegen::IdentityArea({{"sn", "abc"}});
  // Recomputes entry CRC after an edit, so only the span and size checks can refuse the edited
  // entry.
  auto reseal = [](std::string a, int entry) {
    std::string_view e = std::string_view(a).substr(64 + entry * 32, 32);
    uint32_t crc = NvsEntryCrc(e);
    for (int k = 0; k < 4; k++) a[64 + entry * 32 + 4 + k] = static_cast<char>(crc >> (8 * k));
    return a;
  };
  std::string span0 = area;
  span0[64 + 32 + 2] = 0;
  std::string spanPast = area;
  // A span of 127 runs past the 126 entries of the page.
  spanPast[64 + 32 + 2] = 127;
  std::string sizeBig = area;
  sizeBig[64 + 32 + 24] = 40;  // more than the one following entry holds
  EXPECT_FALSE(ReadCardID(reseal(span0, 1)).has_value());
  EXPECT_FALSE(ReadCardID(reseal(spanPast, 1)).has_value());
  EXPECT_FALSE(ReadCardID(reseal(sizeBig, 1)).has_value());
  // Resealing an unedited area must still read, showing that resealing alone changes nothing.
  EXPECT_TRUE(ReadCardID(reseal(area, 1)).has_value());
}

}  // namespace
}  // namespace firmware
