/*
 * Checks uploaded pictures against the formats the work card accepts, returning 0 or the reply
 * status it would send. The PNG check walks the chunks, verifying each chunk's CRC. It requires
 * the first chunk to be a 96x156 8-bit RGB IHDR and gathers the IDAT data until IEND. That zlib
 * data must be one stored, uncompressed block whose rows all use filter 0. The JPEG check requires
 * SOI at the start and EOI at the end. It walks the marker segments up to the start of the scan
 * and requires exactly a baseline 8-bit 240x320 frame.
 */
#include "ble/sim/pictures.h"

#include <zlib.h>

#include <string>

namespace ble::sim {

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);
// Each row is one filter byte plus three bytes per RGB pixel: 1 + 96*3 = 289.
constexpr size_t kRowBytes = 1 + kAvatarWidth * 3;
constexpr size_t kPixelBytes = kRowBytes * kAvatarHeight;  // 45084

// Reads a big-endian value from four bytes at `at`. Callers make sure those bytes exist.
uint32_t BE32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

uint32_t Crc(std::string_view b) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// The zlib stream of one stored block that the firmware inflates by copying.
uint8_t CheckStoredPixels(std::string_view z) {
  if (z.size() < 2 || uint8_t(z[0]) != 0x78 || uint8_t(z[1]) != 0x01) {
    return kStatusUnsupportedFormat;
  }
  // Byte 2 must be 0x01, which marks a final block of the stored type; LEN and NLEN follow,
  // little-endian.
  if (z.size() < 7 || uint8_t(z[2]) != 0x01) return kStatusUnsupportedFormat;
  size_t len = uint8_t(z[3]) | size_t(uint8_t(z[4])) << 8;
  size_t nlen = uint8_t(z[5]) | size_t(uint8_t(z[6])) << 8;
  // NLEN must be the one's complement of LEN. For example, LEN 45084 is 0xB01C, so NLEN must be
  // 0x4FE3.
  if ((len ^ 0xFFFF) != nlen) return kStatusDecodeFailed;
  if (len != kPixelBytes) return kStatusUnsupportedFormat;
  // The stream is 2 header bytes, 3 block-header and length bytes, 2 more length bytes, the data,
  // then a 4-byte Adler-32. That gives 45095 bytes, with nothing allowed after it.
  if (z.size() != 7 + len + 4) return kStatusDecodeFailed;
  std::string_view rows = z.substr(7, len);
  // The Adler-32 starts at 1 and covers the uncompressed rows; the trailer stores it big-endian.
  uint32_t adler = static_cast<uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size())));
  if (BE32(z, 7 + len) != adler) return kStatusDecodeFailed;
  for (size_t r = 0; r < kAvatarHeight; r++) {
    if (rows[r * kRowBytes] != 0) return kStatusUnsupportedFormat;  // filters need decoding
  }
  return 0;
}

}  // namespace

uint8_t CheckAvatarPNG(std::string_view png) {
  if (!png.starts_with(kPNGSignature)) return kStatusUnsupportedFormat;
  size_t at = kPNGSignature.size();
  bool header = false, ended = false;
  std::string pixels;
  while (at < png.size() && !ended) {
    // Each chunk needs at least 12 bytes around its data: length, type and CRC.
    if (png.size() - at < 12) return kStatusDecodeFailed;
    size_t len = BE32(png, at);
    // The bound is written as a subtraction so that a huge length cannot overflow at + 12 + len.
    if (len > png.size() - at - 12) return kStatusDecodeFailed;
    std::string_view typeAndData = png.substr(at + 4, 4 + len);
    // The CRC covers the type and the data, but not the length field.
    if (Crc(typeAndData) != BE32(png, at + 8 + len)) return kStatusDecodeFailed;
    std::string_view type = typeAndData.substr(0, 4);
    std::string_view data = typeAndData.substr(4);
    if (!header) {
      // The first chunk must be IHDR with exactly 13 data bytes.
      if (type != "IHDR" || len != 13) return kStatusDecodeFailed;
      if (BE32(data, 0) != kAvatarWidth || BE32(data, 4) != kAvatarHeight) {
        return kStatusUnsupportedFormat;
      }
      // depth 8, colour type 2 (RGB), deflate, standard filters, no interlace
      if (data.substr(8) != std::string_view("\x08\x02\x00\x00\x00", 5)) {
        return kStatusUnsupportedFormat;
      }
      header = true;
    } else if (type == "IDAT") {
      pixels.append(data);
    } else if (type == "IEND") {
      ended = true;
    }
    // Bytes after IEND are never examined, because the loop stops there.
    at += 12 + len;
  }
  if (!header || !ended) return kStatusDecodeFailed;
  return CheckStoredPixels(pixels);
}

uint8_t CheckScreenJPEG(std::string_view j) {
  if (j.size() < 4 || uint8_t(j[0]) != 0xFF || uint8_t(j[1]) != 0xD8) {
    return kStatusUnsupportedFormat;
  }
  if (uint8_t(j[j.size() - 2]) != 0xFF || uint8_t(j[j.size() - 1]) != 0xD9) {
    return kStatusDecodeFailed;
  }
  bool frame = false;
  size_t at = 2;
  for (;;) {
    // Four bytes must remain so that the marker and its length can both be read.
    if (at + 4 > j.size() || uint8_t(j[at]) != 0xFF) return kStatusDecodeFailed;
    uint8_t marker = uint8_t(j[at + 1]);
    if (marker == 0xFF) {  // fill byte
      at++;
      continue;
    }
    // The big-endian length counts its own two bytes but not the marker, hence 2 + len to step
    // over the segment.
    size_t len = size_t(uint8_t(j[at + 2])) << 8 | uint8_t(j[at + 3]);
    if (len < 2 || at + 2 + len > j.size()) return kStatusDecodeFailed;
    std::string_view seg = j.substr(at + 4, len - 2);
    // C4, C8 and CC share the frame-marker range but are not frames, so they are skipped like any
    // other segment.
    bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (marker != 0xC0) return kStatusUnsupportedFormat;  // progressive, lossless, ...
      // The segment starts with the sample precision (8 only), then the height and the width,
      // big-endian.
      if (seg.size() < 6 || uint8_t(seg[0]) != 8) return kStatusUnsupportedFormat;
      int height = uint8_t(seg[1]) << 8 | uint8_t(seg[2]);
      int width = uint8_t(seg[3]) << 8 | uint8_t(seg[4]);
      if (width != kScreenWidth || height != kScreenHeight) return kStatusUnsupportedFormat;
      frame = true;
    }
    if (marker == 0xDA) return frame ? 0 : kStatusDecodeFailed;  // entropy-coded data follows
    at += 2 + len;
  }
}

}  // namespace ble::sim
