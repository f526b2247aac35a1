/*
 * Builds small, valid picture files in memory for the site to serve. MakePNG writes a PNG
 * signature and three chunks (IHDR, IDAT, IEND); Chunk frames each chunk with a length and a CRC,
 * and Put32 writes the big-endian integers. MakeJPEG and MakeWebP return fixed files. MakePicture
 * picks a builder by extension, and ContentTypeOf gives the matching MIME type.
 */
#include "devsite/pictures.h"

#include <zlib.h>

#include <vector>

namespace devsite {
namespace {

// Writes v most significant byte first; for example, 13 becomes the bytes 00 00 00 0D.
void Put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts only the data, while the CRC covers the four type letters and the data
// together, so each chunk grows by 12 bytes.
void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  Put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                         static_cast<uInt>(body.size()))));
}

}  // namespace

std::string MakePNG(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Put32(ihdr, static_cast<uint32_t>(w));
  Put32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  Chunk(out, "IHDR", ihdr);
  // Each row is one filter byte followed by three bytes per pixel, so 16 x 12 pixels give 12 * (1
  // + 48) = 588 raw bytes before compression.
  std::string raw;
  for (int y = 0; y < h; y++) {
    raw += '\0';  // filter: none
    for (int x = 0; x < w; x++) {
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
    }
  }
  // compressBound gives a buffer that is large enough for any input; compress2 then sets size to
  // the real compressed length, and resize trims the buffer to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(size);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", "");
  return out;
}

std::string MakeJPEG() {
  std::string out;
  auto bytes = [&](std::initializer_list<int> v) {
    for (int b : v) out += static_cast<char>(b);
  };
  bytes({0xFF, 0xD8});  // SOI
  // DQT: table 0, all ones.
  bytes({0xFF, 0xDB, 0x00, 0x43, 0x00});
  // The quantisation table's 64 entries.
  out.append(64, '\x01');
  // SOF0: 8 bits, 8x8, one component (id 1, 1x1 sampling, table 0).
  bytes({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
  // DHT: DC table 0 and AC table 0, each one code of length 1 (symbol 0).
  bytes({0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
  // A DHT segment lists 16 code-length counts; here the count for length 1 is one and the other 15
  // are zero, then one symbol follows, so the segment length is 2 + 1 + 16 + 1 = 20.
  out.append(15, '\0');
  bytes({0x00});
  bytes({0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
  out.append(15, '\0');
  bytes({0x00});
  // SOS: one component, tables 0/0, full spectral range.
  bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  // One block: DC difference category 0 ("0"), end of block ("0"), padded with ones.
  bytes({0x3F});
  bytes({0xFF, 0xD9});  // EOI
  return out;
}

std::string MakeWebP() {
  static const unsigned char kWebP[] = {'R',  'I',  'F',  'F',  0x1a, 0x00, 0x00, 0x00, 'W',
                                        'E',  'B',  'P',  'V',  'P',  '8',  'L',  0x0d, 0x00,
                                        0x00, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x10, 0x07, 0x10,
                                        0x11, 0x11, 0x88, 0x88, 0xfe, 0x07, 0x00};
  return std::string(reinterpret_cast<const char*>(kWebP), sizeof kWebP);
}

// The colour is derived from seed by uint8_t wraparound. For example, seed 7 gives r = 259 mod 256
// = 3, g = 637 mod 256 = 125 and b = 411 mod 256 = 155.
std::string MakePicture(std::string_view ext, uint64_t seed) {
  if (ext == ".jpg" || ext == ".jpeg") return MakeJPEG();
  if (ext == ".webp") return MakeWebP();
  return MakePNG(16, 12, static_cast<uint8_t>(seed * 37), static_cast<uint8_t>(seed * 91),
                 static_cast<uint8_t>(seed * 53 + 40));
}

std::string ContentTypeOf(std::string_view ext) {
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

}  // namespace devsite
