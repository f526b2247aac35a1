// Frames of the Wi-Fi setup protocol (the ESP-IDF "BluFi" framing) and its
// cryptography: the CRC-16 checksum, AES-128-CFB128 with the sequence number
// as IV, and modular exponentiation for the Diffie-Hellman exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ble::sim::blufi {

enum Type : uint8_t { kControl = 0, kData = 1 };

// Control subtypes.
inline constexpr uint8_t kSetSecurityMode = 0x01;
inline constexpr uint8_t kSetOpMode = 0x02;
inline constexpr uint8_t kConnectWifi = 0x03;
inline constexpr uint8_t kGetWifiStatus = 0x05;
inline constexpr uint8_t kGetWifiList = 0x09;
// Data subtypes.
inline constexpr uint8_t kNegotiate = 0x00;
inline constexpr uint8_t kStationSSID = 0x02;
inline constexpr uint8_t kStationPassword = 0x03;
inline constexpr uint8_t kWifiStatus = 0x0F;
inline constexpr uint8_t kWifiList = 0x11;
inline constexpr uint8_t kError = 0x12;

// Frame control bits.
inline constexpr uint8_t kEncrypted = 0x01;
inline constexpr uint8_t kChecksum = 0x02;
inline constexpr uint8_t kToPhone = 0x04;  // set on every frame the device sends
inline constexpr uint8_t kFragment = 0x10;

// The published 1024-bit prime of the exchange (generator 2), big-endian.
const std::string& Prime();

// CRC-16/CCITT polynomial 0x1021, register from 0xFFFF, result complemented.
uint16_t Crc16(std::string_view data);

// AES-128-CFB128 with the IV of frame `seq` (seq, then fifteen zeros).
std::string Encrypt(std::string_view key, uint8_t seq, std::string_view plain);
std::string Decrypt(std::string_view key, uint8_t seq, std::string_view cipher);

// base^exp mod m as minimal big-endian bytes (empty for zero). All three are
// big-endian byte strings.
std::string ModExp(std::string_view base, std::string_view exp, std::string_view m);
// a < b for big-endian numbers of any length.
bool Less(std::string_view a, std::string_view b);
// m - 1 and the number 1, minimal big-endian.
std::string MinusOne(std::string_view m);
std::string Minimal(std::string_view n);

struct Packet {
  uint8_t type = 0;
  uint8_t subtype = 0;
  std::string data;
};

// Why a received frame was refused.
enum class Refusal { kNone, kNoKey, kChecksum, kTooLarge, kBadFragment };

// One end's framing state: its sequence counter, key and reassembly buffer.
class Framer {
 public:
  explicit Framer(uint8_t direction = 0) : direction_(direction) {}

  int mtu = 23;
  std::string key;  // 16 bytes once negotiated

  // The frames of one packet. Secure frames are encrypted and checksummed.
  std::vector<std::string> Frames(uint8_t type, uint8_t subtype, std::string_view payload,
                                  bool secure);
  // A control frame with only the checksum flag, as the security mode goes.
  std::string ChecksummedControl(uint8_t subtype, std::string_view payload);

  struct Received {
    std::optional<Packet> packet;  // none while fragments arrive or when ignored
    Refusal refusal = Refusal::kNone;
  };
  Received Receive(std::string_view frame);

  void Reset() {
    seq_ = 0;
    key.clear();
    buffer_.reset();
    remaining_ = 0;
  }

  static constexpr size_t kMaxReassembly = 16 * 1024;

 private:
  std::string Frame(uint8_t type, uint8_t subtype, uint8_t fc, std::string_view data, bool sum,
                    bool encrypt);

  uint8_t direction_;
  uint8_t seq_ = 0;  // the next number to send
  std::optional<Packet> buffer_;
  size_t remaining_ = 0;  // of the packet in buffer_, as its last fragment announced
};

}  // namespace ble::sim::blufi
