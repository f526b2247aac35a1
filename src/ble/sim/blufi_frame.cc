/*
 * Builds and parses the frames of the setup protocol for one end of the link, plus the CRC,
 * AES-CFB and big-number helpers they rely on. Framer::Frames splits a packet into frames that fit
 * the MTU, and Frame stamps each one with the next sequence number. Secure frames are encrypted
 * with an IV taken from that number and checksummed over the plaintext. Framer::Receive undoes
 * this one frame at a time: it decrypts, checks the sum, and gathers fragments in buffer_ until an
 * unfragmented frame completes the packet. `key` must be set before encrypted frames are sent or
 * received.
 */
#include "ble/sim/blufi_frame.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "base/crypto.h"

namespace ble::sim::blufi {

namespace {

using BN = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Reads big-endian bytes as an owned BIGNUM; an empty view gives zero.
BN Num(std::string_view b) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), int(b.size()), nullptr),
            &BN_free);
}

// Writes the minimal big-endian form, so zero becomes an empty string.
std::string Bytes(const BIGNUM* n) {
  std::string out(BN_num_bytes(n), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// CFB128 has no padding, so the update alone yields every byte and the output is as long as the
// input. `key` must hold 16 bytes.
std::string Cfb(std::string_view key, uint8_t seq, std::string_view in, bool encrypt) {
  // Aggregate initialisation puts seq in the first byte and zeroes the other fifteen.
  unsigned char iv[16] = {seq};
  std::string out(in.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  int n = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()), iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  return out;
}

// Little-endian; the caller guarantees at least two bytes.
uint16_t GetU16(std::string_view b) { return uint8_t(b[0]) | uint16_t(uint8_t(b[1])) << 8; }

// Covers the sequence number, the one-byte length and the plaintext, so both ends check the data
// as it was before encryption.
uint16_t FrameSum(uint8_t seq, std::string_view plain) {
  std::string covered{char(seq), char(plain.size())};
  covered.append(plain);
  return Crc16(covered);
}

}  // namespace

const std::string& Prime() {
  static const std::string p = *base::HexDecode(
      "cf5cf5c38419a724957ff5dd323b9c45c3cdd261eb740f69aa94b8bb1a5c96409153bd76b24222d03274e4725a"
      "5406092e9e82e9135c643cae98132b0d95f7d65347c68afc1e677da90e51bbab5f5cf429c291b4ba39c6b2dc5e8c"
      "7231e46aa7728e87664532cdf547be20c9a3fa8342be6e34371a27c06f7dc0edddd2f86373");
  return p;
}

// Each byte enters the high end of the register and is shifted out most significant bit first.
// Empty input gives ~0xFFFF, which is 0.
uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : data) {
    crc ^= uint16_t(c) << 8;
    for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? uint16_t(crc << 1) ^ 0x1021 : crc << 1;
  }
  return uint16_t(~crc);
}

std::string Encrypt(std::string_view key, uint8_t seq, std::string_view plain) {
  return Cfb(key, seq, plain, true);
}

std::string Decrypt(std::string_view key, uint8_t seq, std::string_view cipher) {
  return Cfb(key, seq, cipher, false);
}

// `m` must not be zero.
std::string ModExp(std::string_view base, std::string_view exp, std::string_view m) {
  BN b = Num(base), e = Num(exp), mod = Num(m), r(BN_new(), &BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BN_mod_exp(r.get(), b.get(), e.get(), mod.get(), ctx.get());
  return Bytes(r.get());
}

// Compared as numbers, so leading zero bytes don't count: "\x00\x05" against "\x04" compares 5
// with 4 and gives false.
bool Less(std::string_view a, std::string_view b) { return BN_cmp(Num(a).get(), Num(b).get()) < 0; }

// For example, m = "\x01\x00" (256) gives "\xff" (255), one byte shorter.
std::string MinusOne(std::string_view m) {
  BN n = Num(m);
  BN_sub_word(n.get(), 1);
  return Bytes(n.get());
}

// Strips leading zeros: "\x00\x00\x07" becomes "\x07".
std::string Minimal(std::string_view n) { return Bytes(Num(n).get()); }

// Byte 0 packs the subtype into the upper six bits and the type into the lower two. direction_ is
// ORed into the control byte. seq_ wraps from 255 to 0. The length byte keeps only the low 8 bits
// of data.size(), so Frames must keep data within the MTU.
std::string Framer::Frame(uint8_t type, uint8_t subtype, uint8_t fc, std::string_view data,
                          bool sum, bool encrypt) {
  uint8_t seq = seq_++;
  std::string f{char((subtype << 2) | type), char(fc | direction_), char(seq), char(data.size())};
  f += encrypt ? Encrypt(key, seq, data) : std::string(data);
  if (sum) {
    uint16_t crc = FrameSum(seq, data);
    f += {char(crc & 0xFF), char(crc >> 8)};
  }
  return f;
}

std::vector<std::string> Framer::Frames(uint8_t type, uint8_t subtype, std::string_view payload,
                                        bool secure) {
  // The MTU minus 3 bytes of ATT header, minus the 4-byte frame header, minus 2 for the checksum
  // when secure, but never less than 8. With the default MTU of 23, a secure payload of 30 bytes
  // goes out as 12 + 12 content bytes in fragments announcing 30 and then 18, followed by a final
  // frame of 6.
  size_t largest = std::max(8, mtu - 3 - 4 - (secure ? 2 : 0));
  uint8_t fc = secure ? (kEncrypted | kChecksum) : 0;
  std::vector<std::string> out;
  // A do-while, so an empty payload still yields one frame with no data.
  do {
    size_t r = payload.size();
    if (r > largest) {
      // The little-endian count of what remains, including this fragment's own content.
      std::string data{char(r & 0xFF), char(r >> 8)};
      data.append(payload.substr(0, largest - 2));
      payload.remove_prefix(largest - 2);
      out.push_back(Frame(type, subtype, fc | kFragment, data, secure, secure));
    } else {
      out.push_back(Frame(type, subtype, fc, payload, secure, secure));
      payload = {};
    }
  } while (!payload.empty());
  return out;
}

// Checksummed but never encrypted, whatever the key.
std::string Framer::ChecksummedControl(uint8_t subtype, std::string_view payload) {
  return Frame(kControl, subtype, kChecksum, payload, true, false);
}

Framer::Received Framer::Receive(std::string_view f) {
  Received r;
  // Truncated frames return neither a packet nor a refusal: they are silently ignored.
  if (f.size() < 4) return r;
  uint8_t type = uint8_t(f[0]) & 0x03, subtype = uint8_t(f[0]) >> 2, fc = uint8_t(f[1]);
  uint8_t seq = uint8_t(f[2]);
  size_t n = uint8_t(f[3]);
  bool sum = fc & kChecksum;
  if (f.size() < 4 + n + (sum ? 2 : 0)) return r;
  std::string data(f.substr(4, n));
  if (fc & kEncrypted) {
    if (key.empty()) {
      r.refusal = Refusal::kNoKey;
      return r;
    }
    data = Decrypt(key, seq, data);
  }
  if (sum) {
    // The sum is checked after decryption, against the plaintext.
    uint16_t want = uint8_t(f[4 + n]) | uint16_t(uint8_t(f[5 + n])) << 8;
    if (FrameSum(seq, data) != want) {
      r.refusal = Refusal::kChecksum;
      return r;
    }
  }
  // A frame of another type or subtype silently discards a partial packet.
  if (buffer_ && (buffer_->type != type || buffer_->subtype != subtype)) buffer_.reset();
  if (fc & kFragment) {
    // A fragment starts with what remains of the packet, its own content
    // included, and more must follow.
    size_t remaining = data.size() >= 2 ? GetU16(data) : 0;
    size_t content = data.size() < 2 ? 0 : data.size() - 2;
    // Refused when there is no count, when the count differs from what the previous fragment left,
    // or when the count leaves nothing to follow. After a fragment announcing 30 with 12 content
    // bytes, the next one must announce 18.
    if (data.size() < 2 || (buffer_ && remaining != remaining_) || remaining <= content) {
      buffer_.reset();
      r.refusal = Refusal::kBadFragment;
      return r;
    }
    if (!buffer_) buffer_ = Packet{type, subtype, {}};
    // Skips the two count bytes.
    buffer_->data.append(data, 2);
    remaining_ = remaining - content;
    // Checked after appending, so a packet is dropped as soon as it passes the cap.
    if (buffer_->data.size() > kMaxReassembly) {
      buffer_.reset();
      r.refusal = Refusal::kTooLarge;
    }
    return r;
  }
  // The closing frame must carry exactly what the last fragment said was left, such as 6 in the
  // example above.
  if (buffer_ && data.size() != remaining_) {
    buffer_.reset();
    r.refusal = Refusal::kBadFragment;
    return r;
  }
  Packet p{type, subtype, buffer_ ? buffer_->data + data : data};
  buffer_.reset();
  r.packet = std::move(p);
  return r;
}

}  // namespace ble::sim::blufi
