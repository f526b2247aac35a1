// Small real picture files for the substitute site.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devsite {

// A solid-colour PNG of w x h pixels.
std::string MakePNG(int w, int h, uint8_t r, uint8_t g, uint8_t b);
// An 8x8 mid-grey baseline JPEG.
std::string MakeJPEG();
// A 1x1 lossless WebP.
std::string MakeWebP();
// The picture for a file extension (".png", ".jpg", ".jpeg", ".webp"; PNG
// otherwise), its colour chosen by `seed`.
std::string MakePicture(std::string_view ext, uint64_t seed);
std::string ContentTypeOf(std::string_view ext);

}  // namespace devsite
