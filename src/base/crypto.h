// Digests, checksums, encodings and the secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

Sha256Digest Sha256(std::string_view data);
Md5Digest Md5(std::string_view data);

// Incremental SHA-256 for streamed data.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}
// Accepts either case; fails on odd length or a non-hex digit.
Result<std::string> HexDecode(std::string_view hex);
// Case-insensitive comparison of hexadecimal digests.
bool HexEqualFold(std::string_view a, std::string_view b);
// True when every byte of `s` is 0-9 or a-f, as HexEncode writes them.
bool IsLowerHex(std::string_view s);

// Padded standard Base64.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

uint32_t Crc32(std::string_view data, uint32_t seed = 0);

// Bytes from the operating system's cryptographically secure source.
Result<std::string> RandomBytes(size_t n);
// A random number from the same source (aborts if the source fails).
uint64_t RandomUint64();

}  // namespace base
