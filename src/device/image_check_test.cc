/*
 * Checks ValidateImage, CheckBootloader and CardIDStatus on crafted inputs. One helper builds a
 * small second-stage bootloader byte by byte and another places it at the start of a merged image,
 * so single bytes can be corrupted to reach each refusal. Each case writes its data to a temp
 * file, runs ValidateImage and compares the error code and text. A final good image with an
 * upper-case digest must come back unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/strings.h"
#include "device/flash_job_fixture.h"
#include "firmware/firmware.h"

namespace device {
namespace {

using ::testing::HasSubstr;

// A second-stage bootloader with two segments of the given lengths.
std::string TwoSegmentBootloader(size_t len0, size_t len1) {
  // The 24-byte header holds the 0xE9 magic in byte 0, the segment count in byte 1 and the
  // little-endian chip id in bytes 12–13. The chip id is 5 here, which the check accepts.
  std::string b(24, '\0');
  b[0] = static_cast<char>(0xE9);
  b[1] = 2;
  b[12] = 5;
  // The checksum starts at 0xEF and XORs in every segment data byte; headers are left out.
  uint8_t sum = 0xEF;
  for (size_t len : {len0, len1}) {
    // Each segment header is a zero load address followed by the length in four little-endian
    // bytes.
    std::string header(8, '\0');
    for (int i = 0; i < 4; i++) header[4 + i] = static_cast<char>(len >> (8 * i));
    b += header;
    for (size_t k = 0; k < len; k++) {
      char c = static_cast<char>(k * 31 + 7);
      b += c;
      sum ^= static_cast<uint8_t>(c);
    }
  }
  // Padding puts the checksum byte at the end of a 16-byte block. For lengths 1000 and 2000 the
  // data is 24+8+1000+8+2000 = 3040 bytes, padded to 3055, and the checksum makes 3056.
  b.resize(b.size() / 16 * 16 + 15, '\0');
  b += static_cast<char>(sum);
  return b;
}

// A merged image whose first 32 KiB hold `boot`.
std::string WithBootloader(const std::string& boot) {
  std::string image = boot;
  // Fills the rest of the first 32 KiB with 0xFF; the play's own bytes follow from 0x8000.
  image.resize(0x8000, '\xff');
  return image + FactoryPlay().substr(0x8000);
}

TEST(ValidateImage, Refusals) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path();
  std::string good = WithBootloader(TwoSegmentBootloader(1000, 2000));
  std::string boot = TwoSegmentBootloader(1000, 2000);
  ASSERT_TRUE(CheckBootloader(boot));
  std::string badChecksum = boot;
  badChecksum.back() ^= 0x01;
  // Segment 1 says it runs on past 32 KiB, where the file holds other data.
  std::string longSegment = boot;
  // Segment 1's header starts at 1032. Setting its length bytes to 00 80 turns 2000 (D0 07 00 00)
  // into 0x8000 = 32768.
  size_t seg1 = 24 + 8 + 1000;
  longSegment[seg1 + 4] = 0x00;
  longSegment[seg1 + 5] = static_cast<char>(0x80);
  std::string otherChip = good;
  // Chip id 0x000D replaces the bootloader's 5 and is the id the error reports.
  otherChip[12] = 0x0D;
  otherChip[13] = 0x00;
  std::string notImage = good;
  notImage[0] = 0x00;

  struct Case {
    const char* name;
    std::string data;
    std::function<void(JobRequest&)> change;
    base::Code code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", "", nullptr, kImage, "Firmware file is empty"},
      {"too large", std::string(8388609, '\xe9'), nullptr, kImage,
       "Firmware is larger than the 8 MB Kestrel flash"},
      {"size differs", good, [](JobRequest& r) { r.size += 16; }, kChecksum,
       "Firmware size does not match the catalog"},
      {"digest differs", good, [](JobRequest& r) { r.sha256 = std::string(64, 'a'); }, kChecksum,
       "Firmware SHA-256 mismatch"},
      {"no digest", good, [](JobRequest& r) { r.sha256.clear(); }, kChecksum,
       "Firmware SHA-256 mismatch"},
      {"short", "\xe9\x01\x02", nullptr, kImage, "Not an ESP firmware image"},
      {"no magic", notImage, nullptr, kImage, "Not an ESP firmware image"},
      {"other chip", otherChip, nullptr, kImageChip,
       "Firmware is not built for ESP32-C3 (chip id 0x000d)"},
      {"bootloader checksum", WithBootloader(badChecksum), nullptr, kImage,
       "bootloader checksum mismatch"},
      {"bootloader segment too long", WithBootloader(longSegment), nullptr, kImage,
       "bootloader segment 1 is truncated"},
      {"missing file", good, [&](JobRequest& r) { r.image = (dir / "none.bin").string(); }, kImage,
       "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir / "image.bin").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    JobRequest r;
    r.image = path;
    // The digest matches the data unless a case's change alters it, so each case reaches only its
    // intended check.
    r.sha256 = base::HexEncode(base::Sha256(c.data));
    if (c.change) c.change(r);
    auto got = ValidateImage(r);
    ASSERT_FALSE(got);
    ASSERT_FALSE(JobCodeOf(got.error()).empty());
    EXPECT_EQ(JobCodeOf(got.error()), c.code);
    EXPECT_THAT(got.error().text(), HasSubstr(c.text));
  }
  JobRequest ok;
  ok.image = (dir / "good.bin").string();
  std::ofstream(ok.image, std::ios::binary) << good;
  ok.sha256 = base::HexEncode(base::Sha256(good));
  // An upper-case digest must still match.
  ok.sha256 = base::AsciiUpper(ok.sha256);
  auto got = ValidateImage(ok);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, good);
}

TEST(CheckBootloader, Texts) {
  std::string boot = imagegen::Bootloader();
  EXPECT_TRUE(CheckBootloader(boot));
  // 20 bytes is shorter than the 24-byte header, 30 bytes cuts into segment 0, and dropping the
  // last byte loses the checksum.
  EXPECT_EQ(CheckBootloader(boot.substr(0, 20)).error().text(), "bootloader image is truncated");
  EXPECT_EQ(CheckBootloader(boot.substr(0, 30)).error().text(),
            "bootloader segment 0 is truncated");
  EXPECT_EQ(CheckBootloader(boot.substr(0, boot.size() - 1)).error().text(),
            "bootloader checksum is missing");
}

TEST(CardIDStatus, Words) {
  std::string keys(0x4000, '\0');
  keys.replace(100, 10, "ProductKey");
  keys.replace(900, 9, "DeviceKey");
  keys.replace(5000, 12, "DeviceSecret");
  std::string two = std::string(0x4000, 'x').replace(0, 10, "ProductKey");
  // 0x3fff is one byte under kIdentityLen and is judged by length, whatever the contents.
  EXPECT_EQ(CardIDStatus(std::string(0x3fff, '\xff')), "bad_length");
  EXPECT_EQ(CardIDStatus(std::string(0x4000, '\xff')), "blank_ff");
  EXPECT_EQ(CardIDStatus(std::string(0x4000, '\0')), "blank_00");
  EXPECT_EQ(CardIDStatus(keys), "keys");
  EXPECT_EQ(CardIDStatus(sim::IdentityArea()), "keys");
  // A single key word among filler gives "unknown", not "keys".
  EXPECT_EQ(CardIDStatus(two), "unknown");
}

}  // namespace
}  // namespace device
