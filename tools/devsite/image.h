// Merged firmware images for the substitute site's plays.
#pragma once

#include <cstdint>
#include <string>

namespace devsite {

// A valid merged ESP32-C3 image: bootloader at 0, partition table at 0x8000
// (sealed with its MD5 slot) and an app at 0x10000 with segment checksum and
// appended SHA-256. `seed` chooses the bytes, `appBytes` the app's size
// roughly. This is the one place that makes images; swap it for the image
// tool's generator when that is available.
std::string MakeMergedImage(uint64_t seed, size_t appBytes);

}  // namespace devsite
