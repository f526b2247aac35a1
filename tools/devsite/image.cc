#include "devsite/image.h"

#include "image/imagegen.h"

namespace devsite {

std::string MakeMergedImage(uint64_t seed, size_t appBytes) {
  // A play as authors publish it: bootloader, a sealed table with the
  // factory layout (its data partitions left erased) and the app at 0x10000.
  static const auto layout = imagegen::ParseLayout("factory");
  imagegen::PlayOptions opt;
  opt.layout = *layout;
  for (const auto& p : opt.layout) {
    if (p.typ != 0) opt.empty.insert(p.label);  // data partitions stay erased
  }
  // App images are a multiple of 16 bytes long, plus the appended digest.
  opt.appLength = static_cast<int64_t>((appBytes + 15) / 16 * 16 + 32);
  opt.appSeed = static_cast<uint32_t>(seed ^ (seed >> 32));
  return imagegen::Play(opt).value_or("");
}

}  // namespace devsite
