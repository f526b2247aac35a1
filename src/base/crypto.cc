/*
 * Wraps OpenSSL and zlib for SHA-256 and MD5 digests, CRC-32 and secure random bytes, and
 * implements hex and strict padded Base64 codecs by hand. Sha256Hasher keeps an OpenSSL digest
 * context alive across Update calls; the one-shot Sha256 runs the same hasher once. Decoders
 * return a Result that fails on malformed input instead of skipping bytes.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace base {

// Owns the OpenSSL digest context and frees it when the hasher is destroyed.
struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

// Writes the 32-byte digest into a zeroed array; the length written is not checked.
Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
  return d;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Finish();
}

Md5Digest Md5(std::string_view data) {
  Md5Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

// High nibble first, so byte 0x4A becomes "4a" and the output is twice the input length.
std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Each pair of digits becomes one byte, high digit first: "4A" gives hi 4, lo 10, so byte 74.
Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool HexEqualFold(std::string_view a, std::string_view b) { return EqualFold(a, b); }

bool IsLowerHex(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Base64Encode(std::string_view bytes) {
  // Sized for every 3 input bytes (or fewer at the end) to become 4 output characters, including
  // padding; the length EVP_EncodeBlock returns trims the result.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict decoding: the length must be a multiple of 4, '=' may appear only in the third and fourth
// places of the final group, and no data character may follow an '='.
Result<std::string> Base64Decode(std::string_view text) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=') {
        if (i + 4 != text.size() || k < 2)
          return Fail("illegal base64 data at input byte " + std::to_string(i + k));
        pad++;
        // A pad still shifts, so the 24-bit group stays aligned for the extraction below.
        v <<= 6;
        continue;
      }
      if (pad) return Fail("illegal base64 data at input byte " + std::to_string(i + k));
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos) {
        return Fail("illegal base64 data at input byte " + std::to_string(i + k));
      }
      v = v << 6 | static_cast<uint32_t>(pos);
    }
    // Two pads leave one byte, one pad two bytes: "QQ==" gives v >> 16 = 65, so "A".
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Passing a previous result as `seed` continues the checksum over concatenated data; the default 0
// starts afresh.
uint32_t Crc32(std::string_view data, uint32_t seed) {
  return static_cast<uint32_t>(
      crc32(seed, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("secure random source failed");
  }
  return out;
}

uint64_t RandomUint64() {
  uint64_t v;
  // Aborts rather than return a number that did not come from the secure source.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

}  // namespace base
